// Builders of served-view records in the form the knowledge layer writes them: every
// key in the order of its record, optional keys only when given. Tests state only the
// fields a case is about.

import { VIEW_MEMBERS } from "./random-json";

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type Obj = { [key: string]: Json };
type Partial = { [key: string]: Json | undefined };

function ordered(keys: readonly string[], defaults: Obj, given: Partial): Obj {
  const out: Obj = {};
  for (const key of keys) {
    const value = key in given ? given[key] : defaults[key];
    if (value !== undefined) out[key] = value;
  }
  for (const key of Object.keys(given)) {
    const value = given[key];
    if (!(key in out) && value !== undefined) out[key] = value;
  }
  return out;
}

export function correspondence(given: Partial = {}): Obj {
  return ordered(
    ["from", "to", "cc", "threads", "first_seen", "last_seen", "correspondent", "authored"],
    { from: 0, to: 0, cc: 0, threads: 0, first_seen: "", last_seen: "", correspondent: false, authored: false },
    given,
  );
}

export function identity(given: Partial & { slug: string }): Obj {
  return ordered(
    ["id", "slug", "label", "entity_kind", "contains", "cited_ref", "cited_quote", "cited_span", "refs", "handles", "aliases", "adopted_by", "user", "automated", "list", "correspondence"],
    {
      id: `d2:identity:${given.slug}`,
      label: "",
      entity_kind: "person",
      contains: [],
      cited_ref: "",
      cited_quote: "",
      cited_span: [],
      refs: [],
      handles: [],
      aliases: [],
      adopted_by: "",
      user: false,
      automated: false,
      list: false,
      correspondence: correspondence(),
    },
    given,
  );
}

export function claim(given: Partial & { id: string }): Obj {
  return ordered(
    ["id", "subject_slug", "subject_label", "holder", "predicate_kind", "attributes", "settledness", "value", "title", "object_slug", "cited_ref", "cited_quote", "cited_span", "attribution", "confidence", "correspondence", "terms", "project", "authored_by"],
    {
      subject_slug: "",
      subject_label: "",
      holder: "",
      predicate_kind: "attribute",
      attributes: {},
      settledness: "settled",
      value: "",
      object_slug: "",
      cited_ref: "",
      cited_quote: "",
      cited_span: [],
      attribution: "",
      confidence: null,
      terms: [],
      project: null,
    },
    given,
  );
}

export function recordFact(given: Partial): Obj {
  return ordered(["claim_ref", "asserted_at", "cited_ref", "value", "object_slug", "predicate_kind", "via"], { via: "" }, given);
}

export function record(given: Partial & { slug: string }): Obj {
  return ordered(
    ["id", "slug", "label", "subject_kind", "claims", "involves", "sources", "conflicts", "adopted_by", "truncated"],
    { id: `d2:record:${given.slug}`, label: "", subject_kind: [], claims: [], involves: [], sources: [], conflicts: [], adopted_by: "", truncated: false },
    given,
  );
}

export function subjectArticle(given: Partial & { slug: string }): Obj {
  return ordered(
    ["id", "slug", "label", "kinds", "realm_status", "elements", "uncovered"],
    { id: `d2:subject-article:${given.slug}`, label: "", kinds: [], realm_status: "", elements: [], uncovered: [] },
    given,
  );
}

export function element(kind: string, text: string, claimRefs: string[] = [], sentences?: Json[]): Obj {
  const out: Obj = { kind, text, claim_refs: claimRefs };
  if (sentences !== undefined) out.sentences = sentences;
  return out;
}

export function project(given: Partial & { slug: string }): Obj {
  return ordered(
    ["slug", "label", "aliases", "description", "source", "status", "claim_count", "linked_count", "cited_ref", "cited_quote"],
    { label: "", aliases: [], description: "", source: "owner", status: "tracked", claim_count: 0, linked_count: 0 },
    given,
  );
}

export function party(slug: string | undefined, label: string): Obj {
  return slug === undefined ? { label } : { slug, label };
}

export function commitment(given: Partial & { id: string }): Obj {
  return ordered(
    ["id", "committer", "to", "requester", "direction", "correspondence", "project", "title", "due_date", "due_date_set_by", "raw_temporal", "state", "proposal_kind", "set_by", "reason", "authored_by", "made_at", "citations", "hearsay", "refs"],
    { committer: party("ann", "Ann"), to: party("bo", "Bo"), title: "", state: "open", citations: [], hearsay: false, refs: [] },
    given,
  );
}

export function article(given: Partial & { slug: string }): Obj {
  return ordered(
    ["slug", "title", "tldr", "article", "facts", "tags", "prose_authored", "born_authored"],
    { title: "", tldr: "", article: "", facts: [], tags: [], prose_authored: true },
    given,
  );
}

export function prospect(given: Partial & { id: string }): Obj {
  return ordered(["id", "name", "org", "role", "status", "artifacts"], { name: "", org: "", role: "", status: "", artifacts: [] }, given);
}

export function mail(id: string, label: string, prospectRef = "d2:prospect:p"): Obj {
  return { id, prospect_ref: prospectRef, raw_content: "", label };
}

export function edge(given: Partial & { id: string; from_marker: string; to_marker: string }): Obj {
  return ordered(["id", "from_marker", "to_marker", "weight", "rationale"], { weight: 0.5, rationale: "" }, given);
}

export function identitySuggestion(given: Partial & { key: string }): Obj {
  return ordered(
    ["key", "slugs", "labels", "evidence", "rationale", "cited_ref", "cited_quote", "status"],
    { slugs: [], labels: [], evidence: "", rationale: "", cited_ref: "", cited_quote: "", status: "open" },
    given,
  );
}

export function projectSuggestion(given: Partial & { key: string }): Obj {
  return ordered(
    ["key", "project_slug", "label", "evidence", "rationale", "cited_ref", "cited_quote", "claim_count", "status", "offered_for", "confidence", "counts", "kind"],
    { project_slug: "", label: "", evidence: "read", rationale: "", cited_ref: "", cited_quote: "", claim_count: 0, status: "open" },
    given,
  );
}

export function verdict(given: Partial & { id: string }): Obj {
  return ordered(
    ["id", "claim_ref", "project_slug", "verdict", "rule", "basis", "rationale", "ai_trace_ref"],
    { claim_ref: "", project_slug: "", verdict: "declined", rule: "", basis: {}, rationale: "", ai_trace_ref: "" },
    given,
  );
}

export function notice(given: Partial): Obj {
  return ordered(["stage", "reason", "subject", "detail"], { stage: "", reason: "", subject: "", detail: "" }, given);
}

const DEFAULT_ASK_TYPES = ["my-organization", "known", "outside-organization", "personal", "institution", "automated", "group"];

/** A whole `kl_view` answer; members not given are empty. */
export function view(given: { [K in (typeof VIEW_MEMBERS)[number]]?: Json } = {}): any {
  const out: Obj = {};
  for (const member of VIEW_MEMBERS) {
    const value = given[member];
    out[member] = value !== undefined ? value : member === "articleCount" ? 0 : member === "askTypes" ? DEFAULT_ASK_TYPES : [];
  }
  return out;
}
