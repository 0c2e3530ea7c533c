// The knowledge-layer client: views, acts and artifacts of the signed-in account's
// knowledge layer. Every rejection is a KlError. The act builders send only what the
// program's act reader accepts: texts as texts, lists as lists, and an optional field
// that is not given is left out (never sent as "" or null in its place).

import type { ServedView } from "../kl/types";
import { KlError, toKlError } from "./errors";
import type { KlActAnswer, KlAgentReport, KlArtifact, KlCatalogue, KlHealth, KlRefineReport, KlStats } from "./records";
import type { BridgeCommand } from "./commands";
import { hasShell, invokeCommand } from "./shell";

/** One act in the wire format: the act's name under "act" beside its fields. */
export interface KlAct {
  act: string;
  [field: string]: unknown;
}

export interface MergeIdentityFields {
  synonym_slug: string;
  master_slug?: string;
  rationale: string;
}

export interface AuthorSubjectClaimFields {
  handle?: string;
  subject?: string;
  subject_label?: string;
  kind: string;
  name?: string;
  value: string;
  object?: string;
}

export interface TrackProjectFields {
  label: string;
  description?: string;
  aliases?: string[];
}

export interface UpdateProjectFields {
  slug: string;
  label?: string;
  description?: string;
  aliases?: string[];
  excluded_terms?: string[];
}

/** The act with every member that is undefined left out. */
function actOf(act: string, fields: object = {}): KlAct {
  const out: KlAct = { act };
  for (const [name, value] of Object.entries(fields)) if (value !== undefined) out[name] = value;
  return out;
}

async function call<T>(name: BridgeCommand, args?: Record<string, unknown>): Promise<T> {
  if (!hasShell) throw new KlError("unreachable", "the knowledge layer runs inside the desktop app");
  try {
    return await invokeCommand<T>(name, args);
  } catch (error) {
    throw toKlError(error);
  }
}

function makeKl() {
  const act = (one: KlAct) => call<KlActAnswer>("kl_act", { act: one });
  return {
    view: () => call<ServedView>("kl_view"),
    actions: () => call<KlCatalogue>("kl_actions"),
    stats: () => call<KlStats>("kl_stats"),
    health: () => call<KlHealth>("kl_health"),
    artifact: (id: string) => call<KlArtifact>("kl_artifact", { id }),
    refine: () => call<KlRefineReport>("kl_refine"),
    agent: (options: { grant?: boolean } = {}) => call<KlAgentReport>("kl_run_agent", { grant: options.grant ?? true }),
    act,

    acceptCommitment: (groupId: string) => act(actOf("accept-commitment", { group_id: groupId })),
    declineCommitment: (groupId: string, reason?: string) => act(actOf("decline-commitment", { group_id: groupId, reason })),
    setAskTypes: (types: readonly string[]) => act(actOf("set-ask-types", { types: [...types] })),
    closeCommitment: (groupId: string) => act(actOf("close-commitment", { group_id: groupId })),
    /** A null due date clears it. */
    setCommitmentDueDate: (groupId: string, dueDate: string | null) => act(actOf("set-commitment-due-date", { group_id: groupId, due_date: dueDate })),
    acceptIdentitySuggestion: (key: string, rationale?: string) => act(actOf("accept-identity-suggestion", { key, rationale })),
    dismissIdentitySuggestion: (key: string, rationale?: string) => act(actOf("dismiss-identity-suggestion", { key, rationale })),
    mergeIdentity: (fields: MergeIdentityFields) => act(actOf("merge-identity", fields)),
    authorSubjectClaim: (fields: AuthorSubjectClaimFields) => act(actOf("author-subject-claim", fields)),
    trackProject: (fields: TrackProjectFields) => act(actOf("track-project", fields)),
    updateProject: (fields: UpdateProjectFields) => act(actOf("update-project", fields)),
    untrackProject: (slug: string) => act(actOf("untrack-project", { slug })),
    linkClaim: (claim: string, project: string) => act(actOf("link-claim", { claim, project })),
    unlinkClaim: (claim: string, project: string) => act(actOf("unlink-claim", { claim, project })),
    acceptProjectSuggestion: (key: string, options: { label?: string; into?: string } = {}) =>
      act(actOf("accept-project-suggestion", { key, label: options.label, into: options.into })),
    mergeProject: (keep: string, fold: string) => act(actOf("merge-project", { keep, fold })),
    dismissProjectSuggestion: (key: string) => act(actOf("dismiss-project-suggestion", { key })),
    joinNetwork: (slug: string, rationale?: string) => act(actOf("join-network", { slug, rationale })),
    leaveNetwork: (slug: string, rationale?: string) => act(actOf("leave-network", { slug, rationale })),

    /** Tells the program's telemetry that an error of this kind was shown; the outcome is ignored. */
    reportErrorShown: (kind: string): void => {
      if (!hasShell) return;
      invokeCommand("telemetry_error_shown", { code: `kl.${kind}` }).catch(() => {});
    },
  };
}

export type KlClient = ReturnType<typeof makeKl>;

export const kl: KlClient = makeKl();
