// The records the program's commands answer and its events carry, as the page reads
// them. Members the program leaves out when they do not apply are optional, never null.

export interface Account {
  id: string;
  email: string;
}

/** One ledger row appended, as "kl-append" announces it. */
export interface AppendNotice {
  seq: number;
  schema: string;
  key: string;
}

export interface KlHealthFailure {
  phase: string;
  message: string;
  at: string;
}

export interface KlHealthBackfill {
  project_slug: string;
  tier: string;
  done: number;
  total: number;
}

export interface KlHealth {
  contract: string;
  mode: string;
  articleCount: number;
  followUp: {
    phase: string;
    pendingIdentity: number;
    queued: number;
    /** Present only while the follow-up phase has failed. */
    failure?: KlHealthFailure;
    /** Present only while a backfill runs. */
    backfill?: KlHealthBackfill;
  };
}

export interface KlStats {
  records: number;
  byType: Record<string, number>;
  identities: number;
}

export interface KlCatalogueOperation {
  name: string;
  intent: string;
  inputs: string[];
  outputs: string[];
}

export interface KlCatalogue {
  capability: string;
  operations: KlCatalogueOperation[];
}

export interface KlArtifact {
  id: string;
  prospect_ref: string;
  raw_content: string;
  label: string;
}

export interface KlRefineReport {
  coverage: Record<string, number>;
  conflicts: number;
  reprojected: string[];
}

export interface KlAgentReport {
  resolved: number;
  abstained: number;
  errors: { conflict_ref: string; error: string }[];
  agent: string;
}

export interface KlActAnswer {
  intent_id: string;
  outputs: Record<string, unknown>;
}

export type RunReason = "first-build" | "push" | "focus" | "retry" | "schedule";
export type CredentialState = "ok" | "missing" | "expired" | "permission-missing";

export interface RunCounts {
  listed: number;
  read: number;
  accepted: number;
  duplicates: number;
  left: number;
  skipped: number;
  aiRead: number;
  aiToRead: number;
  retries: number;
}

/** One sync run of a mail source. */
export interface RunFact {
  runId: string;
  reason: RunReason;
  startedAt: string;
  endedAt?: string;
  stage: string;
  stageSince?: string;
  progressAt?: string;
  outcome?: "ok" | "failed" | "cancelled";
  error?: string;
  counts: RunCounts;
  head?: number;
  phase?: string;
  failure?: string;
  failurePhase?: string;
  queued?: boolean;
  projectsRejected?: number;
  envelopeRejected?: unknown;
  retry?: { attempt: number; nextAt: string };
  rate?: { readPerMin: number; aiReadPerMin: number };
  result?: Record<string, unknown>;
}

/** One mail source of the signed-in account. */
export interface SourceState {
  id: string;
  kind: string;
  account: string;
  userName: string;
  cursor: unknown;
  lookbackDays: number;
  credential: { state: CredentialState };
  watch?: { expiresAt: string };
  mailbox?: { account: string; messagesTotal: number; threadsTotal: number };
  current: RunFact | null;
  last: RunFact | null;
  runs: RunFact[];
}

export interface SourcesAnswer {
  sources: SourceState[];
}

export interface AgentClient {
  name: string;
  version: string;
  last_call: string;
  calls_today: number;
}

export interface AgentStatus {
  enabled: boolean;
  running: boolean;
  signed_in: boolean;
  exe_path: string;
  socket_path: string;
  clients: AgentClient[];
}

export type UpdaterStep =
  | { kind: "waiting-for-run" | "waiting-for-network" | "failed-check" | "restarting" }
  | { kind: "downloading"; percent: number }
  | { kind: "install-failed"; reason: string };

export type UpdaterState =
  | { state: "idle" }
  | { state: "downloading"; version: string; percent: number }
  | { state: "ready"; version: string }
  | { state: "required"; minVersion: string; step: UpdaterStep }
  | { state: "failed"; reason: string }
  | { state: "needs-you"; version: string; reason: string };

export type SyncTrigger = { kind: "connected" } | { kind: "disconnected" };
