// The Diagnostics tab and the claims pages: the ledger's counts, the summaries that open
// the claims pages, the notices the engine set aside grouped by reason, and the claims
// pages' query, filters and meta lines. Pure: the served view and statistics come in.

import { asArray, asFields, asNumber, asText, isFields, localeOrder } from "./guards";
import { CLAIM_KINDS, type ClaimRow, type LinkedClaimRow } from "./knowledge";
import { humanizeRef, isEngineId, refLabel, ViewIndex } from "./user-facing";
import type { ViewInput } from "../kl/types";

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export interface LedgerFacts {
  records: number;
  recordTypes: number;
  identities: number;
  claims: number;
}

/** The ledger card's four figures; null before the statistics are read. */
export function ledgerFacts(stats: unknown): LedgerFacts | null {
  if (!isFields(stats)) return null;
  const byType = asFields(stats.byType);
  return { records: asNumber(stats.records), recordTypes: Object.keys(byType).length, identities: asNumber(stats.identities), claims: asNumber(byType["entity-claim"]) };
}

export interface LedgerRow {
  type: string;
  count: number;
  /** The count as a whole percentage of the largest count. */
  percent: number;
}

/** One row per record type: largest count first, then by type name. */
export function ledgerRows(stats: unknown): LedgerRow[] {
  const byType = asFields(asFields(stats).byType);
  const rows = Object.keys(byType).map((type) => ({ type, count: asNumber(byType[type]) }));
  const largest = rows.reduce((max, row) => Math.max(max, row.count), 0);
  return rows
    .sort((a, b) => b.count - a.count || localeOrder(a.type, b.type))
    .map((row) => ({ ...row, percent: largest > 0 ? Math.round((row.count / largest) * 100) : 0 }));
}

/** The mails among claim rows: the groups of the claims that come from a mail. */
export function mailsOf(rows: readonly ClaimRow[]): number {
  return new Set(asArray(rows).filter((row) => asFields(row).fromMail === true).map((row) => asText(asFields(row).mailRef))).size;
}

export function claimsSummary(rows: readonly ClaimRow[]): string {
  const count = asArray(rows).length;
  if (count === 0) return "No claims yet. They appear as mail is read.";
  return `${plural(count, "claim", "claims")} from ${plural(mailsOf(rows), "mail", "mails")}.`;
}

export function linksSummary(links: readonly LinkedClaimRow[]): string {
  const list = asArray(links);
  if (list.length === 0) return "No claim sits on a project yet.";
  const projects = new Set(list.map((link) => asText(asFields(asFields(link).project).slug))).size;
  return `${list.length} ${list.length === 1 ? "claim sits" : "claims sit"} on ${plural(projects, "project", "projects")}.`;
}

export function runsSummary(runs: readonly unknown[]): string {
  const count = asArray(runs).length;
  if (count === 0) return "No search has run yet.";
  return `${plural(count, "search", "searches")} over the mail already read.`;
}

const REASON_LABELS: ReadonlyMap<string, string> = new Map([
  ["out-of-realm", "Out of realm"],
  ["unclassifiable-form", "Could not read"],
  ["no-grounded-facts", "No grounded facts"],
  ["malformed-output", "No usable AI answer"],
]);

const SUBJECT_WORDS = ["identity", "merge", "article", "claim", "tension", "project", "header", "row", "conflict"];

function refText(index: ViewIndex, ref: string): string {
  if (ref.startsWith("d2:artifact:")) return asText(index.artifact(ref)?.label).trim();
  const label = refLabel(index.served, ref);
  return label === ref && !isEngineId(ref) ? humanizeRef(ref) : label;
}

function subjectIn(index: ViewIndex, subject: unknown): string {
  const text = asText(subject);
  if (text === "") return "";
  if (text === "network:owner") return "Your own mailbox address";
  let word = "";
  let rest = text;
  const head = SUBJECT_WORDS.find((candidate) => text.startsWith(`${candidate}:`));
  if (head !== undefined) {
    word = head;
    rest = text.slice(head.length + 1);
  } else if (text.startsWith("batch-")) rest = text.slice("batch-".length);
  if (word === "merge") {
    return rest
      .split(":")
      .map((part) => refText(index, part))
      .filter((part) => part !== "")
      .join(" and ");
  }
  if (rest.startsWith("d2:")) return refText(index, rest);
  return rest.split(":")[0] ?? "";
}

/** A notice's subject told as text ("merge:<a>:<b>" reads "<A> and <B>"). */
export function subjectText(view: ViewInput, subject: unknown): string {
  return subjectIn(new ViewIndex(view), subject);
}

export interface SetAsideGroup {
  reason: string;
  label: string;
  count: number;
  examples: string[];
}

