// The served view: the JSON object that `kl_view` answers, as the knowledge layer
// writes it. Members and keys are listed in the order the program writes them; a key
// marked optional is left out when the value is missing. The page never trusts these
// shapes blindly: every rule reads through the guards of `lib/user-facing`, so a view
// that breaks them reads as empty instead of throwing.

/** Any JSON value the layer passes through unchanged. */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

export interface SurfaceArticle {
  slug: string;
  title: string;
  tldr: string;
  /** The article's body. */
  article: string;
  facts: ArticleFact[];
  tags: string[];
  prose_authored: boolean;
  born_authored?: boolean;
}

/** One fact of an authored article, passed through as the projection holds it. */
export interface ArticleFact {
  text?: string;
  quote?: string;
  /** The quote's place in its source: a pair of numbers. */
  span?: JsonValue[];
  source_file?: string;
  authored?: boolean;
  actor?: string;
  [key: string]: JsonValue | undefined;
}

export interface SurfaceRealmDecision {
  unit_ref: string;
  unit_kind: string;
  realm: string;
  member: boolean;
  status: string;
}

export interface SurfaceMeeting {
  id: string;
  title: string;
  when: string;
  attendees: string[];
  notes: string;
}

export interface SurfaceNote {
  id: string;
  title: string;
  body: string;
  refs: string[];
}

export interface SurfaceProspect {
  id: string;
  name: string;
  org: string;
  role: string;
  status: string;
  artifacts: SurfaceArtifact[];
}

/** One mail. In the served view `raw_content` is always empty; the text comes from `kl_artifact`. */
export interface SurfaceArtifact {
  id: string;
  prospect_ref: string;
  raw_content: string;
  /** The mail's subject line. */
  label: string;
}

export interface SurfaceCorrespondence {
  from: number;
  to: number;
  cc: number;
  threads: number;
  first_seen: string;
  last_seen: string;
  /** True when the owner answered mail this identity is on. */
  correspondent: boolean;
  authored: boolean;
}

export interface SurfaceIdentity {
  id: string;
  slug: string;
  label: string;
  /** "person", "org" or another kind. */
  entity_kind: string;
  /** Keys of member identities. */
  contains: JsonValue[];
  cited_ref: string;
  cited_quote: string;
  cited_span: JsonValue[];
  refs: JsonValue[];
  /** Mail addresses. */
  handles: string[];
  aliases: string[];
  /** The surviving identity after a merge, else empty. */
  adopted_by: string;
  /** True for the owner's own identity. */
  user: boolean;
  automated: boolean;
  list: boolean;
  correspondence: SurfaceCorrespondence;
}

export interface SurfaceIdentitySuggestion {
  key: string;
  slugs: string[];
  labels: string[];
  evidence: string;
  rationale: string;
  cited_ref: string;
  cited_quote: string;
  /** "open", or empty while waiting; other values close the suggestion. */
  status: string;
}

export interface SurfaceClaimTerm {
  text: string;
  normalized: string;
  /** A text: "generic" when two projects claim the word. */
  weight: string;
}

export interface SurfaceClaimProjectEvidence {
  kind: string;
  cited_ref: string;
  cited_quote: string;
  rationale: string;
}

/** Why a claim sits on a project: its rule and the basis of that rule. */
export interface SurfaceClaimProject {
  slug: string;
  label: string;
  evidence: SurfaceClaimProjectEvidence;
  /** "read", "thread", "pair", "authored", "name-match", "term", "judge-…"; may carry "/…". */
  rule: string;
  /** May hold via_claim, matched, field, kind, confidence and term. */
  basis: JsonObject;
}

export interface AgentInfo {
  name: string;
  version: string;
}

export interface AuthoredBy {
  actor: string;
  agent?: AgentInfo;
}

