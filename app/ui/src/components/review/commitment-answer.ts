// The answer state of a screen's commitment cards: one act at a time across all of
// them. A press while an answer runs is ignored, never queued; a refusal lands on the
// card acted on; an accepted answer closes the decline form and re-reads the view.

import { nextTick, ref, type Ref } from "vue";
import type { ActResult } from "../../lib/selectors";
import { useShellStore } from "../../stores/shell";

export const COMMITMENT_REFUSAL = "Couldn’t update the commitment.";

export interface CommitmentAnswerOptions {
  onStart?: (id: string) => void;
  onOk?: (id: string, result: ActResult) => void;
}

export interface CommitmentAnswer {
  pending: Ref<string>;
  actError: Ref<string>;
  actedOn: Ref<string>;
  declineFor: Ref<string | null>;
  declineReason: Ref<string>;
  setDeclineInput: (input: HTMLInputElement | null) => void;
  act: (id: string, call: () => Promise<ActResult>) => Promise<boolean>;
  accept: (id: string) => Promise<boolean>;
  markDone: (id: string) => Promise<boolean>;
  toggleDecline: (id: string) => void;
  confirmDecline: (id: string) => Promise<boolean>;
}

export function useCommitmentAnswer(options: CommitmentAnswerOptions = {}): CommitmentAnswer {
  const store = useShellStore();
  const pending = ref("");
  const actError = ref("");
  const actedOn = ref("");
  const declineFor = ref<string | null>(null);
  const declineReason = ref("");
  let declineInput: HTMLInputElement | null = null;

  async function act(id: string, call: () => Promise<ActResult>): Promise<boolean> {
    if (pending.value !== "") return false;
    actError.value = "";
    actedOn.value = id;
    options.onStart?.(id);
    pending.value = id;
    try {
      const result = await call();
      if (!result.ok) {
        actError.value = result.error || COMMITMENT_REFUSAL;
        return false;
      }
      options.onOk?.(id, result);
      declineFor.value = null;
      await store.hydrateKl();
      return true;
    } catch (error) {
      actError.value = (error instanceof Error && error.message) || COMMITMENT_REFUSAL;
      return false;
    } finally {
      pending.value = "";
    }
  }

  function toggleDecline(id: string): void {
    if (pending.value !== "") return;
    declineReason.value = "";
    if (declineFor.value === id) {
      declineFor.value = null;
      return;
    }
    declineFor.value = id;
    void nextTick(() => declineInput?.focus());
  }

  return {
    pending,
    actError,
    actedOn,
    declineFor,
    declineReason,
    setDeclineInput: (input) => {
      declineInput = input;
    },
    act,
    accept: (id) => act(id, () => store.acceptCommitment(id)),
    markDone: (id) => act(id, () => store.closeCommitment(id)),
    toggleDecline,
    confirmDecline: (id) => {
      const reason = declineReason.value.trim();
      return act(id, () => (reason === "" ? store.declineCommitment(id) : store.declineCommitment(id, reason)));
    },
  };
}
