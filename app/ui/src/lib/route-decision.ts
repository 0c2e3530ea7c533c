// Where a given state may go: the one decision the route guard runs before every
// navigation. It keeps no state; the guard gathers the state from its owners.

export const ONBOARDING_STEPS = [
  { key: "welcome", path: "/welcome", label: "Welcome" },
  { key: "register", path: "/register", label: "Create account" },
  { key: "identity", path: "/setup/identity", label: "Identity" },
  { key: "projects", path: "/setup/projects", label: "Projects" },
  { key: "ai", path: "/setup/ai", label: "AI service" },
  { key: "sources", path: "/setup/sources", label: "Sources" },
  { key: "build", path: "/setup/build", label: "Construction" },
] as const;

export type OnboardingStepKey = (typeof ONBOARDING_STEPS)[number]["key"];

export const READY_PATH = "/setup/ready";
export const HOME_PATH = "/";
export const LOGIN_PATH = "/login";
export const UPDATE_REQUIRED_PATH = "/update-required";
export const KEYRING_PATH = "/keyring";
/** Where an open account waits for its claims, with the reason it has none and "Try again". */
export const SESSION_CHECK_PATH = "/session-check";

export interface RouteState {
  updateRequired?: boolean;
  simulated?: boolean;
  keyringUnavailable?: boolean;
  noAccount?: boolean;
  accountDataExists?: boolean;
  steps?: Partial<Record<string, string>>;
  revealed?: boolean;
  pendingReveal?: boolean;
  /**
   * The open account's session is stored but its claims could not be had (the cloud did
   * not answer, refused, or its token did not verify): no claims mean the session check,
   * not the sign-in card.
   */
  claimsProblem?: boolean;
}

const STEP_PATHS: readonly string[] = ONBOARDING_STEPS.map((step) => step.path);

export function isBlockingPath(path: string): boolean {
  return path === UPDATE_REQUIRED_PATH || path === KEYRING_PATH || path === SESSION_CHECK_PATH;
}

export function isOnboardingPath(path: string): boolean {
  return path === READY_PATH || STEP_PATHS.includes(path);
}

export function isAppPath(path: string): boolean {
  return path !== LOGIN_PATH && !isBlockingPath(path) && !isOnboardingPath(path);
}

export function stepPosition(step: string): number {
  if (step === "ready") return ONBOARDING_STEPS.length;
  const index = ONBOARDING_STEPS.findIndex((entry) => entry.key === step);
  return index < 0 ? 0 : index;
}

export function stepPath(step: string): string {
  if (step === "ready") return READY_PATH;
  return ONBOARDING_STEPS.find((entry) => entry.key === step)?.path ?? "/welcome";
}

export function stepOfPath(path: string): string {
  if (path === READY_PATH) return "ready";
  return ONBOARDING_STEPS.find((entry) => entry.path === path)?.key ?? "welcome";
}

export function firstOpenStep(steps: RouteState["steps"]): string {
  return ONBOARDING_STEPS.find((entry) => steps?.[entry.key] !== "done")?.key ?? "ready";
}

export function firstOpenStepPath(state: RouteState): string {
  return stepPath(firstOpenStep(state.steps));
}

export function routeDecision(state: RouteState, claimsPresent: boolean, path: string): string {
  if (state.updateRequired) return UPDATE_REQUIRED_PATH;
  const p = isBlockingPath(path) ? HOME_PATH : path;
  if (state.simulated) return isAppPath(p) ? p : HOME_PATH;
  if (state.keyringUnavailable) return KEYRING_PATH;
  if (p === LOGIN_PATH) return LOGIN_PATH;
  if (state.noAccount) {
    if (state.accountDataExists) return LOGIN_PATH;
    const welcomeDone = state.steps?.["welcome"] === "done";
    if (p === "/welcome" || (welcomeDone && p === "/register")) return p;
    return welcomeDone ? "/register" : "/welcome";
  }
  if (state.revealed) {
    if (!claimsPresent) return state.claimsProblem ? SESSION_CHECK_PATH : LOGIN_PATH;
    return isOnboardingPath(p) ? HOME_PATH : p;
  }
  if (state.pendingReveal && claimsPresent) return READY_PATH;
  const open = firstOpenStep(state.steps);
  if (isOnboardingPath(p) && stepPosition(stepOfPath(p)) <= stepPosition(open)) return p;
  return stepPath(open);
}
