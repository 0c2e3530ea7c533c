// The page's one way to speak to assistive technology: a polite status text and an
// assertive alert text, rendered by `LiveRegions` once for the whole page.

import { reactive } from "vue";

export const liveRegions = reactive({ polite: "", assertive: "" });

export function announce(text: string, options: { assertive?: boolean } = {}): void {
  if (options.assertive === true) {
    liveRegions.assertive = text;
  } else {
    liveRegions.polite = text;
    liveRegions.assertive = "";
  }
}
