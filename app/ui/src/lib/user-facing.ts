// The reading rules every screen shares: guarded access to the served view, titles a
// person can read, and which kind of page a slug opens. Engine identifiers (slugs,
// ledger keys, raw predicate kinds) stop here; what leaves this module is fit to show.
//
// Every rule is a pure function of the view and its arguments and never throws on a
// malformed view: a member that should be an array and is not reads as empty, a field
// that should be text and is not reads as "". Keyed lookups use Map, never a plain
// object, so a slug such as "constructor" finds nothing it should not.

import type { ViewInput } from "../kl/types";
import {
  asArray,
  asFields,
  asFieldsList,
  asText,
  asTexts,
  hasView,
  isFields,
  localeOrder,
  toText,
  viewMember,
  type Fields,
} from "./guards";

export {
  asArray,
  asFields,
  asFieldsList,
  asNumber,
  asText,
  asTexts,
  hasView,
  isFields,
  localeOrder,
  toText,
  viewMember,
} from "./guards";
export type { Fields } from "./guards";

// ---------------------------------------------------------------------------
// Identifiers and words

/** A ledger key such as "d2:person:jane-roe": never shown as a title. */
export const ENGINE_ID = /^d2:[a-z0-9-]+:/i;

export type Kind = "project" | "person" | "org" | "topic" | "authored" | "other";

/** Every kind list and every grouping by kind follows this order. */
export const KIND_ORDER: readonly Kind[] = ["project", "person", "org", "topic", "authored", "other"];

export const KIND_PLURALS: Readonly<Record<Kind, string>> = {
  project: "Projects",
  person: "People",
  org: "Organizations",
  topic: "Topics",
  authored: "Authored",
  other: "Other",
};

export const KIND_LABELS: Readonly<Record<Kind, string>> = {
  project: "Project",
  person: "Person",
  org: "Organization",
  topic: "Topic",
  authored: "Authored",
  other: "Other",
};

export function isEngineId(text: unknown): boolean {
  return typeof text === "string" && ENGINE_ID.test(text);
}

function capitalisedWords(text: string): string {
  return text
    .split(/[\s_-]+/)
    .filter((piece) => piece !== "")
    .map((piece) => piece.charAt(0).toUpperCase() + piece.slice(1))
    .join(" ");
}

/** "d2:person:jane-roe" reads "Jane Roe". */
export function humanizeRef(ref: unknown): string {
  const text = toText(ref ?? "");
  const tail = text.slice(text.lastIndexOf(":") + 1);
  const words = capitalisedWords(tail === "" ? text : tail);
  return words === "" ? tail : words;
}

/** "claimCount" reads "Claim Count", "works-on" reads "Works On". */
export function humanize(key: unknown): string {
  const text = toText(key ?? "");
  const words = capitalisedWords(text.replace(/([\p{Ll}\p{Nd}])(\p{Lu})/gu, "$1 $2"));
  return words === "" ? text : words;
}

function authoredLabel(article: Fields): string {
  const title = asText(article.title);
  return title !== "" ? title : toText(article.slug ?? "");
}

/** The owner's authored articles that have a label a person can read, in served order. */
export function userArticles(view: ViewInput): Fields[] {
  return viewMember(view, "articles").filter((article) => {
    const label = authoredLabel(article);
    return label !== "" && !isEngineId(label);
  });
}

// ---------------------------------------------------------------------------
// Kinds

/** Kind texts as a sorted set of the known kinds; anything unknown is "other". */
export function kindsOf(raw: unknown): Kind[] {
  const seen = new Set<Kind>();
  for (const entry of asArray(raw)) {
    const text = toText(entry);
    seen.add(text === "project" || text === "person" || text === "org" || text === "topic" ? text : "other");
  }
  return KIND_ORDER.filter((kind) => seen.has(kind));
}

/** Which merge a subject with these kinds may take part in, or null. */
export function mergeKindOf(kinds: unknown): "project" | "person" | "org" | null {
  const list = asArray(kinds);
  if (list.includes("project")) return "project";
  if (list.includes("person")) return "person";
  if (list.includes("org")) return "org";
  return null;
}

export function identityKinds(identity: unknown): Kind[] {
  const kind = asFields(identity).entity_kind;
  return kind === "person" ? ["person"] : kind === "org" ? ["org"] : ["other"];
}

/** "Network" for a person's or an organisation's article, else null. */
export function networkGroup(kinds: unknown): "Network" | null {
  const list = asArray(kinds);
  return list.includes("person") || list.includes("org") ? "Network" : null;
}

