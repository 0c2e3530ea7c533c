// The generic capability views' rules: how any item of a served list is titled,
// summarised and split into facts, provenance and details, how a value is shown, and
// which catalogue operations a route offers. Nothing here knows one record type; every
// answer comes from the item's keys, so a new served list needs no new rule.

import type { ViewInput } from "../kl/types";
import { asArray, asFields, asText, isFields, toText, viewMember, type Fields } from "./guards";
import { humanize, isEngineId } from "./user-facing";

export const TITLE_KEYS: readonly string[] = ["title", "name", "label", "subject", "slug"];
export const SUMMARY_KEYS: readonly string[] = ["tldr", "summary", "body", "notes", "status"];

const INTERNAL_KEYS = new Set(["truncated", "basis", "uncovered", "adopted_by", "worker_provider"]);
const PROVENANCE_KEYS = new Set(["source_file", "quote", "span", "_epistemic"]);
const LONG_INPUTS = new Set(["notes", "body", "value", "raw_content", "description"]);

/** Members the capability view never lists: they are shown by their own screens or not at all. */
export const UNLISTED_ROUTES: ReadonlySet<string> = new Set(["realm", "prospects", "meetings", "notes"]);

export interface CapOperation {
  name: string;
  intent?: string;
  inputs: readonly string[];
  outputs?: readonly string[];
}

export function isRefKey(raw: string): boolean {
  const key = asText(raw);
  return key === "id" || key === "unit_ref" || key === "_key" || key.endsWith("_ref");
}

export function isInternalKey(raw: string): boolean {
  const key = asText(raw);
  return INTERNAL_KEYS.has(key) || key.endsWith("_hash");
}

