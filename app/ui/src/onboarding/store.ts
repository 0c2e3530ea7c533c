// The page's onboarding store: the progress the screens and the route guard read.
// It holds one account's progress at a time (`loadedFor`); a change of account reloads
// the page, and the guard reloads the store when it was loaded for another account.

import { defineStore } from "pinia";
import { accountIsOpen, currentAccount } from "../session/account";
import { cachedClaims } from "../session/claims";
import {
  completeStep,
  onboardingRecords,
  revealOnboarding,
  settleAccountSteps,
  type StepKey,
  type StepStatus,
} from "./records";

export const useOnboardingStore = defineStore("onboarding", {
  state: () => ({
    steps: {} as Partial<Record<StepKey, StepStatus>>,
    revealed: false,
    currentStep: "welcome" as StepKey | "ready",
    loaded: false,
    loadedFor: null as string | null,
    deferredSteps: new Set<StepKey>(),
    identityData: null as unknown,
  }),
  actions: {
    async load(): Promise<void> {
      if (!accountIsOpen()) {
        this.loadedFor = null;
        this.loaded = true;
        return;
      }
      const account = currentAccount();
      let state = await onboardingRecords.getState();
      if (account !== null) state = await settleAccountSteps(state, account, cachedClaims()?.email ?? null);
      this.steps = { ...state.steps };
      this.revealed = state.revealed;
      this.currentStep = state.currentStep;
      // Deferred steps count as done in this page's memory only; the stored progress keeps them pending.
      for (const key of this.deferredSteps) this.steps[key] = "done";
      this.loadedFor = account?.id ?? null;
      this.loaded = true;
    },

    async advance(step: StepKey | "ready", data?: unknown): Promise<void> {
      if (step === "ready") {
        await this.reveal();
        return;
      }
      if (!accountIsOpen()) {
        if (step !== "welcome") throw new Error(`The ${step} step needs an account that is open.`);
        this.steps = { ...this.steps, welcome: "done" };
        return;
      }
      if (step === "identity") this.identityData = data ?? null;
      await completeStep(step, data, true);
      await this.load();
    },

    async deferAi(): Promise<void> {
      await completeStep("ai", undefined, false);
      this.deferredSteps.add("ai");
      await this.load();
    },

    async reveal(): Promise<void> {
      await revealOnboarding();
      await this.load();
    },
  },
});