/** The position of a kind in `KIND_ORDER`; unknown kinds sort with "other". */
export function kindRank(kind: unknown): number {
  const at = KIND_ORDER.indexOf(kind as Kind);
  return at < 0 ? KIND_ORDER.length - 1 : at;
}

// ---------------------------------------------------------------------------
// The per-view index

function firstBy(items: readonly Fields[], key: string): Map<string, Fields> {
  const map = new Map<string, Fields>();
  for (const item of items) {
    const value = item[key];
    if (typeof value === "string" && !map.has(value)) map.set(value, item);
  }
  return map;
}

function firstNonEmpty(...values: unknown[]): string {
  for (const value of values) if (typeof value === "string" && value !== "") return value;
  return "";
}

/**
 * Lookups of one view, built on first use. A rule that titles or finds many subjects
 * builds one of these for its call and drops it afterwards; nothing is kept between
 * views.
 */
export class ViewIndex {
  /** The view as handed in, for rules that take a whole view. */
  readonly served: ViewInput;
  /** The same view read as an object: empty when it is none. */
  readonly view: Fields;
  private cache = new Map<string, unknown>();

  constructor(view: ViewInput | unknown) {
    this.served = view as ViewInput;
    this.view = asFields(view);
  }

  private once<T>(name: string, build: () => T): T {
    if (this.cache.has(name)) return this.cache.get(name) as T;
    const value = build();
    this.cache.set(name, value);
    return value;
  }

  member(name: string): Fields[] {
    return this.once(`member:${name}`, () => viewMember(this.view, name));
  }

  private bySlug(name: string): Map<string, Fields> {
    return this.once(`slug:${name}`, () => firstBy(this.member(name), "slug"));
  }

  project(slug: string): Fields | undefined {
    return this.bySlug("projects").get(slug);
  }

  subject(slug: string): Fields | undefined {
    return this.bySlug("subjectArticles").get(slug);
  }

  record(slug: string): Fields | undefined {
    return this.bySlug("records").get(slug);
  }

  identity(slug: string): Fields | undefined {
    return this.bySlug("identities").get(slug);
  }

  authored(slug: string): Fields | undefined {
    return this.once("authored", () => firstBy(userArticles(this.served), "slug")).get(slug);
  }

  /** The first served claim with that id. */
  claim(id: string): Fields | undefined {
    return this.once("claims:id", () => firstBy(this.member("claims"), "id")).get(id);
  }

  /** Every served claim whose id is one of `ids`, in the served view's order. */
  claimsWithIds(ids: Iterable<string>): Fields[] {
    const { byId, order } = this.once("claims:all-by-id", () => {
      const byId = new Map<string, Fields[]>();
      const order = new Map<Fields, number>();
      this.member("claims").forEach((claim, position) => {
        order.set(claim, position);
        const id = asText(claim.id);
        const same = byId.get(id);
        if (same === undefined) byId.set(id, [claim]);
        else same.push(claim);
      });
      return { byId, order };
    });
    const found = [...new Set(ids)].flatMap((id) => byId.get(id) ?? []);
    return found.sort((a, b) => (order.get(a) ?? 0) - (order.get(b) ?? 0));
  }

  /** The first mail with that id, walking the prospects in order. */
  artifact(id: string): Fields | undefined {
    return this.once("artifacts", () => {
      const map = new Map<string, Fields>();
      for (const prospect of this.member("prospects")) {
        for (const mail of asFieldsList(prospect.artifacts)) {
          const mailId = mail.id;
          if (typeof mailId === "string" && !map.has(mailId)) map.set(mailId, mail);
        }
      }
      return map;
    }).get(id);
  }

  /** The mails the record of a slug rests on, in served order. */
  mailSources(slug: string): string[] {
    const record = this.record(slug);
    return record === undefined ? [] : mailSources(record);
  }

  /** The slugs of all identities. */
  identitySlugs(): ReadonlySet<string> {
    return this.once("identities:slugs", () => new Set(this.bySlug("identities").keys()));
  }

  /** The subject label of the claim whose id sorts first among those naming the slug. */
  private claimSubjectLabel(slug: string): string {
    const best = this.once("claims:label", () => {
      const map = new Map<string, { id: string; label: string }>();
      for (const claim of this.member("claims")) {
        const subject = asText(claim.subject_slug);
        const label = asText(claim.subject_label);
        if (label === "" || label === subject) continue;
        const id = asText(claim.id);
        const held = map.get(subject);
        if (held === undefined || localeOrder(id, held.id) < 0) map.set(subject, { id, label });
      }
      return map;
    });
    return best.get(slug)?.label ?? "";
  }

