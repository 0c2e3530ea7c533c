// The Knowledge Base: every article the owner has (subject articles about people,
// organisations, topics and tracked projects; tracked projects without an article yet;
// the owner's own articles), their kinds and order, and the searches over them. The
// search index is built once per view by the caller and reused for every keystroke.

import type { ViewInput } from "../kl/types";
import { asArray, asFields, asFieldsList, asNumber, asText, asTexts, localeOrder, type Fields } from "./guards";
import { groundedFactCount, leadParagraph } from "./knowledge";
import { kindRank, kindsOf, KIND_ORDER, mergeKindOf, readSubjectArticle, userArticles, ViewIndex, type Kind } from "./user-facing";

export interface KnowledgeEntry {
  slug: string;
  title: string;
  /** Never empty, in `KIND_ORDER`. */
  kinds: Kind[];
  summary: string;
  /** How many grounded facts the article rests on. */
  groundedCount: number;
  mailCount: number;
  authored: boolean;
  mergeKind: "project" | "person" | "org" | null;
}

export type SearchFieldName = "title" | "prose" | "claim" | "handle";

export interface SearchField {
  field: SearchFieldName;
  /** White space runs made one blank, trimmed. */
  text: string;
  /** `text` in lower case, of the same length, so a place in one is a place in the other. */
  lower: string;
}

export interface SearchEntry {
  slug: string;
  title: string;
  kinds: Kind[];
  fields: SearchField[];
}

export interface SearchIndex {
  entries: SearchEntry[];
}

export interface ArticleHit {
  slug: string;
  title: string;
  kinds: Kind[];
  field: SearchFieldName;
  text: string;
  start: number;
  end: number;
}

export type PeopleFieldName = "name" | "alias" | "handle";

export interface PeopleHit {
  slug: string;
  label: string;
  field: PeopleFieldName;
  text: string;
  start: number;
  end: number;
}

export type SearchGroup =
  | { key: "articles"; label: "Articles"; hits: (ArticleHit & { label: string })[] }
  | { key: "people"; label: "People & organizations"; hits: PeopleHit[] };

const ARTICLE_FIELD_RANK: ReadonlyMap<unknown, number> = new Map<SearchFieldName, number>([
  ["title", 0],
  ["prose", 1],
  ["claim", 2],
  ["handle", 3],
]);
const PEOPLE_FIELD_RANK: Readonly<Record<PeopleFieldName, number>> = { name: 0, alias: 1, handle: 2 };

interface Listed {
  entry: KnowledgeEntry;
  subject?: Fields;
  authored?: Fields;
}

function distinctCitedClaims(article: Fields): number {
  const cited = new Set<string>();
  for (const element of readSubjectArticle(article).elements) {
    for (const ref of element.claim_refs) cited.add(ref);
    for (const sentence of element.sentences ?? []) for (const ref of sentence.claim_refs) cited.add(ref);
  }
  return cited.size;
}

function projectFacts(project: Fields): number {
  return asNumber(project.claim_count) + asNumber(project.linked_count);
}

function listedIn(index: ViewIndex): Listed[] {
  const view = index.served;
  const projects = index.member("projects");
  const tracked = new Set<string>();
  for (const project of projects) if (project.status === "tracked") tracked.add(asText(project.slug));
  const listed: Listed[] = [];
  const articleSlugs = new Set<string>();

  for (const subject of index.member("subjectArticles")) {
    const slug = asText(subject.slug);
    const found = kindsOf(subject.kinds);
    if (found.includes("project") && !tracked.has(slug)) continue;
    const kinds: Kind[] = found.length > 0 ? found : ["other"];
    const article = readSubjectArticle(subject);
    const project = index.project(slug);
    articleSlugs.add(slug);
    listed.push({
      subject,
      entry: {
        slug,
        title: index.title(slug),
        kinds,
        summary: leadParagraph(article) ?? article.elements[0]?.text ?? "",
        groundedCount: project !== undefined ? projectFacts(project) : distinctCitedClaims(subject),
        mailCount: index.mailSources(slug).length,
        authored: false,
        mergeKind: mergeKindOf(kinds),
      },
    });
  }

  for (const project of projects) {
    const slug = asText(project.slug);
    if (project.status !== "tracked" || articleSlugs.has(slug)) continue;
    articleSlugs.add(slug);
    listed.push({
      entry: {
        slug,
        title: index.title(slug),
        kinds: ["project"],
        summary: asText(project.description),
        groundedCount: projectFacts(project),
        mailCount: index.mailSources(slug).length,
        authored: false,
        mergeKind: "project",
      },
    });
  }

  for (const authored of userArticles(view)) {
    const slug = asText(authored.slug);
    if (articleSlugs.has(slug) || tracked.has(slug)) continue;
    listed.push({
      authored,
      entry: {
        slug,
        title: index.title(slug),
        kinds: ["authored"],
        summary: asText(authored.tldr),
        groundedCount: groundedFactCount(authored),
        mailCount: index.mailSources(slug).length,
        authored: true,
        mergeKind: null,
      },
    });
  }

  // Equal kinds and titles keep the order above: subject articles, projects, authored.
  return listed.sort((a, b) => kindRank(a.entry.kinds[0]) - kindRank(b.entry.kinds[0]) || localeOrder(a.entry.title, b.entry.title));
}

/** Every article the owner has, ordered by kind, then title. */
export function knowledgeEntries(view: ViewInput): KnowledgeEntry[] {
  return listedIn(new ViewIndex(view)).map((listed) => listed.entry);
}

/** A count for every kind: each entry counts once under each of its kinds. */
export function kindCounts(entries: readonly KnowledgeEntry[]): Record<Kind, number> {
  const counts = { project: 0, person: 0, org: 0, topic: 0, authored: 0, other: 0 };
  for (const entry of asArray(entries)) {
    for (const kind of asArray(asFields(entry).kinds)) {
      if (KIND_ORDER.includes(kind as Kind)) counts[kind as Kind] += 1;
    }
  }
  return counts;
}

