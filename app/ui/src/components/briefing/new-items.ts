// The briefing's new-item tests, provided by the briefing view to every row below it.
// Rows drawn anywhere else (the commitments screen) get the default: nothing is new.

import { inject, provide, type InjectionKey } from "vue";
import type { BriefingClaim } from "../../lib/briefing-days";

export interface NewItemTests {
  isNewClaim: (claim: BriefingClaim) => boolean;
  isNewCommitment: (id: string) => boolean;
  isNewPerson: (slug: string) => boolean;
}

const KEY: InjectionKey<NewItemTests> = Symbol("briefing-new-items");

const NOTHING_NEW: NewItemTests = {
  isNewClaim: () => false,
  isNewCommitment: () => false,
  isNewPerson: () => false,
};

export function provideNewItems(tests: NewItemTests): void {
  provide(KEY, tests);
}

export function useNewItems(): NewItemTests {
  return inject(KEY, NOTHING_NEW);
}