export interface SurfaceClaim {
  id: string;
  subject_slug: string;
  subject_label: string;
  holder: string;
  /** "attribute", "commits-to", "due", "member-of", "represents", "works-on" and others. */
  predicate_kind: string;
  /** May hold `name`, the attribute's name. */
  attributes: JsonObject;
  settledness: string;
  value: string;
  title?: string;
  object_slug: string;
  cited_ref: string;
  cited_quote: string;
  cited_span: JsonValue[];
  /** Non-empty when the value is a standalone sentence attributed to a sender. */
  attribution: string;
  confidence: number | null;
  correspondence?: string;
  terms: SurfaceClaimTerm[];
  project: SurfaceClaimProject | null;
  authored_by?: AuthoredBy;
  /** Older rows only; the served form names it `attributes.name`. */
  attribute_name?: string;
}

export interface SurfaceTensionSide {
  cited_ref: string;
  summary: string;
}

export interface SurfaceTension {
  id: string;
  topic: string;
  status: string;
  sides: SurfaceTensionSide[];
  cited_ref: string;
  cited_quote: string;
}

/** One fact of a record, passed through as the projection holds it. */
export interface RecordClaim {
  claim_ref?: string;
  /** ISO date or date-time text. */
  asserted_at?: string;
  cited_ref?: string;
  value?: JsonValue;
  object_slug?: string;
  predicate_kind?: string;
  attribute_name?: string;
  attributes?: JsonObject;
  /** "" or "subject" when the fact is about the record's own subject. */
  via?: string;
  [key: string]: JsonValue | undefined;
}

export interface RecordInvolvement {
  slug?: string;
  /** Holds "claim" and/or "edge" or other ways. */
  via?: JsonValue[];
  [key: string]: JsonValue | undefined;
}

export interface SurfaceRecord {
  id: string;
  slug: string;
  label: string;
  subject_kind: string[];
  claims: RecordClaim[];
  involves: RecordInvolvement[];
  /** Ledger keys; mails begin with "d2:artifact:". */
  sources: string[];
  conflicts: string[];
  /** The slug of the subject this record was merged into, else empty. */
  adopted_by: string;
  truncated: boolean;
}

/** One element of a subject article's prose, passed through as the projection holds it. */
export interface SubjectArticleElement {
  /** "heading", "paragraph" or "bullet". */
  kind?: string;
  text?: string;
  claim_refs?: JsonValue[];
  sentences?: { text?: string; claim_refs?: JsonValue[] }[];
  [key: string]: JsonValue | undefined;
}

export interface SurfaceSubjectArticle {
  id: string;
  slug: string;
  label: string;
  kinds: string[];
  realm_status: string;
  elements: SubjectArticleElement[];
  /** Ids of claims about the subject that the prose does not cite. */
  uncovered: string[];
}

export interface SurfaceEdge {
  id: string;
  /** Identity keys. */
  from_marker: string;
  to_marker: string;
  /** 0 to 1. */
  weight: number | null;
  rationale: string;
}

export interface SurfaceNotice {
  /** Such as "recognition". */
  stage: string;
  reason: string;
  /** Such as "network:owner", "identity:<slug>", "merge:<a>:<b>", "batch-<id>" or a row key. */
  subject: string;
  detail: string;
}

export interface CommitmentParty {
  /** Absent when the party has no page of its own. */
  slug?: string;
  label: string;
}

export interface CommitmentCitation {
  ref: string;
  quote: string;
}

export type CommitmentState = "proposed" | "open" | "declined" | "done";
export type ProposalKind = "ask" | "conditional" | "offer";
export type CommitmentDirection = "mine" | "theirs" | "other";

/** A commitment as `commitment_to_json` writes it. */
export interface Commitment {
  id: string;
  committer: CommitmentParty;
  to: CommitmentParty;
  requester?: CommitmentParty;
  direction?: CommitmentDirection | string;
  /** The asker's correspondence type key. */
  correspondence?: string;
  project?: { slug: string; label: string };
  title?: string;
  /** Older rows carry the title here. */
  what?: string;
  /** "YYYY-MM-DD". */
  due_date?: string;
  due_date_set_by?: string;
  raw_temporal?: string;
  state: CommitmentState | string;
  proposal_kind?: ProposalKind | string;
  set_by?: "owner" | "claim" | string;
  reason?: string;
  authored_by?: AuthoredBy;
  /** ISO time. */
  made_at?: string;
  citations: CommitmentCitation[];
  /** True when someone other than the two parties reported the commitment. */
  hearsay: boolean;
  /** Ids of the claims it rests on. */
  refs: string[];
}