  /** `articleTitle` of this view, remembered per slug. */
  title(slug: unknown): string {
    const key = asText(slug);
    const titles = this.once("titles", () => new Map<string, string>());
    let title = titles.get(key);
    if (title === undefined) {
      title = this.computeTitle(key);
      titles.set(key, title);
    }
    return title;
  }

  private computeTitle(slug: string): string {
    const record = this.record(slug);
    const subject = this.subject(slug);
    const served = firstNonEmpty(
      this.project(slug)?.label,
      subject?.label,
      record?.label,
      this.identity(slug)?.label,
      this.authored(slug)?.title,
    );
    if (served !== "" && !isEngineId(served)) return served;
    const fromClaims = this.claimSubjectLabel(slug);
    if (fromClaims !== "") return fromClaims;
    const firstMail = this.mailSources(slug)[0];
    if (firstMail !== undefined) {
      const label = asText(this.artifact(firstMail)?.label).trim();
      if (label !== "") return label;
    }
    const kinds = record !== undefined ? kindsOf(record.subject_kind) : kindsOf(subject?.kinds);
    if (kinds.includes("project")) return "Untitled project";
    return humanizeRef(slug);
  }
}

// ---------------------------------------------------------------------------
// Lookups by slug

function findBy(view: ViewInput, name: string, key: string, value: unknown): Fields | undefined {
  if (typeof value !== "string") return undefined;
  for (const item of viewMember(view, name)) if (item[key] === value) return item;
  return undefined;
}

export function recordFor(view: ViewInput, slug: string): Fields | undefined {
  return findBy(view, "records", "slug", slug);
}

export function subjectFor(view: ViewInput, slug: string): Fields | undefined {
  return findBy(view, "subjectArticles", "slug", slug);
}

export function identityFor(view: ViewInput, slug: string): Fields | undefined {
  return findBy(view, "identities", "slug", slug);
}

export function projectFor(view: ViewInput, slug: string): Fields | undefined {
  return findBy(view, "projects", "slug", slug);
}

export function authoredFor(view: ViewInput, slug: string): Fields | undefined {
  if (typeof slug !== "string") return undefined;
  return userArticles(view).find((article) => article.slug === slug);
}

export function projectOrNull(view: ViewInput, slug: string): Fields | null {
  if (typeof slug !== "string" || slug === "") return null;
  return projectFor(view, slug) ?? null;
}

/** The first mail with that id among the prospects' artifacts. */
export function artifactById(view: ViewInput, id: string): Fields | undefined {
  if (typeof id !== "string") return undefined;
  for (const prospect of viewMember(view, "prospects")) {
    for (const mail of asFieldsList(prospect.artifacts)) if (mail.id === id) return mail;
  }
  return undefined;
}

// ---------------------------------------------------------------------------
// Titles and labels

/** The one rule by which every screen titles a subject. */
export function articleTitle(view: ViewInput, slug: string): string {
  return new ViewIndex(view).title(slug);
}

function mailSources(record: Fields): string[] {
  return asTexts(record.sources).filter((source) => source.startsWith("d2:artifact:"));
}

/** The mails a subject's record rests on, in served order. */
export function artifactSources(view: ViewInput, slug: string): string[] {
  const record = recordFor(view, slug);
  return record === undefined ? [] : mailSources(record);
}

export function mailCount(view: ViewInput, slug: string): number {
  return artifactSources(view, slug).length;
}

/** A label for a reference kept in a setting, a log or a diagnostic. */
export function refLabel(view: ViewInput, ref: string): string {
  const text = asText(ref);
  if (text === "") return "";
  for (const identity of viewMember(view, "identities")) {
    if ((identity.id === text || identity.slug === text) && asText(identity.label) !== "") return asText(identity.label);
  }
  const slug = text.replace(/^d2:(?:article|subject-article):/, "");
  for (const article of viewMember(view, "subjectArticles")) {
    if (article.slug === slug && asText(article.label) !== "") return asText(article.label);
  }
  for (const article of viewMember(view, "articles")) {
    if (article.slug === slug && asText(article.title) !== "") return asText(article.title);
  }
  for (const prospect of viewMember(view, "prospects")) {
    if (prospect.id === text && asText(prospect.name) !== "") return asText(prospect.name);
  }
  return isEngineId(text) ? humanizeRef(text) : text;
}

