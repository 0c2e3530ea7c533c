// The page's one confirmation box: a question that an act waits on. The box itself is
// `ConfirmBox` (mounted once by the app); callers only await `confirmBox`, which answers
// false for a cancel, a dismissal, or a new question that replaces an open one.

import { shallowRef } from "vue";

export interface ConfirmTexts {
  question: string;
  title: string;
  confirm: string;
  cancel: string;
}

export interface ConfirmRequest extends ConfirmTexts {
  answer: (confirmed: boolean) => void;
}

export const confirmRequest = shallowRef<ConfirmRequest | null>(null);

export function confirmBox(texts: ConfirmTexts): Promise<boolean> {
  confirmRequest.value?.answer(false);
  return new Promise<boolean>((resolve) => {
    const request: ConfirmRequest = {
      ...texts,
      answer: (confirmed) => {
        if (confirmRequest.value === request) confirmRequest.value = null;
        resolve(confirmed);
      },
    };
    confirmRequest.value = request;
  });
}