export function entriesOfKind(entries: readonly KnowledgeEntry[], kind: Kind | "all"): KnowledgeEntry[] {
  const list = asArray(entries) as KnowledgeEntry[];
  if (kind === "all") return list.slice();
  return list.filter((entry) => asArray(asFields(entry).kinds).includes(kind));
}

// ---------------------------------------------------------------------------
// Search

function oneBlank(text: string): string {
  return text.replace(/\s+/g, " ").trim();
}

/** Lower case that keeps every character's place: a character whose lower case is longer stays as it is. */
function lowerInPlace(text: string): string {
  const lower = text.toLowerCase();
  if (lower.length === text.length) return lower;
  let out = "";
  for (const character of text) {
    const folded = character.toLowerCase();
    out += folded.length === character.length ? folded : character;
  }
  return out;
}

function sentences(text: string): string[] {
  return text.split(/(?<=[.!?])\s+/);
}

function searchEntryOf(index: ViewIndex, listed: Listed): SearchEntry {
  const { entry } = listed;
  const fields: SearchField[] = [];
  const add = (field: SearchFieldName, raw: string): void => {
    const text = oneBlank(raw);
    if (text !== "") fields.push({ field, text, lower: lowerInPlace(text) });
  };
  add("title", entry.title);
  if (listed.subject !== undefined) {
    for (const element of readSubjectArticle(listed.subject).elements) for (const sentence of sentences(element.text)) add("prose", sentence);
  }
  if (listed.authored !== undefined) {
    for (const sentence of sentences(asText(listed.authored.tldr))) add("prose", sentence);
    for (const sentence of sentences(asText(listed.authored.article))) add("prose", sentence);
    for (const fact of asFieldsList(listed.authored.facts)) add("claim", asText(fact.text));
  }
  const record = index.record(entry.slug);
  if (record !== undefined) for (const claim of asFieldsList(record.claims)) add("claim", asText(claim.value));
  const identity = index.identity(entry.slug);
  if (identity !== undefined) {
    for (const handle of asTexts(identity.handles)) add("handle", handle);
    for (const alias of asTexts(identity.aliases)) add("handle", alias);
  }
  return { slug: entry.slug, title: entry.title, kinds: entry.kinds, fields };
}

/** The search index of the view's knowledge entries. */
export function searchIndex(view: ViewInput): SearchIndex {
  const index = new ViewIndex(view);
  return { entries: listedIn(index).map((listed) => searchEntryOf(index, listed)) };
}

function preparedQuery(query: unknown): string {
  return lowerInPlace(oneBlank(asText(query)));
}

/** One hit per entry, on its best field; title hits first, then prose, claim and handle hits. */
export function searchArticles(index: SearchIndex, query: string): ArticleHit[] {
  const q = preparedQuery(query);
  if (q === "") return [];
  const hits: { hit: ArticleHit; rank: number }[] = [];
  for (const raw of asArray(asFields(index).entries)) {
    const entry = asFields(raw);
    let best: { field: Fields; rank: number; start: number } | undefined;
    for (const candidate of asArray(entry.fields)) {
      const field = asFields(candidate);
      const rank = ARTICLE_FIELD_RANK.get(field.field) ?? ARTICLE_FIELD_RANK.size;
      if (best !== undefined && rank >= best.rank) continue;
      const start = asText(field.lower).indexOf(q);
      if (start < 0) continue;
      best = { field, rank, start };
      if (rank === 0) break;
    }
    if (best === undefined) continue;
    hits.push({
      rank: best.rank,
      hit: {
        slug: asText(entry.slug),
        title: asText(entry.title),
        kinds: asArray(entry.kinds) as Kind[],
        field: best.field.field as SearchFieldName,
        text: asText(best.field.text),
        start: best.start,
        end: best.start + q.length,
      },
    });
  }
  return hits.sort((a, b) => a.rank - b.rank).map(({ hit }) => hit);
}

/** One hit per identity: its name, else an alias, else a handle that holds the query. */
export function searchPeople(view: ViewInput, query: string): PeopleHit[] {
  const q = preparedQuery(query);
  if (q === "") return [];
  const hits: { hit: PeopleHit; rank: number }[] = [];
  for (const identity of new ViewIndex(view).member("identities")) {
    const slug = asText(identity.slug);
    const label = oneBlank(asText(identity.label));
    if (slug === "" || label === "") continue;
    const tries: [PeopleFieldName, string][] = [["name", label]];
    for (const alias of asTexts(identity.aliases)) tries.push(["alias", oneBlank(alias)]);
    for (const handle of asTexts(identity.handles)) tries.push(["handle", oneBlank(handle)]);
    for (const [field, text] of tries) {
      const start = lowerInPlace(text).indexOf(q);
      if (start < 0) continue;
      hits.push({ rank: PEOPLE_FIELD_RANK[field], hit: { slug, label, field, text, start, end: start + q.length } });
      break;
    }
  }
  return hits.sort((a, b) => a.rank - b.rank).map(({ hit }) => hit);
}

/** The palette's result groups that have hits, articles first. */
export function searchGroups(index: SearchIndex, view: ViewInput, query: string): SearchGroup[] {
  const groups: SearchGroup[] = [];
  const articles = searchArticles(index, query);
  if (articles.length > 0) groups.push({ key: "articles", label: "Articles", hits: articles.map((hit) => ({ ...hit, label: hit.title })) });
  const people = searchPeople(view, query);
  if (people.length > 0) groups.push({ key: "people", label: "People & organizations", hits: people });
  return groups;
}