export interface ProseSentence {
  text: string;
  claim_refs: string[];
}

export interface ProseElement {
  kind: "heading" | "paragraph" | "bullet";
  text: string;
  claim_refs: string[];
  /** Present only when at least one sentence remains. */
  sentences?: ProseSentence[];
}

export interface SubjectArticle {
  id: string;
  slug: string;
  /** The served label, else the slug. */
  label: string;
  elements: ProseElement[];
  uncovered: string[];
}

function refsOf(value: unknown): string[] {
  return asArray(value).map(toText);
}

/** One prose element as the screens read it, or null when it has no text. */
export function readProseElement(raw: unknown): ProseElement | null {
  const element = asFields(raw);
  if (typeof element.text !== "string") return null;
  const kind = element.kind === "heading" || element.kind === "bullet" ? element.kind : "paragraph";
  const out: ProseElement = { kind, text: element.text, claim_refs: refsOf(element.claim_refs) };
  const sentences: ProseSentence[] = [];
  for (const entry of asArray(element.sentences)) {
    if (!isFields(entry) || typeof entry.text !== "string") continue;
    sentences.push({ text: entry.text, claim_refs: refsOf(entry.claim_refs) });
  }
  if (sentences.length > 0) out.sentences = sentences;
  return out;
}

export function readSubjectArticle(raw: unknown): SubjectArticle {
  const article = asFields(raw);
  const slug = asText(article.slug);
  const label = asText(article.label);
  const elements: ProseElement[] = [];
  for (const entry of asArray(article.elements)) {
    const element = readProseElement(entry);
    if (element !== null) elements.push(element);
  }
  return { id: asText(article.id), slug, label: label !== "" ? label : slug, elements, uncovered: refsOf(article.uncovered) };
}

export function subjectArticleBySlug(view: ViewInput, slug: string): SubjectArticle | null {
  if (typeof slug !== "string" || slug === "") return null;
  const raw = subjectFor(view, slug);
  return raw === undefined ? null : readSubjectArticle(raw);
}

// ---------------------------------------------------------------------------
// Pages and relations

export type ArticleState =
  | { state: "missing" }
  | { state: "subject"; article: SubjectArticle; kinds: Kind[] }
  | { state: "project"; project: Fields; kinds: Kind[] }
  | { state: "authored"; article: Fields }
  | { state: "redirect"; to: string }
  | { state: "record"; kinds: Kind[] }
  | { state: "identity"; kinds: Kind[] };

function orOther(kinds: Kind[]): Kind[] {
  return kinds.length > 0 ? kinds : ["other"];
}

/** Which kind of page a slug opens. */
export function articleState(view: ViewInput, slug: string): ArticleState {
  if (!hasView(view) || typeof slug !== "string" || slug === "") return { state: "missing" };
  const subject = subjectFor(view, slug);
  if (subject !== undefined) {
    return { state: "subject", article: readSubjectArticle(subject), kinds: orOther(kindsOf(subject.kinds)) };
  }
  const project = projectFor(view, slug);
  if (project !== undefined) return { state: "project", project, kinds: ["project"] };
  const authored = authoredFor(view, slug);
  if (authored !== undefined) return { state: "authored", article: authored };
  const record = recordFor(view, slug);
  if (record !== undefined) {
    const adopter = asText(record.adopted_by);
    if (adopter !== "" && adopter !== slug) return { state: "redirect", to: adopter };
    return { state: "record", kinds: orOther(kindsOf(record.subject_kind)) };
  }
  const identity = identityFor(view, slug);
  if (identity !== undefined) return { state: "identity", kinds: identityKinds(identity) };
  return { state: "missing" };
}

/** The identity's mail addresses, in served order. */
export function handlesOf(view: ViewInput, slug: string): string[] {
  const identity = identityFor(view, slug);
  return identity === undefined ? [] : asTexts(identity.handles).filter((handle) => handle !== "");
}

/** "Recorded by <agent> <version>", naming the agent client that authored a claim; "" for none. */
export function recordedBy(claim: unknown): string {
  const agent = asFields(asFields(claim).authored_by).agent;
  if (!isFields(agent)) return "";
  return `Recorded by ${asText(agent.name)} ${asText(agent.version)}`.trimEnd();
}

export {
  ownerIdentity,
  outputText,
  trackedProjectArticles,
  trackedProjects,
  viewProjects,
} from "./selectors";
export type { ActResult, OwnerIdentity } from "./selectors";