/** The served notices by reason: largest count first, then by label; at most 5 distinct examples each. */
export function setAsideGroups(view: ViewInput): SetAsideGroup[] {
  const index = new ViewIndex(view);
  const groups = new Map<string, SetAsideGroup>();
  for (const notice of index.member("notices")) {
    const reason = asText(notice.reason).trim();
    if (reason === "") continue;
    let group = groups.get(reason);
    if (group === undefined) {
      group = { reason, label: REASON_LABELS.get(reason) ?? humanizeRef(reason), count: 0, examples: [] };
      groups.set(reason, group);
    }
    group.count += 1;
    const example = subjectIn(index, notice.subject);
    if (example !== "" && !group.examples.includes(example) && group.examples.length < 5) group.examples.push(example);
  }
  return [...groups.values()].sort((a, b) => b.count - a.count || localeOrder(a.label, b.label));
}

// ---------------------------------------------------------------------------
// The claims pages' query

export type ClaimsTab = "claims" | "links" | "backfill";

export interface ClaimsQuery {
  tab: ClaimsTab;
  kind: string;
  q: string;
  project: string;
  rule: string;
}

const first = (value: unknown): string => asText(Array.isArray(value) ? value[0] : value);

/** The claims pages' state from the route query: unknown tabs and kinds read as the claims page and "all". */
export function claimsQuery(query: unknown): ClaimsQuery {
  const fields = asFields(query);
  const tab = first(fields.tab);
  const kind = first(fields.kind);
  return {
    tab: tab === "links" || tab === "backfill" ? tab : "claims",
    kind: CLAIM_KINDS.includes(kind) ? kind : "all",
    q: first(fields.q).trim(),
    project: first(fields.project),
    rule: first(fields.rule),
  };
}

/** The route query after a change: the other keys kept, default and empty values removed. */
export function claimsQueryWith(query: unknown, change: Partial<Record<keyof ClaimsQuery, string>>): Record<string, unknown> {
  const next: Record<string, unknown> = { ...asFields(query) };
  for (const [key, raw] of Object.entries(change)) {
    const value = key === "q" ? asText(raw).trim() : asText(raw);
    const isDefault = value === "" || (key === "tab" && value === "claims") || (key === "kind" && value === "all");
    if (isDefault) delete next[key];
    else next[key] = value;
  }
  return next;
}

/** "<shown> of <total> claim(s)" with a filter or search; else "<total> claim(s) from <mails> mail(s)". */
export function claimsMeta(shown: number, total: number, mails: number, filtered: boolean): string {
  const noun = total === 1 ? "claim" : "claims";
  return filtered ? `${shown} of ${total} ${noun}` : `${total} ${noun} from ${plural(mails, "mail", "mails")}`;
}

export interface LinkChip {
  key: string;
  label: string;
  count: number;
}

/** One chip per linked project (its label and count), by label. */
export function linkProjectChips(links: readonly LinkedClaimRow[]): LinkChip[] {
  const chips = new Map<string, LinkChip>();
  for (const link of asArray(links)) {
    const project = asFields(asFields(link).project);
    const key = asText(project.slug);
    const chip = chips.get(key) ?? { key, label: asText(project.label) || key, count: 0 };
    chip.count += 1;
    chips.set(key, chip);
  }
  return [...chips.values()].sort((a, b) => localeOrder(a.label, b.label));
}

/** One chip per link rule and its count, by rule name. */
export function linkRuleChips(links: readonly LinkedClaimRow[]): LinkChip[] {
  const chips = new Map<string, LinkChip>();
  for (const link of asArray(links)) {
    const key = asText(asFields(link).rule);
    const chip = chips.get(key) ?? { key, label: key, count: 0 };
    chip.count += 1;
    chips.set(key, chip);
  }
  return [...chips.values()].sort((a, b) => localeOrder(a.key, b.key));
}

export function filterLinks(links: readonly LinkedClaimRow[], project: string, rule: string): LinkedClaimRow[] {
  return asArray(links).filter((raw) => {
    const link = asFields(raw);
    if (project !== "" && asText(asFields(link.project).slug) !== project) return false;
    return rule === "" || asText(link.rule) === rule;
  }) as LinkedClaimRow[];
}

/** The project basis of a link as key and value pairs: texts as they are, other values as JSON text. */
export function basisPairs(basis: unknown): [string, string][] {
  const fields = asFields(basis);
  return Object.keys(fields).map((key) => {
    const value: unknown = fields[key];
    return [key, typeof value === "string" ? value : (JSON.stringify(value) ?? "")];
  });
}

/** A backfill tier's cell: the number, or "—" when it is not one. */
export function tierCell(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) ? String(value) : "—";
}

