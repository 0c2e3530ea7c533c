// The result lines of the two passes the owner runs by hand from Review: the
// resolution agent and the contradiction re-check, each from its answer or refusal.

import { asArray, asFields, asNumber, asText, toText } from "./guards";

export interface PassLine {
  text: string;
  /** The agent's error records, each as its JSON text. */
  errors: string[];
}

function refusal(answer: unknown): string | null {
  const read = asFields(answer);
  if (read.ok !== false) return null;
  if (read.failure === "keyless") return "AI is offline (keyless mode).";
  return asText(read.error) || "The pass couldn’t run.";
}

function jsonText(value: unknown): string {
  try {
    return JSON.stringify(value) ?? toText(value);
  } catch {
    return toText(value);
  }
}

/** " Resolved n · abstained m", then " · k error(s)" and the records; or the refusal. */
export function agentPassLine(answer: unknown): PassLine {
  const refused = refusal(answer);
  if (refused !== null) return { text: refused, errors: [] };
  const read = asFields(answer);
  const errors = asArray(read.errors);
  let text = ` Resolved ${asNumber(read.resolved)} · abstained ${asNumber(read.abstained)}`;
  if (errors.length > 0) text += ` · ${errors.length} error(s)`;
  return { text, errors: errors.map(jsonText) };
}

/** "Re-checked — n conflict(s)", or the refusal. */
export function refinePassLine(answer: unknown): PassLine {
  const refused = refusal(answer);
  if (refused !== null) return { text: refused, errors: [] };
  return { text: `Re-checked — ${asNumber(asFields(answer).conflicts)} conflict(s)`, errors: [] };
}
