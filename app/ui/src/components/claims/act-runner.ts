// One act at a time for the component that owns the runner: a press while an act runs
// answers false at once (before any confirmation), it is never queued. Errors are kept
// by key, the thing acted on, so each control shows its own failure.

import { computed, reactive, ref, type ComputedRef } from "vue";
import type { ActResult } from "../../lib/selectors";
import { confirmBox, type ConfirmTexts } from "./confirm-box";

export interface RunOptions {
  key?: string;
  confirm?: ConfirmTexts;
  act: () => Promise<ActResult>;
  /** Shown when the act is refused without an error of its own. */
  refusal?: string;
  /** Shown when the call throws; without it the exception passes on. */
  unreachable?: string;
  onOk?: (result: ActResult) => void;
}

export interface ActRunner {
  busy: ComputedRef<boolean>;
  isBusy: (key?: string) => boolean;
  errorFor: (key?: string) => string;
  setError: (text: string, key?: string) => void;
  clearError: (key?: string) => void;
  run: (options: RunOptions) => Promise<boolean>;
}

export function useActRunner(): ActRunner {
  // The running key, or null; a confirmation in progress counts as running so that a
  // second press cannot stack a second box.
  const running = ref<string | null>(null);
  const errors = reactive(new Map<string, string>());

  const setError = (text: string, key = "") => {
    if (text === "") errors.delete(key);
    else errors.set(key, text);
  };
  const clearError = (key = "") => {
    errors.delete(key);
  };

  async function run(options: RunOptions): Promise<boolean> {
    if (running.value !== null) return false;
    const key = options.key ?? "";
    if (options.confirm !== undefined) {
      running.value = key;
      let confirmed = false;
      try {
        confirmed = await confirmBox(options.confirm);
      } finally {
        running.value = null;
      }
      if (!confirmed || running.value !== null) return false;
    }
    running.value = key;
    clearError(key);
    try {
      const result = await options.act();
      if (result.ok) {
        options.onOk?.(result);
        return true;
      }
      setError(result.error || options.refusal || "", key);
      return false;
    } catch (error) {
      if (options.unreachable === undefined) throw error;
      setError(options.unreachable, key);
      return false;
    } finally {
      running.value = null;
    }
  }

  return {
    busy: computed(() => running.value !== null),
    isBusy: (key = "") => running.value === key,
    errorFor: (key = "") => errors.get(key) ?? "",
    setError,
    clearError,
    run,
  };
}
