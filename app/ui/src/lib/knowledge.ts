// The rules that make the knowledge layer checkable by its owner: claims with their
// quotes and mails, who a subject is involved with, the prose of a subject article with
// its numbered citations, why a claim sits on a project, and the questions that wait in
// Review.

import type { ViewInput } from "../kl/types";
import { claimLabel, claimSentenceIn } from "./claim-words";
import { asArray, asFields, asFieldsList, asText, isFields, toText, viewMember, type Fields } from "./guards";
import { trackedProjectArticles, trackedProjects } from "./selectors";
import { readProseElement, readSubjectArticle, recordedBy, ViewIndex, type ProseElement, type SubjectArticle } from "./user-facing";

export { readsAsSentence } from "./claim-words";

export const CLAIM_KINDS: readonly string[] = ["attribute", "commits-to", "due", "member-of", "represents", "works-on"];

export const CLAIM_KIND_LABELS: ReadonlyMap<string, string> = new Map([
  ["attribute", "Attribute"],
  ["commits-to", "Commits to"],
  ["due", "Due"],
  ["member-of", "Member of"],
  ["represents", "Represents"],
  ["works-on", "Works on"],
]);

const FIELD_WORDS: ReadonlyMap<string, string> = new Map([
  ["value", "the sentence"],
  ["cited_quote", "the cited quote"],
  ["quote", "the cited quote"],
  ["subject", "the mail\u2019s subject line"],
  ["subject_line", "the mail\u2019s subject line"],
  ["label", "the mail\u2019s subject line"],
]);

const ALIAS_KIND_WORDS: ReadonlyMap<string, string> = new Map([
  ["name", "another name"],
  ["term", "its own term"],
]);

const ALIAS_SOURCE_WORDS: ReadonlyMap<string, string> = new Map([
  ["owner", "you added"],
  ["read", "from the mail"],
  ["judge", "the engine found"],
  ["merge", "from a merged program"],
]);

/** A ledger key anywhere in a text: such a text is never shown. */
const LEDGER_KEY_INSIDE = /\bd2:[a-z0-9-]+:/i;
const MAIL_ADDRESS = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/;
const SENDER_LINE_ADDRESS = /<[^<>@\s]+@[^<>\s]+>/;

// ---------------------------------------------------------------------------
// Who a subject is involved with, and the evidence about it

export interface InvolvedSubject {
  slug: string;
  label: string;
  qualifier: string;
}

const INVOLVEMENT_WORDS: ReadonlyMap<string, string> = new Map([
  ["member-of", "member"],
  ["represents", "represents"],
  ["works-on", "works on"],
]);

function claimTouches(claim: Fields, slug: string): boolean {
  return claim.subject_slug === slug || claim.holder === slug || claim.object_slug === slug;
}

/** The subjects a record is involved with, each with the word for how. */
export function involvedSubjects(view: ViewInput, slug: string): InvolvedSubject[] {
  const index = new ViewIndex(view);
  const record = index.record(asText(slug));
  if (record === undefined) return [];
  const shared = index.member("claims").filter((claim) => claimTouches(claim, slug) && claim.predicate_kind !== "attribute");
  return asFieldsList(record.involves).map((involvement) => {
    const other = asText(involvement.slug);
    const ways = asArray(involvement.via);
    let qualifier = "same mail";
    if (ways.includes("claim")) {
      const claim = shared.find((candidate) => claimTouches(candidate, other));
      const kind = asText(claim?.predicate_kind);
      if (claim === undefined) qualifier = "connected";
      else if (kind === "commits-to" || kind === "due") {
        qualifier = claim.object_slug === other && claim.holder === slug ? "counterparty" : "owner";
      } else qualifier = INVOLVEMENT_WORDS.get(kind) ?? "connected";
    } else if (ways.includes("edge")) qualifier = "connected";
    return { slug: other, label: index.title(other), qualifier };
  });
}

export interface EvidenceRow {
  id: string;
  text: string;
  quote: string;
  source: string;
  /** The claim also feeds a commitment. */
  onCommitments: boolean;
  terms: unknown[];
  project: unknown;
  recordedBy: string;
}

