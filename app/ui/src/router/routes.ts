// The page's route table, its guard, and the scroll reset and focus rule after each
// navigation. The decision itself is `routeDecision` (src/lib); the guard only gathers
// the state it needs, in a fixed order, from the modules that own it.

import { createRouter, createWebHistory, type Router, type RouteRecordRaw, type RouterHistory } from "vue-router";
import { nextTick } from "vue";
import { aiReconcileOnNavigation } from "../ai/connection";
import { isAppPath, routeDecision, SESSION_CHECK_PATH } from "../lib/route-decision";
import { PENDING_REVEAL_KEY } from "../onboarding/records";
import { useOnboardingStore } from "../onboarding/store";
import { platform } from "../platform/platform";
import { hasShell, listenEvent } from "../platform/shell";
import { accountIsOpen, currentAccount, hasAccountData } from "../session/account";
import { cachedClaims, claimsClient } from "../session/claims";
import { isSimulated } from "../session/context";
import { keyringUnavailable } from "../session/keyring";
import { updateRequired } from "../updater/updater";
import KeyringRequiredView from "../screens/KeyringRequiredView.vue";
import SessionCheckView from "../screens/SessionCheckView.vue";
import UpdateRequiredView from "../screens/UpdateRequiredView.vue";
import SignIn from "../components/onboarding/SignIn.vue";
import WelcomeStep from "../screens/onboarding/WelcomeStep.vue";
import RegisterStep from "../screens/onboarding/RegisterStep.vue";
import IdentityStep from "../screens/onboarding/IdentityStep.vue";
import ProjectsStep from "../screens/onboarding/ProjectsStep.vue";
import AiStep from "../screens/onboarding/AiStep.vue";
import SourcesStep from "../screens/onboarding/SourcesStep.vue";
import BuildStep from "../screens/onboarding/BuildStep.vue";
import RevealStep from "../screens/onboarding/RevealStep.vue";
import BriefingView from "../components/briefing/BriefingView.vue";
import CommitmentsView from "../components/commitments/CommitmentsView.vue";
import CapabilityView from "../screens/CapabilityView.vue";
import KnowledgeBaseView from "../screens/KnowledgeBaseView.vue";
import ArticleView from "../screens/ArticleView.vue";
import NetworkView from "../screens/NetworkView.vue";
import ReviewView from "../screens/ReviewView.vue";
import AgentView from "../components/agent/AgentView.vue";
import UserView from "../components/account/UserView.vue";
import ClaimsView from "../components/account/ClaimsView.vue";

export const routes: RouteRecordRaw[] = [
  { path: "/welcome", component: WelcomeStep },
  { path: "/register", component: RegisterStep },
  { path: "/setup/identity", component: IdentityStep },
  { path: "/setup/projects", component: ProjectsStep },
  { path: "/setup/ai", component: AiStep },
  { path: "/setup/sources", component: SourcesStep },
  { path: "/setup/build", component: BuildStep },
  { path: "/setup/ready", component: RevealStep },
  { path: "/login", component: SignIn, props: { standalone: true } },
  { path: "/update-required", component: UpdateRequiredView },
  { path: "/keyring", component: KeyringRequiredView },
  { path: SESSION_CHECK_PATH, component: SessionCheckView },
  { path: "/cap/:route", component: CapabilityView, props: true },
  { path: "/", component: BriefingView },
  { path: "/briefing", component: BriefingView },
  { path: "/knowledge", component: KnowledgeBaseView },
  { path: "/projects", redirect: { path: "/knowledge", query: { kind: "project" } } },
  { path: "/knowledge/:slug", component: ArticleView, props: true },
  { path: "/projects/:slug", redirect: (to) => `/knowledge/${String(to.params["slug"])}` },
  { path: "/commitments", component: CommitmentsView },
  { path: "/review", component: ReviewView },
  { path: "/agent", component: AgentView },
  { path: "/synthesis", redirect: "/review" },
  { path: "/status", redirect: "/user" },
  { path: "/network", component: NetworkView },
  { path: "/user", component: UserView },
  { path: "/user/claims", component: ClaimsView },
  { path: "/settings", redirect: "/user" },
  { path: "/:rest(.*)*", redirect: "/" },
];

/**
 * Whether the open account's session may still be stored: only a refresh that found no
 * session, or a claims client that cannot be built (no cloud to sign in at), says no.
 * The guard asks no network: the session check fetches the claims itself.
 */
async function sessionStored(): Promise<boolean> {
  try {
    return (await claimsClient()).lastReason() !== "no-session";
  } catch {
    return false;
  }
}

/** The path the guard allows for a target path, from the shared state of the page. */
export async function guardDecision(path: string): Promise<string> {
  aiReconcileOnNavigation();
  if (isSimulated()) return routeDecision({ simulated: true }, false, path);
  const update = await updateRequired();
  const keyring = await keyringUnavailable();
  const onboarding = useOnboardingStore();
  if (!accountIsOpen()) {
    return routeDecision(
      { noAccount: true, accountDataExists: hasAccountData(), steps: onboarding.steps, updateRequired: update, keyringUnavailable: keyring },
      false,
      path,
    );
  }
  if (path === "/login") return routeDecision({ updateRequired: update, keyringUnavailable: keyring }, false, path);
  if (!onboarding.loaded || onboarding.loadedFor !== (currentAccount()?.id ?? null)) await onboarding.load();
  const claimsPresent = cachedClaims() !== null;
  const claimsProblem = !claimsPresent && onboarding.revealed && (await sessionStored());
  const pendingReveal = (await platform.store.get(PENDING_REVEAL_KEY)) === true;
  return routeDecision(
    { steps: onboarding.steps, revealed: onboarding.revealed, pendingReveal, updateRequired: update, keyringUnavailable: keyring, claimsProblem },
    claimsPresent,
    path,
  );
}

export function createPageRouter(history: RouterHistory = createWebHistory()): Router {
  const router = createRouter({ history, routes });
  router.beforeEach(async (to) => {
    const decision = await guardDecision(to.path);
    if (decision === to.path) return true;
    // The session check goes on to where the user was going once the claims are in.
    if (decision === SESSION_CHECK_PATH) return { path: decision, query: { to: to.fullPath }, replace: true };
    return { path: decision, replace: true };
  });
  router.afterEach((to, from, failure) => {
    if (failure !== undefined || to.path === from.path) return;
    void nextTick(() => {
      // A new page starts at its top: the frame's scroller and the window go back to 0,
      // and the focus moves without scrolling (focusing a main region taller than the
      // view would scroll it under the top bar).
      for (const scroller of document.querySelectorAll(".shell-body")) scroller.scrollTop = 0;
      globalThis.scrollTo?.({ top: 0, left: 0 });
      document.getElementById("main")?.focus({ preventScroll: true });
    });
  });
  return router;
}

let briefingWatched = false;

/** A finished briefing brings a hidden window back to it, unless the user is in onboarding or blocked. */
export function watchBriefingReady(router: Router): void {
  if (!hasShell || briefingWatched) return;
  briefingWatched = true;
  // The payload (the briefing's local date) is ignored: the page reads the day from its own clock.
  void listenEvent("briefing-ready", () => {
    if (document.hidden && isAppPath(router.currentRoute.value.path)) router.push("/").catch(() => {});
  }).catch(() => {});
}
