// The onboarding records in the signed-in account's key-value table: step progress,
// each step's data, the revealed mark, the run-book text and the briefing schedule.
// The program reads some of the same keys (it marks the build done, sets the pending
// reveal and reads the briefing schedule), so every value here keeps one format.

import { isNormalSchedule, normaliseSchedule, type BriefingSchedule } from "../lib/briefing-schedule";
import { platform } from "../platform/platform";

export const STEP_KEYS = ["welcome", "register", "identity", "projects", "ai", "sources", "build"] as const;
export type StepKey = (typeof STEP_KEYS)[number];
export type StepStatus = "done" | "pending";
export type ProgressMap = Record<StepKey, StepStatus>;

export interface OnboardingState {
  revealed: boolean;
  currentStep: StepKey | "ready";
  steps: ProgressMap;
}

export const BRIEFING_SCHEDULE_KEY = ["briefing", "schedule"] as const;
export const RUNBOOK_KEY = ["tenant", "runbook"] as const;
export const REVEALED_KEY = ["onboarding", "revealed"] as const;
export const PENDING_REVEAL_KEY = ["onboarding", "pendingReveal"] as const;

export function isStepKey(step: unknown): step is StepKey {
  return (STEP_KEYS as readonly unknown[]).includes(step);
}

function checkStep(step: string): StepKey {
  if (!isStepKey(step)) throw new Error(`unknown onboarding step: ${step}`);
  return step;
}

/** The first step in table order that is not done, or "ready". */
export function firstOpenStep(steps: Partial<Record<string, StepStatus>>): StepKey | "ready" {
  return STEP_KEYS.find((key) => steps[key] !== "done") ?? "ready";
}

export const onboardingRecords = {
  async readProgress(): Promise<ProgressMap> {
    const values = await Promise.all(STEP_KEYS.map((key) => platform.store.get(["onboarding", "progress", key])));
    const steps = {} as ProgressMap;
    STEP_KEYS.forEach((key, index) => {
      steps[key] = values[index] === "done" ? "done" : "pending";
    });
    return steps;
  },

  async getState(): Promise<OnboardingState> {
    const [steps, revealed] = await Promise.all([onboardingRecords.readProgress(), onboardingRecords.isRevealed()]);
    return { revealed, currentStep: firstOpenStep(steps), steps };
  },

  async markStepComplete(step: string): Promise<void> {
    await platform.store.set(["onboarding", "progress", checkStep(step)], "done");
  },

  async setStepData(step: string, data: unknown): Promise<void> {
    await platform.store.set(["onboarding", "step", checkStep(step)], data);
  },

  async getStepData<T = unknown>(step: string): Promise<T | null> {
    return platform.store.get<T>(["onboarding", "step", checkStep(step)]);
  },

  async setTenantRunbook(text: string): Promise<void> {
    await platform.store.set(RUNBOOK_KEY, text);
  },

  async getBriefingSchedule(): Promise<BriefingSchedule> {
    return normaliseSchedule(await platform.store.get(BRIEFING_SCHEDULE_KEY));
  },

  async hasBriefingSchedule(): Promise<boolean> {
    return isNormalSchedule(await platform.store.get(BRIEFING_SCHEDULE_KEY));
  },

  async setBriefingSchedule(schedule: unknown): Promise<void> {
    if (!isNormalSchedule(schedule)) throw new Error("invalid briefing schedule");
    await platform.store.set(BRIEFING_SCHEDULE_KEY, normaliseSchedule(schedule));
  },

  async markRevealed(): Promise<void> {
    await platform.store.set(REVEALED_KEY, true);
  },

  async isRevealed(): Promise<boolean> {
    return (await platform.store.get(REVEALED_KEY)) === true;
  },

  async reveal(): Promise<{ ok: true } | { ok: false; reason: "ai_not_configured" }> {
    const ai = await platform.store.get(["onboarding", "progress", "ai"]);
    if (ai !== "done") return { ok: false, reason: "ai_not_configured" };
    await onboardingRecords.markRevealed();
    return { ok: true };
  },
};

export class RevealBlockedError extends Error {
  override readonly name = "RevealBlockedError";
  readonly redirectTo = "/setup/ai";
  constructor() {
    super("onboarding reveal blocked: AI service not configured");
  }
}

export async function completeStep(step: string, data?: unknown, markDone = true): Promise<OnboardingState> {
  if (!isStepKey(step)) throw new Error(`unknown step: ${String(step)}`);
  if (data !== undefined) await onboardingRecords.setStepData(step, data);
  if (markDone) await onboardingRecords.markStepComplete(step);
  return onboardingRecords.getState();
}

export async function revealOnboarding(): Promise<void> {
  const answer = await onboardingRecords.reveal();
  if (!answer.ok) throw new RevealBlockedError();
}

/** Finishes the two steps an open account settles by itself: welcome, and register with the e-mail. */
export async function settleAccountSteps(
  state: OnboardingState,
  account: { email?: string } | null,
  claimsEmail?: string | null,
): Promise<OnboardingState> {
  if (account === null) return state;
  let next = state;
  if (next.steps.welcome !== "done") next = await completeStep("welcome");
  if (next.steps.register !== "done") {
    const email = account.email || claimsEmail || "";
    next = await completeStep("register", email === "" ? undefined : { email });
  }
  return next;
}
