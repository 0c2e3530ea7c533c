// Guarded reading of JSON that came from outside: the served view and the records in it.
// A member that should be an array and is not reads as empty, a field that should be
// text and is not reads as "", so no rule throws on a malformed view.

import type { ViewInput } from "../kl/types";

/** A JSON object as the rules read it: any field may hold anything. */
export type Fields = Readonly<Record<string, unknown>>;

const NO_FIELDS: Fields = Object.freeze({});
const NO_ITEMS: readonly unknown[] = Object.freeze([]);

export function isFields(value: unknown): value is Fields {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** The value when it is a JSON object, else an empty one. */
export function asFields(value: unknown): Fields {
  return isFields(value) ? value : NO_FIELDS;
}

/** The value when it is an array, else an empty one. */
export function asArray(value: unknown): readonly unknown[] {
  return Array.isArray(value) ? value : NO_ITEMS;
}

/** The value when it is a string, else "". */
export function asText(value: unknown): string {
  return typeof value === "string" ? value : "";
}

/** The value when it is a finite number, else the fallback. */
export function asNumber(value: unknown, fallback = 0): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/** The JSON objects of an array, in order; other entries are skipped. */
export function asFieldsList(value: unknown): Fields[] {
  const out: Fields[] = [];
  for (const item of asArray(value)) if (isFields(item)) out.push(item);
  return out;
}

/** The strings of an array, in order; other entries are skipped. */
export function asTexts(value: unknown): string[] {
  const out: string[] = [];
  for (const item of asArray(value)) if (typeof item === "string") out.push(item);
  return out;
}

/** Any value turned to a string as `String` does it; "" where even that fails. */
export function toText(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return String(value);
  } catch {
    return "";
  }
}

/** A member of the served view, read as a list of objects. */
export function viewMember(view: ViewInput | unknown, name: string): Fields[] {
  return asFieldsList(asFields(view)[name]);
}

/** True when a view (any JSON object) has answered. */
export function hasView(view: ViewInput | unknown): boolean {
  return isFields(view);
}

/**
 * Locale order of two texts, where a rule sorts the way a person reads (titles,
 * labels). Rules that sort by plain text order compare with < instead. The order is
 * the environment's: JavaScriptCore follows LANG (a POSIX locale sorts by code point)
 * while Node.js falls back to en-US, so the page and the briefing script agree only
 * under a real locale.
 */
export function localeOrder(a: string, b: string): number {
  return a.localeCompare(b);
}
