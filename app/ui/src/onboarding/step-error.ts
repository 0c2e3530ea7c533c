// The error line of a step screen: set, announced assertively, then focused once the
// page has rendered it.

import { nextTick, ref, type Ref } from "vue";
import { announce } from "../start/announcer";

export interface StepError {
  text: Ref<string>;
  element: Ref<HTMLElement | null>;
  /** The error line's function ref: `:ref="error.bind"`. */
  bind(element: unknown): void;
  show(text: string): Promise<void>;
  clear(): void;
}

export function stepError(): StepError {
  const text = ref("");
  const element = ref<HTMLElement | null>(null);
  return {
    text,
    element,
    bind(value) {
      element.value = value instanceof HTMLElement ? value : null;
    },
    async show(message) {
      text.value = message;
      announce(message, { assertive: true });
      await nextTick();
      element.value?.focus();
    },
    clear() {
      text.value = "";
    },
  };
}
