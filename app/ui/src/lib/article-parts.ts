// Rules of the small parts around an article: the realm of a unit, an authored fact's
// provenance line, a project's wordings and their questions, the sentence of a
// contact's Network membership, and the authoring operations with the acts they build.

import type { ViewInput } from "../kl/types";
import { asArray, asFields, asText, isFields, viewMember, type Fields } from "./guards";
import type { AliasRow } from "./knowledge";

export interface Realm {
  realm: string;
  status: string;
  member: boolean;
}

export function realmOf(view: ViewInput, unitRef: string): Realm | null {
  const entry = viewMember(view, "realm").find((candidate) => candidate.unit_ref === unitRef);
  if (entry === undefined) return null;
  return { realm: asText(entry.realm), status: asText(entry.status), member: entry.member === true };
}

export function realmOfArticle(view: ViewInput, slug: string): Realm | null {
  return realmOf(view, `d2:article:${slug}`);
}

export interface ProvenanceLine {
  text: string;
  source: string;
  quote: string;
}

/** "authored · <actor>", the source file or "—", then " · [start–end]" for a two-number span. */
export function provenanceLine(fact: unknown): ProvenanceLine {
  const read: Fields = isFields(fact) ? fact : {};
  const actor = asText(read.actor);
  let source = read.authored === true ? (actor === "" ? "authored" : `authored \u00b7 ${actor}`) : asText(read.source_file) || "\u2014";
  const span = read.span;
  if (Array.isArray(span) && span.length === 2 && span.every((n) => typeof n === "number")) source += ` \u00b7 [${span[0]}\u2013${span[1]}]`;
  return { text: asText(read.text), source, quote: asText(read.quote) };
}

export interface WordingGroups {
  names: AliasRow[];
  terms: AliasRow[];
  /** The names group shows when there are names or when there are no terms. */
  showNames: boolean;
  termsPrefix: string;
}

export function wordingGroups(wordings: readonly AliasRow[], struck: ReadonlySet<string>): WordingGroups {
  const hidden = struck instanceof Set ? struck : new Set<string>();
  const left = asArray(wordings).filter(isFields).filter((wording) => !hidden.has(asText(wording.text))) as AliasRow[];
  const names = left.filter((wording) => wording.kind !== "term");
  const terms = left.filter((wording) => wording.kind === "term");
  return { names, terms, showNames: names.length > 0 || terms.length === 0, termsPrefix: terms.length === 1 ? "Its own term" : "Its own terms" };
}

/** The tooltip of a wording: its quote, "You added this", else its words. */
export function wordingTitle(raw: AliasRow): string {
  const wording = asFields(raw);
  const quote = asText(wording.cited_quote);
  if (quote !== "") return `\u201c${quote}\u201d`;
  return wording.source === "owner" ? "You added this" : asText(wording.words);
}

export function strikeQuestion(raw: AliasRow, rawLabel: string): string {
  const wording = asFields(raw);
  const text = asText(wording.text);
  const label = asText(rawLabel);
  return wording.kind === "term"
    ? `Stop treating \u201c${text}\u201d as ${label}'s own term? Facts that reached it through that word alone are taken off.`
    : `Stop calling ${label} \u201c${text}\u201d? Facts that reached it through that name alone are taken off.`;
}

export interface MembershipFlags {
  inNetwork: boolean;
  authored: boolean;
  automated: boolean;
  list: boolean;
}

const SERVICE_NOTE = "Zelto keeps a service off the map.";
const LIST_NOTE = "Zelto keeps a list off the map.";

/** Why a contact is, or is not, in the Network. */
export function membershipSentence(raw: MembershipFlags): string {
  const read = asFields(raw);
  const flags = { inNetwork: read.inNetwork === true, authored: read.authored === true, automated: read.automated === true, list: read.list === true };
  if (flags.inNetwork) {
    const base = flags.authored ? "You put this contact in your Network." : "Your answered mail puts this contact in your Network.";
    if (flags.automated) return `${base} ${SERVICE_NOTE}`;
    if (flags.list) return `${base} ${LIST_NOTE}`;
    return base;
  }
  if (flags.authored) return "You took this contact out of your Network.";
  if (flags.automated) return `This address reads as a service. ${SERVICE_NOTE}`;
  if (flags.list) return `This address is a mailing list. ${LIST_NOTE}`;
  return "No answered thread holds this contact yet.";
}

export interface AuthoringField {
  key: string;
  label: string;
  long: boolean;
}

export interface AuthoringOp {
  op: "author-article-prose" | "author-article-claim" | "create-article";
  label: string;
  fields: AuthoringField[];
}

export const AUTHORING_OPS: readonly AuthoringOp[] = [
  { op: "author-article-prose", label: "Override prose", fields: [{ key: "value", label: "Prose", long: true }] },
  { op: "author-article-claim", label: "Author a claim", fields: [{ key: "value", label: "Claim", long: true }] },
  {
    op: "create-article",
    label: "New article",
    fields: [
      { key: "title", label: "Title", long: false },
      { key: "slug", label: "Slug (optional)", long: false },
      { key: "tldr", label: "Summary", long: false },
      { key: "prose", label: "Prose", long: true },
    ],
  },
];

/** The operations offered: prose and claim on an article, a new article without one. */
export function authoringOps(hasArticle: boolean): AuthoringOp[] {
  return hasArticle ? AUTHORING_OPS.slice(0, 2) : AUTHORING_OPS.slice(2);
}

/** The act of an operation; untouched fields go as empty texts. */
export function authoringAct(op: AuthoringOp, articleSlug: string, values: Readonly<Record<string, string>>): Record<string, string> {
  const given = asFields(values);
  const field = (key: string) => asText(given[key]);
  if (asFields(op).op === "create-article") return { act: "create-article", title: field("title"), slug: field("slug"), tldr: field("tldr"), prose: field("prose") };
  return { act: asText(asFields(op).op), target_article: asText(articleSlug), value: field("value") };
}

/** An authored article's tags as text; none when `tags` is not a list. */
export function articleTags(article: unknown): string[] {
  return isFields(article) ? asArray(article.tags).map((tag) => (typeof tag === "string" ? tag : String(tag))) : [];
}
