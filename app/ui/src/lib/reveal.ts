// The reveal step's words: the greeting name, the capability chips and the texts by the
// first build's outcome, from the last run of the primary mail source.

import { asFields, asFieldsList, asNumber, asText } from "./guards";

export interface RevealChip {
  label: string;
  n: number;
}

export interface RevealTexts {
  eyebrow: string;
  heading: string;
  line: string;
}

/** The result's `userName` trimmed, else "there". */
export function revealName(result: unknown): string {
  return asText(asFields(result).userName).trim() || "there";
}

/** One chip per capability, in the result's order. */
export function revealChips(result: unknown): RevealChip[] {
  return asFieldsList(asFields(result).capabilities).map((capability) => ({ label: asText(capability.label), n: asNumber(capability.count) }));
}

export function revealTexts(outcome: unknown, name: string): RevealTexts {
  switch (asText(outcome)) {
    case "cancelled":
      return {
        eyebrow: "Build stopped",
        heading: `Your workspace is started, ${name}.`,
        line: "You stopped the build. What it read so far is in your workspace; the next sync picks the rest up.",
      };
    case "failed":
      return {
        eyebrow: "Construction finished offline",
        heading: `Your workspace is set up, ${name}.`,
        line: "It read your world and saved everything. Recognition fills in once the AI service connects.",
      };
    default:
      return { eyebrow: "Construction complete", heading: `Your workspace is ready, ${name}.`, line: "It read your world and built what matters. Here's what's waiting." };
  }
}
