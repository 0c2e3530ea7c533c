// The shell store: the page's one shared copy of what the knowledge layer serves, and
// the one path by which screens send the owner's acts. Reads never throw for a layer
// failure (the previous state stays), acts answer an `ActResult`, and every failure
// shown to the user is reported once to the program's telemetry.

import { defineStore } from "pinia";
import { markRaw, type Raw } from "vue";
import { benchMark } from "../bench/bench-hooks";
import type { ServedView } from "../kl/types";
import { ownerIdentity, type ActResult } from "../lib/selectors";
import { isoNow } from "../platform/clock";
import { KlError } from "../platform/errors";
import { kl } from "../platform/kl";
import { platform } from "../platform/platform";
import type { KlActAnswer, KlArtifact, KlCatalogue, KlHealth, KlStats, SourceState } from "../platform/records";
import { readAiConfig, type AiConfig } from "../ai/connection";
import { onboardingRecords } from "../onboarding/records";
import { readOwnerIdentity } from "../onboarding/runbook";
import { cachedClaims } from "../session/claims";
import { currentContext } from "../session/context";

export type { ActResult };

export const APPEND_RELOAD_DELAY_MS = 400;
export const APPEND_RELOAD_LIMIT_MS = 2000;
export const REWRITE_POLL_MS = 1000;
export const REWRITE_MIN_MS = 3000;
export const REWRITE_LIMIT_MS = 60000;

export const PROFILE_CLAIMS_KEY = ["profile", "claims"] as const;

export interface Identity {
  name: string;
  role: string;
  org: string;
  email: string;
}

export interface ProfileClaim {
  kind: "attribute" | "member-of";
  name?: string;
  value: string;
}

export type ProfileOutcome = "no-handle" | "unchanged" | "sent" | "deferred";

export interface ConflictInput {
  conflictRef?: string;
  value?: string;
}

export interface ConflictOutcome {
  status: "ok" | "pending-correction" | "error";
  error: string;
}

export interface MergeRequest {
  kind: "identity" | "project";
  keep: string;
  folds: readonly string[];
}

export interface MergeOutcome {
  merged: string[];
  failed?: { slug: string; error: string };
}

/** The failure `ActResult` of a knowledge-layer error. */
export function failureResult(error: KlError): ActResult {
  const text =
    error.kind === "starting" ? "The knowledge layer is starting…" : error.kind === "unreachable" ? "Couldn’t reach the knowledge layer." : error.message;
  return { ok: false, error: text, failure: error.kind, outputs: {} };
}