export interface ProjectAlias {
  text: string;
  /** "name" or "term". */
  kind: string;
  /** "owner", "read", "judge" or "merge". */
  source: string;
  confidence: number | null;
  cited_ref?: string;
  cited_quote?: string;
}

export interface SurfaceProject {
  slug: string;
  label: string;
  aliases: ProjectAlias[];
  description: string;
  source: string;
  /** "tracked" for a tracked project, "proposed" and others. */
  status: string;
  claim_count: number;
  linked_count: number;
  cited_ref?: string;
  cited_quote?: string;
}

export interface SurfaceProjectSuggestion {
  key: string;
  project_slug: string;
  label: string;
  evidence: string;
  rationale: string;
  cited_ref: string;
  cited_quote: string;
  claim_count: JsonValue;
  /** "open" while waiting. */
  status: string;
  offered_for?: string;
  /** 0 to 1. */
  confidence?: JsonValue;
  /** {inside, outside}: threads of the project and elsewhere. */
  counts?: JsonValue;
  kind?: string;
}

export interface SurfaceClaimProjectVerdict {
  id: string;
  claim_ref: string;
  project_slug: string;
  /** "declined" among others. */
  verdict: string;
  rule: string;
  basis: JsonObject;
  rationale: string;
  ai_trace_ref: string;
}

export interface SurfaceProjectBackfillRun {
  id: string;
  project_slug: string;
  trigger: string;
  started_at: string;
  ended_at: string;
  tiers: JsonValue[];
  error?: string;
}

export interface OpenConflict {
  conflict_ref: string;
  /** The slug of the article whose authored claim is contradicted. */
  neighbor_article: string;
  authored_claim: string;
  authored_claim_key: string;
  contradicting_quote: string;
  routed_to: string;
  holders: string[];
  status: "open" | "pending-correction" | string;
}

/**
 * The `kl_view` answer: the served projection's twenty members, then `conflicts`, which
 * the command adds beside it.
 */
export interface ServedView {
  articles: SurfaceArticle[];
  realm: SurfaceRealmDecision[];
  meetings: SurfaceMeeting[];
  notes: SurfaceNote[];
  prospects: SurfaceProspect[];
  identities: SurfaceIdentity[];
  identitySuggestions: SurfaceIdentitySuggestion[];
  claims: SurfaceClaim[];
  tensions: SurfaceTension[];
  records: SurfaceRecord[];
  subjectArticles: SurfaceSubjectArticle[];
  edges: SurfaceEdge[];
  notices: SurfaceNotice[];
  commitments: Commitment[];
  projects: SurfaceProject[];
  projectSuggestions: SurfaceProjectSuggestion[];
  verdicts: SurfaceClaimProjectVerdict[];
  backfillRuns: SurfaceProjectBackfillRun[];
  /** The correspondence types whose asks the owner wants shown. */
  askTypes: string[];
  articleCount: number;
  conflicts: OpenConflict[];
}

/**
 * What the rules accept as a view: the served view, nothing yet (the layer has not
 * answered), or anything else that arrived in its place.
 */
export type ViewInput = ServedView | null | undefined;

/** The ten correspondence types an asker can have, in the order the owner's settings list them. */
export const CORRESPONDENCE_TYPES = [
  "my-organization",
  "known",
  "outside-organization",
  "personal",
  "institution",
  "automated",
  "group",
  "recruiting",
  "solicitation",
  "spam",
] as const;

export type CorrespondenceType = (typeof CORRESPONDENCE_TYPES)[number];

/** The asks shown while the owner has not chosen: recruiting, solicitation and spam stay off. */
export const KL_ASK_TYPES_DEFAULT: readonly CorrespondenceType[] = CORRESPONDENCE_TYPES.slice(0, 7);