export function isProvenanceKey(raw: string): boolean {
  const key = asText(raw);
  return key.startsWith("cited_") || key.startsWith("_intent") || PROVENANCE_KEYS.has(key);
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

function entries(item: unknown): [string, unknown][] {
  return isFields(item) ? Object.entries(item) : [];
}

/** The title: a readable title key, else a readable reference, else "Untitled". */
export function itemTitle(item: unknown): string {
  const fields = isFields(item) ? item : {};
  for (const key of TITLE_KEYS) {
    const value = fields[key];
    if (nonEmptyText(value) && !isEngineId(value)) return value;
  }
  for (const [key, value] of entries(item)) {
    if (isRefKey(key) && nonEmptyText(value) && !isEngineId(value)) return value;
  }
  return "Untitled";
}

/** The key the title stands in, engine ids allowed; null when none holds text. */
export function titleKeyOf(item: unknown): string | null {
  const fields = isFields(item) ? item : {};
  for (const key of TITLE_KEYS) if (nonEmptyText(fields[key])) return key;
  for (const [key, value] of entries(item)) if (isRefKey(key) && nonEmptyText(value)) return key;
  return null;
}

/** The slug as a tooltip, when it says something the title does not. */
export function slugHint(item: unknown): string {
  const slug = isFields(item) ? item.slug : undefined;
  return nonEmptyText(slug) && slug !== itemTitle(item) ? slug : "";
}

export function refKeyOf(item: unknown): string | null {
  for (const [key, value] of entries(item)) if (isRefKey(key) && Boolean(value)) return key;
  return null;
}

/** The id that selects and keys an item's card; "" without one. */
export function itemId(item: unknown): string {
  const key = refKeyOf(item);
  return key === null ? "" : toText((item as Fields)[key]);
}

export function summaryKeyOf(item: unknown): string | null {
  const fields = isFields(item) ? item : {};
  for (const key of SUMMARY_KEYS) if (nonEmptyText(fields[key])) return key;
  return null;
}

export function itemSummary(item: unknown): string {
  const key = summaryKeyOf(item);
  return key === null ? "" : asText((item as Fields)[key]);
}

/** Up to four plain facts for a card, in key order. */
export function itemFacts(item: unknown): [string, string | number | boolean][] {
  const out: [string, string | number | boolean][] = [];
  for (const [key, value] of entries(item)) {
    if (out.length === 4) break;
    if (key.startsWith("_") || isRefKey(key) || TITLE_KEYS.includes(key) || SUMMARY_KEYS.includes(key) || isInternalKey(key)) continue;
    if (typeof value === "string" || typeof value === "number" || typeof value === "boolean") out.push([key, value]);
  }
  return out;
}

export function provenanceEntries(item: unknown): [string, unknown][] {
  return entries(item).filter(([key]) => isProvenanceKey(key));
}

/** A sub-item's fields besides its title and summary. */
export function subItemFields(item: unknown): [string, unknown][] {
  const title = titleKeyOf(item);
  const summary = summaryKeyOf(item);
  return entries(item).filter(([key]) => key !== title && key !== summary);
}

/** The detail's main fields, in key order. */
export function mainFields(item: unknown): [string, unknown][] {
  const title = titleKeyOf(item);
  return entries(item).filter(
    ([key]) => !key.startsWith("_") && !isProvenanceKey(key) && key !== title && key !== "slug" && key !== "uncovered" && !isInternalKey(key),
  );
}

/** What the detail folds into "Details": underscore and internal keys, less provenance and `uncovered`. */
export function detailFields(item: unknown): [string, unknown][] {
  return entries(item).filter(([key]) => (key.startsWith("_") || isInternalKey(key)) && key !== "uncovered" && !isProvenanceKey(key));
}

export function uncoveredOf(item: unknown): string[] {
  const uncovered = isFields(item) ? item.uncovered : undefined;
  if (!Array.isArray(uncovered) || uncovered.length === 0 || !uncovered.every((entry) => typeof entry === "string")) return [];
  return uncovered.slice();
}

export function fieldLabel(raw: string): string {
  const key = asText(raw);
  return humanize(key.startsWith("_") ? key.slice(1) : key);
}

/** The item with the label of its record, else its identity, when it has none of its own. */
export function withLabel(item: unknown, view: ViewInput): unknown {
  if (!isFields(item) || nonEmptyText(item.label)) return item;
  const slug = item.slug;
  if (slug === undefined) return item;
  const labelled = (member: string) => viewMember(view, member).find((entry) => entry.slug === slug && nonEmptyText(entry.label));
  const found = labelled("records") ?? labelled("identities");
  return found === undefined ? item : { ...item, label: found.label };
}

/** The items a route lists: none for an unlisted route or a member that is not a list. */
export function routeItems(view: ViewInput, route: string): unknown[] {
  if (UNLISTED_ROUTES.has(route) || !isFields(view)) return [];
  const member = (view as Fields)[route];
  return Array.isArray(member) ? member.map((item) => withLabel(item, view)) : [];
}

export type ValueShape = "prose" | "scalar" | "items" | "chips";

function isProseEntry(entry: unknown): boolean {
  return isFields(entry) && typeof entry.text === "string" && Array.isArray(entry.claim_refs);
}

export function valueShape(value: unknown): ValueShape {
  if (!Array.isArray(value) || value.length === 0) return "scalar";
  if (value.every(isProseEntry)) return "prose";
  if (value.every((entry) => isFields(entry) && Object.keys(entry).length > 0)) return "items";
  if (value.every((entry) => typeof entry === "string" || typeof entry === "number" || typeof entry === "boolean")) return "chips";
  return "scalar";
}

/** A scalar value as text: "—" for an empty list, JSON for an object, "null" for null. */
export function scalarText(value: unknown): string {
  if (Array.isArray(value) && value.length === 0) return "—";
  if (value === null) return "null";
  if (typeof value === "object") {
    try {
      return JSON.stringify(value) ?? "";
    } catch {
      return "";
    }
  }
  return toText(value);
}

const VOWELS = "aeiou";

export function singular(raw: string): string {
  const word = asText(raw);
  if (word === "people") return "person";
  if (word === "series") return "series";
  if (word.endsWith("ies") && word.length > 3 && !VOWELS.includes(word.charAt(word.length - 4))) return `${word.slice(0, -3)}y`;
  if (word.endsWith("sses")) return word.slice(0, -2);
  if (word.endsWith("ss") || word.endsWith("us") || word.endsWith("is")) return word;
  if (word.endsWith("s")) return word.slice(0, -1);
  return word;
}

function readOperations(operations: unknown): CapOperation[] {
  const out: CapOperation[] = [];
  for (const raw of asArray(operations)) {
    if (!isFields(raw) || !nonEmptyText(raw.name)) continue;
    out.push({ name: raw.name, intent: asText(raw.intent), inputs: asArray(raw.inputs).map(toText), outputs: asArray(raw.outputs).map(toText) });
  }
  return out;
}

export interface RouteOps {
  create: CapOperation | null;
  itemOps: CapOperation[];
}

/** The create operation of a route and the operations that act on one of its items. */
export function routeOps(operations: unknown, route: string): RouteOps {
  const one = singular(route);
  const ops = readOperations(operations);
  return {
    create: ops.find((op) => op.name === `create-${one}`) ?? null,
    itemOps: ops.filter((op) => op.name === `edit-${one}` || op.inputs.includes(`${one}_ref`)),
  };
}

/** "New Person" for "people". */
export function createLabel(route: string): string {
  return `New ${humanize(singular(route))}`;
}

/** "No records yet." */
export function emptyListText(route: string): string {
  return `No ${humanize(route).toLowerCase()} yet.`;
}

export function isLongInput(name: string): boolean {
  return LONG_INPUTS.has(asText(name));
}

export function isRefInput(raw: string): boolean {
  const name = asText(raw);
  return name === "target_id" || name.endsWith("_ref");
}

/** The value every reference input of a form takes from the item in context. */
export function contextRefValue(item: unknown): string {
  const key = refKeyOf(item);
  if (key === null) return "";
  const value = (item as Fields)[key];
  if (value === undefined || value === null || value === true) return "";
  return toText(value);
}

/** The act's fields in the order of the inputs: references from the item, the rest as typed. */
export function formValues(op: CapOperation, contextItem: unknown, typed: Readonly<Record<string, string>>): Record<string, string> {
  const ref = contextRefValue(contextItem);
  const given = asFields(typed);
  const out: Record<string, string> = {};
  for (const input of asArray(asFields(op).inputs).map(toText)) out[input] = isRefInput(input) ? ref : asText(given[input]);
  return out;
}

/** Citation numbers of prose elements: each element that cites a claim takes the next number. */
export function proseMarkNumbers(elements: readonly unknown[]): number[] {
  let next = 0;
  return asArray(elements).map((element) => (isFields(element) && asArray(element.claim_refs).length > 0 ? ++next : 0));
}

export interface Connection {
  other: string;
  name: string;
  weight: number;
  percent: string;
  rationale: string;
}

/** The edges that touch an identity, strongest first, each named by its other side. */
export function connectionsOf(edges: unknown, identityKey: string, identities: unknown): Connection[] {
  if (asText(identityKey) === "") return [];
  const people = asArray(identities).filter(isFields);
  const nameOf = (marker: string): string => {
    const found = people.find((entry) => entry.id === marker || entry.slug === marker);
    const label = asText(found?.label);
    return label !== "" ? label : marker.slice(marker.lastIndexOf(":") + 1);
  };
  const rows: Connection[] = [];
  for (const raw of asArray(edges)) {
    if (!isFields(raw)) continue;
    const from = asText(raw.from_marker);
    const to = asText(raw.to_marker);
    if (from !== identityKey && to !== identityKey) continue;
    const other = from === identityKey ? to : from;
    const weight = typeof raw.weight === "number" && Number.isFinite(raw.weight) ? raw.weight : 0;
    rows.push({ other, name: nameOf(other), weight, percent: `${Math.round(weight * 100)}%`, rationale: asText(raw.rationale) });
  }
  // Array sort is stable: equal weights keep the served order.
  return rows.sort((a, b) => b.weight - a.weight);
}