/** The served claims about or held by a subject, in served order. */
export function subjectEvidence(view: ViewInput, slug: string): EvidenceRow[] {
  const subject = asText(slug);
  if (subject === "") return [];
  const index = new ViewIndex(view);
  return index
    .member("claims")
    .filter((claim) => claim.subject_slug === subject || claim.holder === subject)
    .map((claim) => {
      const quote = asText(claim.cited_quote);
      const mailLabel = asText(index.artifact(asText(claim.cited_ref))?.label);
      let source = mailLabel !== "" ? `Mail \u201c${mailLabel}\u201d` : "A cited mail";
      if (SENDER_LINE_ADDRESS.test(quote)) source += " \u00b7 From line";
      const kind = claim.predicate_kind;
      return {
        id: asText(claim.id),
        text: claimSentenceIn(index, claim),
        quote,
        source,
        onCommitments: kind === "due" || kind === "commits-to",
        terms: [...asArray(claim.terms)],
        project: isFields(claim.project) ? claim.project : null,
        recordedBy: recordedBy(claim),
      };
    });
}

// ---------------------------------------------------------------------------
// Claims

export interface DeclinedLink {
  projectSlug: string;
  projectLabel: string;
  rule: string;
  rationale: string;
}

export interface ClaimRow {
  id: string;
  text: string;
  subjectSlug: string;
  subjectLabel: string;
  holderSlug: string;
  holderLabel: string;
  kind: string;
  settledness: string;
  attribution: string;
  confidence: number | null;
  quote: string;
  mailRef: string;
  mailTitle: string;
  fromMail: boolean;
  project: Fields | null;
  terms: unknown[];
  declined: DeclinedLink[];
  authored_by: unknown;
}

function declinedIn(index: ViewIndex): Map<string, DeclinedLink[]> {
  const out = new Map<string, DeclinedLink[]>();
  for (const verdict of index.member("verdicts")) {
    if (verdict.verdict !== "declined") continue;
    const claimId = asText(verdict.claim_ref);
    const projectSlug = asText(verdict.project_slug);
    const link = { projectSlug, projectLabel: index.title(projectSlug), rule: asText(verdict.rule), rationale: asText(verdict.rationale) };
    const list = out.get(claimId);
    if (list === undefined) out.set(claimId, [link]);
    else list.push(link);
  }
  return out;
}

/** For each claim id, the projects that declined the claim, in served order. */
export function declinedLinks(view: ViewInput): Map<string, DeclinedLink[]> {
  return declinedIn(new ViewIndex(view));
}

function claimRowsIn(index: ViewIndex): ClaimRow[] {
  const declined = declinedIn(index);
  return index.member("claims").map((claim) => {
    const id = asText(claim.id);
    const subjectSlug = asText(claim.subject_slug);
    const holderSlug = asText(claim.holder);
    const mailRef = asText(claim.cited_ref);
    const mail = index.artifact(mailRef);
    const confidence = claim.confidence;
    return {
      id,
      text: claimSentenceIn(index, claim),
      subjectSlug,
      subjectLabel: (subjectSlug !== "" ? index.title(subjectSlug) : "") || asText(claim.subject_label),
      holderSlug,
      holderLabel: holderSlug !== "" ? index.title(holderSlug) : "",
      kind: asText(claim.predicate_kind),
      settledness: asText(claim.settledness),
      attribution: asText(claim.attribution),
      confidence: typeof confidence === "number" && Number.isFinite(confidence) ? confidence : null,
      quote: asText(claim.cited_quote),
      mailRef,
      mailTitle: asText(mail?.label).trim(),
      fromMail: mail !== undefined,
      project: isFields(claim.project) ? claim.project : null,
      terms: [...asArray(claim.terms)],
      declined: declined.get(id) ?? [],
      authored_by: claim.authored_by,
    };
  });
}

/** One row per served claim, in served order. */
export function claimRows(view: ViewInput): ClaimRow[] {
  return claimRowsIn(new ViewIndex(view));
}

export interface MailGroup {
  ref: string;
  title: string;
  fromMail: boolean;
  claims: ClaimRow[];
}

/** Claim rows grouped by their mail: the known mails first, then the unknown ones. */
export function claimsByMail(rows: readonly ClaimRow[]): MailGroup[] {
  const groups = new Map<string, MailGroup>();
  for (const raw of asArray(rows)) {
    const row = asFields(raw) as unknown as ClaimRow;
    const ref = asText(row.mailRef);
    let group = groups.get(ref);
    if (group === undefined) {
      group = { ref, title: asText(row.mailTitle), fromMail: row.fromMail === true, claims: [] };
      groups.set(ref, group);
    }
    group.claims.push(row);
  }
  const all = [...groups.values()];
  return [...all.filter((group) => group.fromMail), ...all.filter((group) => !group.fromMail)];
}