function mailErrorText(error: unknown): string {
  if (!(error instanceof KlError)) return "The knowledge layer is not answering. Try again.";
  switch (error.kind) {
    case "starting":
      return "The knowledge layer is starting. Try again in a moment.";
    case "did-not-open":
      return error.message;
    case "unknown-artifact":
      return "That mail is not on the ledger.";
    default:
      return "The knowledge layer is not answering. Try again.";
  }
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

async function sha256Hex(input: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(input));
  return [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Page-wide guards that are not state: one mail request per id, one profile reconcile at a time.
const mailLoads = new Map<string, Promise<KlArtifact | null>>();
let profileChain: Promise<unknown> = Promise.resolve();

export const useShellStore = defineStore("shell", {
  state: () => ({
    // Raw: the view is replaced whole on every reload, so deep reactivity over a
    // multi-megabyte view would only cost time.
    klView: null as Raw<ServedView> | null,
    klActions: null as KlCatalogue | null,
    aiStatus: null as AiConfig | null,
    identity: null as Identity | null,
    klStarting: false,
    klFailure: null as string | null,
    source: null as SourceState | null,
    pushConnected: null as boolean | null,
    klHealth: null as KlHealth | null,
    klStats: null as KlStats | null,
    rewriting: false,
    mails: new Map<string, KlArtifact>(),
    mailErrors: new Map<string, string>(),
    briefingShown: null as unknown,
    briefingSeen: null as unknown,
  }),
  actions: {
    showBriefing(value: unknown) {
      this.briefingShown = value;
      if (this.briefingSeen === null) this.briefingSeen = value;
    },
    dismissBriefingNew() {
      this.briefingSeen = this.briefingShown;
    },
    setSource(source: SourceState | null) {
      this.source = source;
    },
    setPushConnected(connected: boolean) {
      this.pushConnected = connected;
    },

    async hydrateKl(): Promise<void> {
      try {
        const view = await kl.view();
        benchMark("kl-view-resolved");
        this.klView = markRaw(view);
        this.klStarting = false;
        this.klFailure = null;
        void this.reconcileProfile();
      } catch (error) {
        if (!(error instanceof KlError)) return;
        if (error.kind === "starting") this.klStarting = true;
        else if (error.kind === "did-not-open") {
          if (error.message !== this.klFailure) kl.reportErrorShown("did-not-open");
          this.klFailure = error.message;
          this.klStarting = false;
        } else return;
      }
      if (this.klActions === null) {
        try {
          this.klActions = await kl.actions();
        } catch {
          // The catalogue stays unloaded; the next view load asks again.
        }
      }
    },

    async hydrateHealth(): Promise<boolean> {
      try {
        this.klHealth = await kl.health();
        return true;
      } catch {
        return false;
      }
    },

    async hydrateStatus(): Promise<void> {
      const [health, stats] = await Promise.allSettled([kl.health(), kl.stats()]);
      if (health.status === "fulfilled") this.klHealth = health.value;
      if (stats.status === "fulfilled") this.klStats = stats.value;
    },

    async hydrateAiStatus(): Promise<void> {
      try {
        this.aiStatus = await readAiConfig();
      } catch {
        // The previous status stays.
      }
    },

    async hydrateIdentity(): Promise<void> {
      const owner = currentContext()?.kind === "sim" ? currentContext()?.owner : undefined;
      if (owner !== undefined && owner !== null) {
        this.identity = { name: text(owner.name), role: "", org: "", email: text(owner.address) };
        return;
      }
      try {
        const read = await readOwnerIdentity();
        this.identity = { name: text(read.user_name), role: text(read.user_role), org: text(read.org), email: text(read.email) };
      } catch {
        this.identity = { name: "", role: "", org: "", email: "" };
      }
    },

    loadMail(id: string): Promise<KlArtifact | null> {
      const opened = this.mails.get(id);
      if (opened !== undefined) return Promise.resolve(opened);
      const running = mailLoads.get(id);
      if (running !== undefined) return running;
      const loading = (async () => {
        try {
          const mail = await kl.artifact(id);
          this.mails.set(id, mail);
          this.mailErrors.delete(id);
          return mail;
        } catch (error) {
          this.mailErrors.set(id, mailErrorText(error));
          kl.reportErrorShown(error instanceof KlError ? error.kind : "unreachable");
          return null;
        } finally {
          mailLoads.delete(id);
        }
      })();
      mailLoads.set(id, loading);
      return loading;
    },

    /** One act through the client; `reload` reloads the view after a success. */
    async runAct(send: () => Promise<KlActAnswer>, reload = false, report = true): Promise<ActResult> {
      let answer: KlActAnswer;
      try {
        answer = await send();
      } catch (error) {
        if (!(error instanceof KlError)) throw error;
        if (report) kl.reportErrorShown(error.kind);
        return failureResult(error);
      }
      if (reload) await this.hydrateKl();
      const outputs = typeof answer?.outputs === "object" && answer.outputs !== null ? answer.outputs : {};
      return { ok: true, error: "", outputs };
    },

    act(payload: Parameters<typeof kl.act>[0]) {
      return this.runAct(() => kl.act(payload));
    },
    acceptCommitment(...args: Parameters<typeof kl.acceptCommitment>) {
      return this.runAct(() => kl.acceptCommitment(...args));
    },
    declineCommitment(...args: Parameters<typeof kl.declineCommitment>) {
      return this.runAct(() => kl.declineCommitment(...args));
    },
    setAskTypes(...args: Parameters<typeof kl.setAskTypes>) {
      return this.runAct(() => kl.setAskTypes(...args), true);
    },
    closeCommitment(...args: Parameters<typeof kl.closeCommitment>) {
      return this.runAct(() => kl.closeCommitment(...args));
    },
    setCommitmentDueDate(...args: Parameters<typeof kl.setCommitmentDueDate>) {
      return this.runAct(() => kl.setCommitmentDueDate(...args));
    },
    acceptIdentitySuggestion(...args: Parameters<typeof kl.acceptIdentitySuggestion>) {
      return this.runAct(() => kl.acceptIdentitySuggestion(...args));
    },
    dismissIdentitySuggestion(...args: Parameters<typeof kl.dismissIdentitySuggestion>) {
      return this.runAct(() => kl.dismissIdentitySuggestion(...args));
    },
    trackProject(...args: Parameters<typeof kl.trackProject>) {
      return this.runAct(() => kl.trackProject(...args));
    },
    updateProject(...args: Parameters<typeof kl.updateProject>) {
      return this.runAct(() => kl.updateProject(...args));
    },
    untrackProject(...args: Parameters<typeof kl.untrackProject>) {
      return this.runAct(() => kl.untrackProject(...args));
    },
    linkClaim(...args: Parameters<typeof kl.linkClaim>) {
      return this.runAct(() => kl.linkClaim(...args), true);
    },
    unlinkClaim(...args: Parameters<typeof kl.unlinkClaim>) {
      return this.runAct(() => kl.unlinkClaim(...args), true);
    },
    async acceptProjectSuggestion(...args: Parameters<typeof kl.acceptProjectSuggestion>) {
      const result = await this.runAct(() => kl.acceptProjectSuggestion(...args), true);
      if (result.ok && args[1]?.into !== undefined) void this.watchRewrite();
      return result;
    },
    dismissProjectSuggestion(...args: Parameters<typeof kl.dismissProjectSuggestion>) {
      return this.runAct(() => kl.dismissProjectSuggestion(...args), true);
    },
    joinNetwork(...args: Parameters<typeof kl.joinNetwork>) {
      return this.runAct(() => kl.joinNetwork(...args), true);
    },
    leaveNetwork(...args: Parameters<typeof kl.leaveNetwork>) {
      return this.runAct(() => kl.leaveNetwork(...args), true);
    },
    mergeProject(...args: Parameters<typeof kl.mergeProject>) {
      return this.runAct(() => kl.mergeProject(...args));
    },
    mergeIdentity(...args: Parameters<typeof kl.mergeIdentity>) {
      return this.runAct(() => kl.mergeIdentity(...args));
    },
    authorSubjectClaim(...args: Parameters<typeof kl.authorSubjectClaim>) {
      return this.runAct(() => kl.authorSubjectClaim(...args), false, false);
    },

    mergeRationale(): string {
      const name = text(this.identity?.name).trim() || text(cachedClaims()?.name).trim();
      return name === "" ? "Merged in the Knowledge Base." : `Merged by ${name} in the Knowledge Base.`;
    },

    async mergeItems(request: MergeRequest): Promise<MergeOutcome> {
      const merged: string[] = [];
      let failed: MergeOutcome["failed"];
      const rationale = request.kind === "identity" ? this.mergeRationale() : "";
      for (const fold of request.folds) {
        const result =
          request.kind === "project"
            ? await this.mergeProject(request.keep, fold)
            : await this.mergeIdentity({ synonym_slug: fold, master_slug: request.keep, rationale });
        if (!result.ok) {
          failed = { slug: fold, error: result.error || "The knowledge layer would not merge this item." };
          break;
        }
        merged.push(fold);
      }
      if (merged.length > 0) {
        await this.hydrateKl();
        void this.watchRewrite();
      }
      return failed === undefined ? { merged } : { merged, failed };
    },

    async watchRewrite(): Promise<void> {
      if (this.rewriting) return;
      this.rewriting = true;
      const started = Date.now();
      let sawWork = false;
      try {
        while (Date.now() - started < REWRITE_LIMIT_MS) {
          const health = await kl.health();
          this.klHealth = health;
          const idle = health?.followUp?.phase === "idle";
          if (idle && (sawWork || Date.now() - started >= REWRITE_MIN_MS)) break;
          if (!idle) sawWork = true;
          await sleep(REWRITE_POLL_MS);
        }
      } catch {
        // A failed health read ends the watch; the view is reloaded all the same.
      }
      this.rewriting = false;
      await this.hydrateKl();
    },

    async runAgent(withholdGrant: boolean): Promise<unknown> {
      try {
        const answer = await kl.agent({ grant: !withholdGrant });
        await this.hydrateKl();
        return answer;
      } catch (error) {
        if (error instanceof KlError) return failureResult(error);
        throw error;
      }
    },

    async runRefine(): Promise<unknown> {
      try {
        const answer = await kl.refine();
        await this.hydrateKl();
        return answer;
      } catch (error) {
        if (error instanceof KlError) return failureResult(error);
        throw error;
      }
    },

    async resolveConflict(disposition: "uphold" | "supersede" | "complete" | string, conflict: ConflictInput): Promise<ConflictOutcome> {
      const ref = conflict.conflictRef;
      if (ref === undefined || ref === "") return { status: "error", error: "Missing conflict reference." };
      const corrected = () => this.act({ act: "mark-conflict-corrected", conflict_ref: ref });
      if (disposition === "uphold") {
        const result = await this.act({ act: "resolve-conflict", conflict_ref: ref, disposition: "uphold-claim" });
        if (!result.ok) return { status: "error", error: result.error || "Couldn’t uphold the claim." };
      } else if (disposition === "supersede") {
        const value = text(conflict.value).trim();
        if (value === "") return { status: "error", error: "Enter the corrected claim first." };
        const result = await this.act({ act: "resolve-conflict", conflict_ref: ref, disposition: "supersede-claim", value });
        if (!result.ok) return { status: "error", error: result.error || "Couldn’t supersede the claim." };
        if (!(await corrected()).ok) {
          await this.hydrateKl();
          return { status: "pending-correction", error: "" };
        }
      } else if (disposition === "complete") {
        const result = await corrected();
        if (!result.ok) return { status: "error", error: result.error || "Couldn’t complete the correction — retry." };
      }
      await this.hydrateKl();
      return { status: "ok", error: "" };
    },

    /** Chained: each reconcile starts after the previous one settled, whatever its outcome. */
    reconcileProfile(): Promise<ProfileOutcome> {
      const next = profileChain.then(
        () => this.reconcileProfileOnce(),
        () => this.reconcileProfileOnce(),
      );
      profileChain = next.catch(() => {});
      return next;
    },

    async reconcileProfileOnce(): Promise<ProfileOutcome> {
      try {
        const handle = text(this.source?.account).trim() || ownerIdentity(this.identity, cachedClaims()).email;
        if (handle === "") return "no-handle";
        const data = await onboardingRecords.getStepData<Record<string, unknown>>("identity");
        const fields = typeof data === "object" && data !== null ? data : {};
        const name = text(fields["user_name"]).trim();
        const role = text(fields["user_role"]).trim();
        const org = text(fields["user_org"]).trim();
        const owns = Array.isArray(fields["owns_and_decides"]) ? fields["owns_and_decides"].filter((entry): entry is string => typeof entry === "string") : [];
        const claims: ProfileClaim[] = [];
        if (role !== "") claims.push({ kind: "attribute", name: "title", value: role });
        if (org !== "") claims.push({ kind: "member-of", value: org });
        for (const entry of owns) {
          for (const line of entry.split("\n")) {
            const value = line.trim();
            if (value !== "") claims.push({ kind: "attribute", name: "owns-and-decides", value });
          }
        }
        if (claims.length === 0) return "unchanged";
        const sortKey = (claim: ProfileClaim) => [claim.kind, claim.name ?? "", claim.value].join("|");
        const sorted = [...claims].sort((a, b) => sortKey(a).localeCompare(sortKey(b)));
        const basis = await sha256Hex(JSON.stringify({ handle: handle.trim().toLowerCase(), subject_label: name, claims: sorted }));
        const stored = await platform.store.get<Record<string, unknown>>(PROFILE_CLAIMS_KEY);
        if (stored?.["basis"] === basis) return "unchanged";
        let subject = text(stored?.["subject"]);
        for (const claim of claims) {
          const fieldsOut: Parameters<typeof kl.authorSubjectClaim>[0] = { handle, subject_label: name, kind: claim.kind, value: claim.value };
          if (claim.name !== undefined) fieldsOut.name = claim.name;
          const result = await this.authorSubjectClaim(fieldsOut);
          if (!result.ok) {
            if (result.failure !== "starting") console.warn(`profile claims: deferred (${result.error})`);
            return "deferred";
          }
          const landed = result.outputs["subject"];
          if (typeof landed === "string" && landed !== "") subject = landed;
        }
        await platform.store.set(PROFILE_CLAIMS_KEY, { basis, subject, sent_at: isoNow() });
        return "sent";
      } catch {
        return "deferred";
      }
    },

    subscribeToAppends(): () => void {
      let first: number | null = null;
      let timer: ReturnType<typeof setTimeout> | undefined;
      const onEvent = () => {
        const now = Date.now();
        if (first === null) first = now;
        clearTimeout(timer);
        const delay = Math.max(0, Math.min(APPEND_RELOAD_DELAY_MS, first + APPEND_RELOAD_LIMIT_MS - now));
        timer = setTimeout(() => {
          first = null;
          timer = undefined;
          void this.hydrateKl();
        }, delay);
      };
      let stopAppend: () => void;
      let stopResync: () => void;
      try {
        stopAppend = platform.runtime.onAppend(onEvent);
      } catch {
        return () => {};
      }
      try {
        stopResync = platform.runtime.onResync(onEvent);
      } catch {
        stopAppend();
        return () => {};
      }
      return () => {
        clearTimeout(timer);
        stopAppend();
        stopResync();
      };
    },
  },
});
