// A seeded source of random JSON, biased toward the shapes of a served view: member
// names, field names the rules read, slugs, ledger keys, dates and mail addresses,
// mixed with values of every other kind. The same seed gives the same values.

export type Random = () => number;

/** mulberry32: a small 32-bit generator, good enough to explore inputs. */
export function seeded(seed: number): Random {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const VIEW_MEMBERS = [
  "articles",
  "realm",
  "meetings",
  "notes",
  "prospects",
  "identities",
  "identitySuggestions",
  "claims",
  "tensions",
  "records",
  "subjectArticles",
  "edges",
  "notices",
  "commitments",
  "projects",
  "projectSuggestions",
  "verdicts",
  "backfillRuns",
  "askTypes",
  "articleCount",
  "conflicts",
] as const;

const FIELDS = [
  "id", "slug", "label", "title", "name", "kinds", "kind", "subject_kind", "entity_kind", "elements", "text", "claim_refs", "sentences",
  "uncovered", "sources", "adopted_by", "involves", "via", "handles", "aliases", "contains", "user", "automated", "list", "correspondence",
  "from", "to", "cc", "threads", "first_seen", "last_seen", "correspondent", "subject_slug", "subject_label", "holder", "object_slug",
  "predicate_kind", "attribute_name", "attributes", "value", "attribution", "cited_ref", "cited_quote", "cited_span", "terms", "project",
  "authored_by", "agent", "version", "confidence", "settledness", "claims", "claim_ref", "asserted_at", "artifacts", "status", "description",
  "claim_count", "linked_count", "rule", "basis", "evidence", "rationale", "matched", "field", "via_claim", "term", "verdict", "project_slug",
  "committer", "requester", "direction", "state", "proposal_kind", "due_date", "raw_temporal", "made_at", "set_by", "reason", "what",
  "citations", "quote", "span", "facts", "tldr", "article", "key", "slugs", "labels", "offered_for", "counts", "inside", "outside",
  "from_marker", "to_marker", "weight", "stage", "reason", "realm_status", "orgId", "shownAbove", "count", "under", "type", "day",
  "before", "after", "dueToday", "overdue", "days", "entries", "fields", "lower", "mailRef", "mailTitle", "fromMail", "overdue", "toIsOwner",
  "asker", "isOwner", "outputs", "ok", "error", "email", "org", "role", "__proto__", "constructor", "toString", "hasOwnProperty",
];

const TEXTS = [
  "", " ", "  \t ", "jane", "acme", "atlas", "jane-roe", "d2:person:jane-roe", "d2:artifact:m1", "d2:identity:jane", "d2:project:atlas",
  "d2:article:atlas", "d2:claim:abc", "ungrouped", "person", "org", "project", "topic", "other", "heading", "bullet", "paragraph",
  "attribute", "commits-to", "due", "member-of", "represents", "works-on", "tracked", "open", "done", "declined", "proposed", "ask",
  "offer", "conditional", "mine", "theirs", "spam", "known", "owner", "claim", "edge", "subject", "name-match", "term", "read/backfill",
  "judge-x", "thread", "cited_quote", "recognition", "network:owner", "2026-03-03", "2024-02-29", "2023-02-29", "2026-13-01",
  "2026-03-03T09:00:00Z", "2026-03-03Tgarbage", "0000-01-01", "9999-12-31", "jane@acme.test", " Rina@Example.COM ", "Phone: 123 4567",
  "Website: example.com/x", "https://acme.test", "www.acme.test", "Signed the lease.", "Done?\u201d", "Jane  Roe", "\u00c9mile",
  "\ud83d\ude00 emoji", "\u0130stanbul", "a\u0000b", "__proto__", "constructor", "toString", "~", "@", "x:y:", ":", "name", "detail",
];

export interface JsonGen {
  random: Random;
  int(n: number): number;
  pick<T>(items: readonly T[]): T;
  text(): string;
  number(): number;
  json(depth?: number): unknown;
  fieldsObject(depth: number): Record<string, unknown>;
  view(): unknown;
}

export function jsonGen(random: Random): JsonGen {
  const int = (n: number) => Math.floor(random() * n);
  const pick = <T>(items: readonly T[]): T => items[int(items.length)] as T;
  const text = (): string => {
    const roll = random();
    if (roll < 0.7) return pick(TEXTS);
    if (roll < 0.85) return pick(TEXTS) + pick(TEXTS);
    let out = "";
    for (let i = int(12); i > 0; i -= 1) out += String.fromCharCode(int(0x3000));
    return out;
  };
  const number = (): number =>
    pick([0, -0, 1, -1, 0.5, 0.666, 2, 7, 12, 30, 100, 1e9, -1e9, 1e21, 2 ** 53, Number.MAX_VALUE, Number.MIN_VALUE, 1.2, 0.999, Date.UTC(2026, 2, 3), random() * 1e12]);
  const json = (depth = 3): unknown => {
    const roll = random();
    if (depth <= 0 || roll < 0.35) {
      const leaf = int(5);
      if (leaf === 0) return null;
      if (leaf === 1) return random() < 0.5;
      if (leaf === 2) return number();
      return text();
    }
    if (roll < 0.6) return Array.from({ length: int(5) }, () => json(depth - 1));
    return fieldsObject(depth - 1);
  };
  const fieldsObject = (depth: number): Record<string, unknown> => {
    const out: Record<string, unknown> = {};
    for (let i = int(8); i > 0; i -= 1) {
      const key = random() < 0.9 ? pick(FIELDS) : text();
      // Own data properties even for "__proto__", as JSON.parse makes them.
      Object.defineProperty(out, key, { value: json(depth), enumerable: true, writable: true, configurable: true });
    }
    return out;
  };
  const view = (): unknown => {
    const roll = random();
    if (roll < 0.1) return json(3);
    const out: Record<string, unknown> = {};
    for (const member of VIEW_MEMBERS) {
      if (random() < 0.3) continue;
      const shape = random();
      out[member] = shape < 0.8 ? Array.from({ length: int(6) }, () => (random() < 0.85 ? fieldsObject(3) : json(2))) : json(2);
    }
    return out;
  };
  return { random, int, pick, text, number, json, fieldsObject, view };
}