/** A count for each known claim kind; other kinds are not counted. */
export function claimKindCounts(rows: readonly ClaimRow[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const kind of CLAIM_KINDS) counts[kind] = 0;
  for (const row of asArray(rows)) {
    const kind = asFields(row).kind;
    if (typeof kind === "string" && CLAIM_KINDS.includes(kind)) counts[kind] = (counts[kind] ?? 0) + 1;
  }
  return counts;
}

/** The rows of a kind ("all" for every kind) that hold the query in their words. */
export function filterClaims(rows: readonly ClaimRow[], filter: { q?: unknown; kind?: unknown }): ClaimRow[] {
  const { q, kind } = asFields(filter);
  const query = asText(q).trim().toLowerCase();
  const wanted = asText(kind) || "all";
  return asArray(rows).filter((raw) => {
    const row = asFields(raw);
    if (wanted !== "all" && row.kind !== wanted) return false;
    if (query === "") return true;
    const words = [row.text, row.quote, row.subjectLabel, row.holderLabel, row.mailTitle].map(asText).join("\n");
    return words.toLowerCase().includes(query);
  }) as ClaimRow[];
}

/** The facts of an authored article that carry a quote and its place in the mail. */
export function groundedFactCount(article: unknown): number {
  let count = 0;
  for (const fact of asFieldsList(asFields(article).facts)) {
    const span = fact.span;
    const placed = Array.isArray(span) && span.length === 2 && span.every((n) => typeof n === "number");
    if (asText(fact.quote) !== "" && placed) count += 1;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Project links

/** Rounded to hundredths, without trailing zeros: "0.8", "0.67". */
export function hundredths(n: unknown): string {
  if (typeof n !== "number" || !Number.isFinite(n)) return "";
  const rounded = Math.round(n * 100) / 100;
  return String(rounded === 0 ? 0 : rounded);
}

function belowOne(n: unknown): n is number {
  return typeof n === "number" && Number.isFinite(n) && n < 1;
}

/** The words that say why a claim sits on its project. */
export function ruleWords(rule: unknown, basis: unknown): string {
  const text = asText(rule);
  if (text.startsWith("judge-")) return "judged with the project card";
  const head = text.split("/")[0] ?? "";
  const fields = asFields(basis);
  switch (head) {
    case "read":
      return "from the mail";
    case "thread":
      return "inherited from the thread";
    case "pair":
      return "with its paired claim";
    case "authored":
      return "added by you";
    case "name-match": {
      const matched = asText(fields.matched);
      if (matched === "") return "name match";
      let words = `name match on \u201c${matched}\u201d`;
      if (fields.kind === "term") words += ", its own term,";
      const field = asText(fields.field);
      if (field !== "") words += ` in ${FIELD_WORDS.get(field) ?? field}`;
      if (belowOne(fields.confidence)) words += ` (${hundredths(fields.confidence)})`;
      return words;
    }
    case "term": {
      const term = asText(fields.term);
      return term !== "" ? `shares the term \u201c${term}\u201d with a direct claim` : "shares a term with a direct claim";
    }
    default:
      return text;
  }
}

export interface LinkedClaimRow extends ClaimRow {
  rule: string;
  ruleWords: string;
  linkQuote: string;
  linkRationale: string;
  viaClaim: string;
}

type TextOf = ((id: string) => string | undefined) | ReadonlyMap<string, string>;

function lookUpText(textOf: unknown, id: string): string {
  if (id === "") return "";
  if (textOf instanceof Map) return asText(textOf.get(id));
  if (typeof textOf === "function") {
    const found: unknown = textOf(id);
    return asText(found);
  }
  return "";
}

/** A claim row with the words of its project link; `textOf` maps a claim id to its text. */
export function withProjectLink(row: ClaimRow, textOf: TextOf): LinkedClaimRow {
  const fields = asFields(row);
  const link = asFields(fields.project);
  const evidence = asFields(link.evidence);
  const rule = asText(link.rule);
  const rationale = asText(evidence.rationale);
  return {
    ...(fields as unknown as ClaimRow),
    rule,
    ruleWords: isFields(fields.project) ? ruleWords(rule, link.basis) : "",
    linkQuote: asText(evidence.cited_quote),
    linkRationale: LEDGER_KEY_INSIDE.test(rationale) ? "" : rationale,
    viaClaim: lookUpText(textOf, asText(asFields(link.basis).via_claim)),
  };
}

function textsById(rows: readonly ClaimRow[]): Map<string, string> {
  const texts = new Map<string, string>();
  for (const row of rows) if (!texts.has(row.id)) texts.set(row.id, row.text);
  return texts;
}

/** The linked row of one claim, or null when no claim has that id. */
export function claimLink(view: ViewInput, id: string): LinkedClaimRow | null {
  const rows = claimRows(view);
  const row = rows.find((candidate) => candidate.id === id);
  return row === undefined ? null : withProjectLink(row, textsById(rows));
}

/** The linked rows of the claims on one project, in served order. */
export function projectClaimLinks(view: ViewInput, projectSlug: string): LinkedClaimRow[] {
  const slug = asText(projectSlug);
  if (slug === "") return [];
  const rows = claimRows(view);
  const texts = textsById(rows);
  return rows.filter((row) => row.project !== null && row.project.slug === slug).map((row) => withProjectLink(row, texts));
}

/** The linked rows of every claim that has a project link, in served order. */
export function claimLinks(view: ViewInput): LinkedClaimRow[] {
  const rows = claimRows(view);
  const texts = textsById(rows);
  return rows.filter((row) => row.project !== null).map((row) => withProjectLink(row, texts));
}

export type AliasRow = Fields & { words: string; confidenceWords: string };

/** A project's aliases with the words for their kind and source. */
export function projectAliases(view: ViewInput, slug: string): AliasRow[] {
  const project = new ViewIndex(view).project(asText(slug));
  if (project === undefined) return [];
  return asFieldsList(project.aliases).map((alias) => {
    const kind = toText(alias.kind ?? "");
    const source = toText(alias.source ?? "");
    return {
      ...alias,
      words: `${ALIAS_KIND_WORDS.get(kind) ?? kind}, ${ALIAS_SOURCE_WORDS.get(source) ?? source}`,
      confidenceWords: belowOne(alias.confidence) ? hundredths(alias.confidence) : "",
    };
  });
}

/** The backfill runs, newest first, each with its project's title. */
export function backfillRunRows(view: ViewInput): (Fields & { projectLabel: string })[] {
  const index = new ViewIndex(view);
  return index
    .member("backfillRuns")
    .slice()
    .reverse()
    .map((run) => ({ ...run, projectLabel: index.title(asText(run.project_slug)) }));
}

function countOf(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** The project suggestions still waiting, most claims first; equal counts keep served order. */
export function openProjectSuggestions(view: ViewInput): Fields[] {
  return viewMember(view, "projectSuggestions")
    .filter((suggestion) => suggestion.status === "open")
    .sort((a, b) => countOf(b.claim_count) - countOf(a.claim_count));
}

export interface OfferWords {
  confidence: string;
  counts: string;
}

/** The engine's confidence and thread counts for a suggestion offered for a tracked project. */
export function offerWords(suggestion: unknown): OfferWords | null {
  const fields = asFields(suggestion);
  const confidence = fields.confidence;
  const counts = asFields(fields.counts);
  const inside = counts.inside;
  const outside = counts.outside;
  if (asText(fields.offered_for) === "") return null;
  if (typeof confidence !== "number" || !(confidence >= 0 && confidence <= 1)) return null;
  if (typeof inside !== "number" || !Number.isFinite(inside) || typeof outside !== "number" || !Number.isFinite(outside)) {
    return null;
  }
  const threads = inside === 1 ? "thread" : "threads";
  return { confidence: hundredths(confidence), counts: `in ${inside} ${threads} of the program, ${outside} elsewhere` };
}

// ---------------------------------------------------------------------------
// Article prose

export interface ProseSentenceRefs {
  text: string;
  refs: string[];
}

export interface ProseItem {
  index: number;
  element: ProseElement;
}

export type BulletGroup =
  | { kind: "heading" | "paragraph"; index: number; element: ProseElement }
  | { kind: "list"; index: number; items: ProseItem[] };

function proseElements(elements: unknown): ProseItem[] {
  const out: ProseItem[] = [];
  asArray(elements).forEach((raw, index) => {
    const element = readProseElement(raw);
    if (element !== null) out.push({ index, element });
  });
  return out;
}

/** Headings and paragraphs stand alone; consecutive bullets form one list. */
export function groupBullets(elements: readonly unknown[]): BulletGroup[] {
  const blocks: BulletGroup[] = [];
  for (const item of proseElements(elements)) {
    const last = blocks[blocks.length - 1];
    if (item.element.kind !== "bullet") blocks.push({ kind: item.element.kind, index: item.index, element: item.element });
    else if (last !== undefined && last.kind === "list") last.items.push(item);
    else blocks.push({ kind: "list", index: item.index, items: [item] });
  }
  return blocks;
}

/** An element's sentences with their refs; an element without sentences is one sentence. */
export function sentencesOf(element: unknown): ProseSentenceRefs[] {
  const read = readProseElement(element);
  if (read === null) return [];
  if (read.sentences !== undefined) return read.sentences.map((s) => ({ text: s.text, refs: s.claim_refs }));
  return [{ text: read.text, refs: read.claim_refs }];
}

export interface ProseText {
  index: number;
  text: string;
  refs: string[];
  sentences: ProseSentenceRefs[];
}

export type ProseBlock =
  | ({ kind: "heading" | "paragraph" } & ProseText)
  | { kind: "list"; index: number; items: (ProseText & { href: string | null })[] };

function proseText(item: ProseItem): ProseText {
  return { index: item.index, text: item.element.text, refs: item.element.claim_refs, sentences: sentencesOf(item.element) };
}

export function proseBlocks(elements: readonly unknown[]): ProseBlock[] {
  return groupBullets(elements).map((block) =>
    block.kind === "list"
      ? { kind: "list", index: block.index, items: block.items.map((item) => ({ ...proseText(item), href: bulletHref(item.element.text) })) }
      : { kind: block.kind, ...proseText(block) },
  );
}

const PHONE_LABEL = /^(?:phone|mobile|cell|tel|telephone|fax|whatsapp)\b/i;
const WEB_LABEL = /^(?:website|web|site|url|homepage)\b/i;
const LABELLED_LINE = /^([A-Za-z][A-Za-z /-]*):([\s\S]*)$/;
const BARE_DOMAIN = /^[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+(?:\/\S*)?$/;

/** "tel:" and the digits of a telephone number; a label as proof lets shorter numbers pass. */
function telephoneHref(raw: string, labelled: boolean): string | null {
  const text = raw.trim();
  if (!/^\+?[\d\s().-]+$/.test(text)) return null;
  const digits = text.replace(/\D/g, "");
  if (digits.length < 7 || digits.length > 15) return null;
  if (!labelled && !text.startsWith("+") && !text.startsWith("(") && digits.length < 10) return null;
  return `tel:${text.startsWith("+") ? "+" : ""}${digits}`;
}

/** The link a bullet opens: a mail address, a web address, a telephone number; else null. */
export function bulletHref(text: unknown): string | null {
  const line = asText(text).trim();
  const mail = MAIL_ADDRESS.exec(line);
  if (mail !== null) return `mailto:${mail[0]}`;
  const web = /\bhttps?:\/\/[^\s,;]+/i.exec(line);
  if (web !== null) return web[0];
  const www = /\bwww\.[^\s,;]+/i.exec(line);
  if (www !== null) return `https://${www[0]}`;
  const labelled = LABELLED_LINE.exec(line);
  if (labelled !== null) {
    const label = labelled[1] ?? "";
    const value = (labelled[2] ?? "").trim();
    if (PHONE_LABEL.test(label)) return telephoneHref(value, true);
    if (WEB_LABEL.test(label) && BARE_DOMAIN.test(value)) return /^https?:\/\//i.test(value) ? value : `https://${value}`;
    return null;
  }
  return telephoneHref(line, false);
}

/** Web links open in the browser; mail and telephone links through the system. */
export function isWebHref(href: unknown): boolean {
  const text = asText(href);
  return text.startsWith("http://") || text.startsWith("https://");
}

function citedRefs(article: SubjectArticle): Set<string> {
  const cited = new Set<string>();
  for (const element of article.elements) {
    for (const ref of element.claim_refs) cited.add(ref);
    for (const sentence of element.sentences ?? []) for (const ref of sentence.claim_refs) cited.add(ref);
  }
  return cited;
}

function uncoveredIn(index: ViewIndex, raw: unknown): string[] {
  if (!isFields(raw)) return [];
  const article = readSubjectArticle(raw);
  const cited = citedRefs(article);
  const out: string[] = [];
  const seen = new Set<string>();
  const take = (ref: string): void => {
    if (ref === "" || cited.has(ref) || seen.has(ref)) return;
    seen.add(ref);
    out.push(ref);
  };
  for (const ref of article.uncovered) take(ref);
  const record = index.record(article.slug);
  if (record !== undefined) for (const claim of asFieldsList(record.claims)) take(asText(claim.claim_ref));
  for (const claim of index.member("claims")) if (claim.subject_slug === article.slug) take(asText(claim.id));
  return out;
}

/** The claims about the subject that the prose does not cite, each once. */
export function uncoveredClaimRefs(view: ViewInput, article: unknown): string[] {
  return uncoveredIn(new ViewIndex(view), article);
}

/** Citation numbers in order of first citation; the uncovered refs continue the numbering. */
export function citationNumbers(article: unknown, uncovered?: readonly string[]): Map<string, number> {
  const read = readSubjectArticle(article);
  const numbers = new Map<string, number>();
  const number = (ref: string): void => {
    if (!numbers.has(ref)) numbers.set(ref, numbers.size + 1);
  };
  for (const element of read.elements) {
    if (element.kind === "heading") continue;
    for (const sentence of sentencesOf(element)) for (const ref of sentence.refs) number(ref);
  }
  const rest = Array.isArray(uncovered) ? uncovered.map(toText) : read.uncovered;
  for (const ref of rest) number(ref);
  return numbers;
}

export interface MatchSpan {
  start: number;
  end: number;
  phrase: string;
}

function escapeForPattern(text: string): string {
  return text.replace(/[\\^$.*+?()[\]{}|/]/g, "\\$&");
}

/** Where the phrases occur in a text, not inside a word; overlapping matches are dropped. */
export function matchSpans(text: unknown, phrases: unknown): MatchSpan[] {
  const haystack = asText(text);
  const found: MatchSpan[] = [];
  for (const entry of asArray(phrases)) {
    const phrase = asText(asFields(entry).text).trim();
    if (phrase === "") continue;
    const pattern = new RegExp(`(?<![\\p{L}\\p{N}])${escapeForPattern(phrase)}`, "giu");
    for (let match = pattern.exec(haystack); match !== null; match = pattern.exec(haystack)) {
      found.push({ start: match.index, end: match.index + match[0].length, phrase });
      pattern.lastIndex = match.index + 1;
    }
  }
  found.sort((a, b) => a.start - b.start || b.end - a.end);
  const kept: MatchSpan[] = [];
  for (const span of found) {
    if (kept.some((other) => span.start < other.end && other.start < span.end)) continue;
    kept.push(span);
  }
  return kept;
}

/** The first mail address of each bullet, each address once, in order. */
export function bulletEmails(article: unknown): string[] {
  const out: string[] = [];
  for (const element of readSubjectArticle(article).elements) {
    if (element.kind !== "bullet") continue;
    const mail = MAIL_ADDRESS.exec(element.text);
    if (mail !== null && !out.includes(mail[0])) out.push(mail[0]);
  }
  return out;
}

/** The text of the first paragraph that is not blank, else null. */
export function leadParagraph(article: unknown): string | null {
  for (const element of readSubjectArticle(article).elements) {
    if (element.kind === "paragraph" && element.text.trim() !== "") return element.text;
  }
  return null;
}

export interface UncoveredFact {
  key: string;
  label: string;
  value: string;
}

function factValue(index: ViewIndex, claim: Fields): string {
  const value = claim.value;
  if (typeof value === "string" && value.trim() !== "") return value;
  const objectSlug = asText(claim.object_slug);
  if (objectSlug !== "") {
    return asText(index.record(objectSlug)?.label) || asText(index.identity(objectSlug)?.label) || objectSlug;
  }
  if (value === null || value === undefined || value === "") return "";
  if (typeof value === "object") {
    try {
      return JSON.stringify(value) ?? "";
    } catch {
      return "";
    }
  }
  return toText(value);
}

/** One row for each uncovered claim: the record's fact when a record holds it, else the claim. */
export function uncoveredFacts(view: ViewInput, article: unknown): UncoveredFact[] {
  const index = new ViewIndex(view);
  const refs = uncoveredIn(index, article);
  if (refs.length === 0) return [];
  const lastRecordFact = new Map<string, Fields>();
  for (const record of index.member("records")) {
    for (const claim of asFieldsList(record.claims)) lastRecordFact.set(asText(claim.claim_ref), claim);
  }
  const out: UncoveredFact[] = [];
  for (const ref of refs) {
    const fact = lastRecordFact.get(ref);
    if (fact !== undefined) {
      out.push({ key: ref, label: claimLabel(fact), value: factValue(index, fact) });
      continue;
    }
    const claim = index.claim(ref);
    if (claim !== undefined) out.push({ key: ref, label: "Fact", value: claimSentenceIn(index, claim) });
  }
  return out;
}

// ---------------------------------------------------------------------------
// Identity pairs and Review

export interface IdentityPair {
  key: string;
  a: { slug: string; label: string };
  b: { slug: string; label: string };
  quote: string;
  rationale: string;
}

/** The identity suggestions still waiting for the owner, in served order. */
export function openIdentityPairs(view: ViewInput): IdentityPair[] {
  const out: IdentityPair[] = [];
  for (const suggestion of viewMember(view, "identitySuggestions")) {
    const status = suggestion.status;
    if (!(status === undefined || status === null || status === "" || status === "open")) continue;
    const key = asText(suggestion.key);
    const slugs = asArray(suggestion.slugs);
    const a = asText(slugs[0]);
    const b = asText(slugs[1]);
    if (key === "" || a === "" || b === "") continue;
    const labels = asArray(suggestion.labels);
    out.push({
      key,
      a: { slug: a, label: asText(labels[0]) || a },
      b: { slug: b, label: asText(labels[1]) || b },
      quote: asText(suggestion.cited_quote),
      rationale: asText(suggestion.rationale),
    });
  }
  return out;
}

export function pairQuestion(pair: unknown, view: ViewInput): string {
  const fields = asFields(pair);
  const a = asFields(fields.a);
  const b = asFields(fields.b);
  const first = new ViewIndex(view).identity(asText(a.slug));
  const what = first?.entity_kind === "org" ? "same organization?" : "same person?";
  return `${asText(a.label)} and ${asText(b.label)} \u2014 ${what}`;
}

export function pairCountText(n: unknown): string {
  const count = typeof n === "number" ? n : 0;
  return count === 1 ? "1 pair to confirm" : `${count} pairs to confirm`;
}

export interface ReviewItems {
  conflicts: Fields[];
  pairs: IdentityPair[];
  proposals: Fields[];
  total: number;
}

/**
 * The questions that wait in Review. A conflict is always a claim against the owner's
 * own writing, so conflicts count only while the view holds an authored article.
 */
export function reviewItems(view: ViewInput): ReviewItems {
  const conflicts = viewMember(view, "articles").length > 0 ? viewMember(view, "conflicts") : [];
  const pairs = openIdentityPairs(view);
  const proposals = openProjectSuggestions(view);
  return { conflicts, pairs, proposals, total: conflicts.length + pairs.length + proposals.length };
}

export function reviewCount(view: ViewInput): number {
  return reviewItems(view).total;
}

// ---------------------------------------------------------------------------
// Tracked-project cards

export interface TrackedProjectCard {
  slug: string;
  label: string;
  summary: string;
  realmStatus: string;
  article: SubjectArticle | null;
}

/** One card per tracked project, in served order. */
export function trackedProjectCards(view: ViewInput): TrackedProjectCard[] {
  const index = new ViewIndex(view);
  const articles = trackedProjectArticles(view);
  return trackedProjects(view).map((project) => {
    const slug = asText(project.slug);
    const entry = articles.find((article) => article.slug === slug);
    const article = entry === undefined ? null : readSubjectArticle(entry);
    const summary =
      asText(project.description) ||
      (article !== null ? (leadParagraph(article) ?? article.elements[0]?.text ?? "") : "");
    return { slug, label: index.title(slug), summary, realmStatus: asText(entry?.realm_status), article };
  });
}

