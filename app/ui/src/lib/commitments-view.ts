// The Commitments screen's rules: its state and direction filters and how the route
// query reads as them, the rows of each filter and the chip counts, the filters that
// show a linked row, the due-date check, the reassignment picker's candidates and the
// accessible labels of the row controls. Pure: rows come from `commitmentRows`.

import { validDateOnly, type CommitmentRow, type Direction } from "./commitments";
import type { ViewInput } from "../kl/types";
import { asArray, asFields, asText, type Fields } from "./guards";
import type { NetworkEntry } from "./network";
import { ViewIndex, artifactById, refLabel } from "./user-facing";

export type StateKey = "asks" | "open" | "late" | "done" | "declined" | "all";

export const STATE_FILTERS: readonly { key: StateKey; label: string }[] = [
  { key: "asks", label: "Asks" },
  { key: "open", label: "Open" },
  { key: "late", label: "Late" },
  { key: "done", label: "Completed" },
  { key: "declined", label: "Declined" },
  { key: "all", label: "All" },
];

export const DIRECTION_FILTERS: readonly { key: Direction; label: string }[] = [
  { key: "theirs", label: "Owed to you" },
  { key: "mine", label: "You deliver" },
  { key: "other", label: "Elsewhere" },
];

export const DATE_ERROR = "Enter a complete date, or choose Clear date.";

function first(value: unknown): unknown {
  return Array.isArray(value) ? value[0] : value;
}

/** The state filter a query value reads as: a state key, else "open". */
export function stateFilterOf(value: unknown): StateKey {
  const text = first(value);
  return STATE_FILTERS.some((filter) => filter.key === text) ? (text as StateKey) : "open";
}

/** The direction filter a query value reads as: null (all) for "all", a direction key, else "mine". */
export function directionFilterOf(value: unknown): Direction | null {
  const text = first(value);
  if (text === "all") return null;
  return DIRECTION_FILTERS.some((filter) => filter.key === text) ? (text as Direction) : "mine";
}

/** The query value that stands for a direction filter. */
export function directionQuery(direction: Direction | null): string {
  return direction ?? "all";
}

function live(row: unknown): boolean {
  const state = asFields(row).state;
  return state === "proposed" || state === "open";
}

function stateOf(row: unknown): unknown {
  return asFields(row).state;
}

function list(rows: unknown): CommitmentRow[] {
  return asArray(rows) as CommitmentRow[];
}

/** The rows of a state key, in the given order ("all": live, then done, then declined). */
export function rowsOfState(rows: readonly CommitmentRow[], key: StateKey): CommitmentRow[] {
  const all = list(rows);
  switch (key) {
    case "asks":
      return all.filter((row) => stateOf(row) === "proposed");
    case "late":
      return all.filter((row) => live(row) && asFields(row).overdue === true && stateOf(row) !== "proposed");
    case "done":
      return all.filter((row) => stateOf(row) === "done");
    case "declined":
      return all.filter((row) => stateOf(row) === "declined");
    case "all":
      return [...all.filter(live), ...all.filter((row) => stateOf(row) === "done"), ...all.filter((row) => stateOf(row) === "declined")];
    default:
      return all.filter((row) => live(row) && stateOf(row) !== "proposed");
  }
}

export function rowsOfDirection(rows: readonly CommitmentRow[], direction: Direction | null): CommitmentRow[] {
  return direction === null ? list(rows) : list(rows).filter((row) => asFields(row).direction === direction);
}

export function shownRows(rows: readonly CommitmentRow[], state: StateKey, direction: Direction | null): CommitmentRow[] {
  return rowsOfDirection(rowsOfState(rows, state), direction);
}

/** Each state chip's count among the rows of the current direction. */
export function stateCounts(rows: readonly CommitmentRow[], direction: Direction | null): Record<StateKey, number> {
  const of = rowsOfDirection(rows, direction);
  const out = {} as Record<StateKey, number>;
  for (const filter of STATE_FILTERS) out[filter.key] = rowsOfState(of, filter.key).length;
  return out;
}

/** Each direction chip's count among the rows of the current state key. */
export function directionCounts(rows: readonly CommitmentRow[], state: StateKey): Record<Direction, number> {
  const of = rowsOfState(rows, state);
  return { theirs: rowsOfDirection(of, "theirs").length, mine: rowsOfDirection(of, "mine").length, other: rowsOfDirection(of, "other").length };
}

/** The state filter that shows a row of this state. */
export function stateKeyOfRow(row: unknown): StateKey {
  switch (asFields(row).state) {
    case "proposed":
      return "asks";
    case "open":
      return "open";
    case "done":
      return "done";
    case "declined":
      return "declined";
    default:
      return "all";
  }
}

/** A due date the owner typed: a real calendar date "YYYY-MM-DD" from year 1 on. */
export function dueDateAccepted(text: unknown): boolean {
  return validDateOnly(asText(text).trim());
}

export type PickerSide = "committer" | "counterparty";

/** The picker's candidates: persons (and, for the counterparty, organisations), less the party the side names, matching the filter. */
export function pickerCandidates(entries: readonly NetworkEntry[], side: PickerSide, currentSlug: string, filter: string): { all: NetworkEntry[]; matching: NetworkEntry[] } {
  const all = (asArray(entries) as NetworkEntry[]).filter((entry) => {
    const kind = asFields(entry).kind;
    return (side === "committer" ? kind === "person" : kind === "person" || kind === "org") && asText(asFields(entry).slug) !== asText(currentSlug);
  });
  const needle = asText(filter).toLowerCase();
  return { all, matching: all.filter((entry) => asText(asFields(entry).label).toLowerCase().includes(needle)) };
}

function party(row: unknown, side: "committer" | "to"): { slug: string; label: string } {
  const fields = asFields(asFields(row)[side]);
  return { slug: asText(fields.slug), label: asText(fields.label) };
}

/** The verbs of a proposed row's two sides by its kind. */
export function proposalVerbs(row: CommitmentRow): { committer: string; counterparty: string } {
  switch (asText(asFields(row).proposal_kind)) {
    case "offer":
      return { committer: "offers", counterparty: "is offered" };
    case "conditional":
      return { committer: "promises", counterparty: "is promised" };
    default:
      return { committer: "is asked", counterparty: "asked" };
  }
}

/** The name of a proposed row's side: "you" for the owner's side, else the party's label. */
export function sideName(row: CommitmentRow, side: PickerSide): string {
  const fields = asFields(row);
  if (side === "committer") return fields.direction === "mine" ? "you" : party(row, "committer").label;
  return fields.toIsOwner === true || fields.direction === "theirs" ? "you" : party(row, "to").label;
}

function titleOf(row: unknown): string {
  return asText(asFields(row).title);
}

export function committerChangeLabel(row: CommitmentRow): string {
  return `Change who delivers \u201c${titleOf(row)}\u201d, now ${party(row, "committer").label}`;
}

export function counterpartyAssignLabel(row: CommitmentRow): string {
  return `Assign \u201c${party(row, "to").label}\u201d to a person or organization`;
}

export function counterpartyChangeLabel(row: CommitmentRow): string {
  return `Change who \u201c${titleOf(row)}\u201d is owed to, now ${asFields(row).direction === "theirs" ? "you" : party(row, "to").label}`;
}

export function pencilLabel(row: CommitmentRow, side: PickerSide): string {
  const verbs = proposalVerbs(row);
  return `Change who ${side === "committer" ? verbs.committer : verbs.counterparty} \u201c${titleOf(row)}\u201d, now ${sideName(row, side)}`;
}

export function dueButtonLabel(row: CommitmentRow): string {
  return `${asText(asFields(row).due_date) !== "" ? "Edit" : "Set"} due date for \u201c${titleOf(row)}\u201d`;
}

export function pickerLabel(row: CommitmentRow, side: PickerSide): string {
  if (side === "committer") return `Change who delivers \u201c${titleOf(row)}\u201d`;
  const to = party(row, "to");
  if (to.slug === "") return `Assign \u201c${to.label}\u201d to someone on your Network`;
  return `Reassign \u201c${titleOf(row)}\u201d to someone on your Network`;
}

export function pickerEmptyText(side: PickerSide): string {
  return side === "committer"
    ? "No people are available to assign as the person delivering."
    : "No people or organizations recognized yet \u2014 there is nobody to assign this to.";
}

export function noMatchText(filter: string): string {
  return `No one on your Network matches \u201c${asText(filter).trim()}\u201d.`;
}

/** The reassignment act's fields for a picked candidate. */
export function reassignFields(row: CommitmentRow, side: PickerSide, slug: string): Record<string, string> {
  const groupId = asText(asFields(row).id);
  const picked = asText(slug);
  return side === "committer" ? { group_id: groupId, side: "committer", committer_slug: picked } : { group_id: groupId, counterparty_slug: picked };
}

/**
 * The served claims that ground a row, in the served view's order. A screen listing many
 * rows passes one `index` of the view, so each row costs its own refs, not the view's
 * claims.
 */
export function rowClaims(view: ViewInput, row: unknown, index: ViewIndex = new ViewIndex(view)): Fields[] {
  return index.claimsWithIds(asArray(asFields(row).refs).filter((ref): ref is string => typeof ref === "string"));
}

/** The row's citations that no claim of the row cites: the raw sources kept for it. */
export function looseCitations(view: ViewInput, row: unknown, index: ViewIndex = new ViewIndex(view)): { ref: string; quote: string }[] {
  const cited = new Set(rowClaims(view, row, index).map((claim) => asText(claim.cited_ref)));
  return asArray(asFields(row).citations)
    .map((citation) => ({ ref: asText(asFields(citation).ref), quote: asText(asFields(citation).quote) }))
    .filter((citation) => !cited.has(citation.ref));
}

/** How a loose citation's source is named: the mail's label when the view knows it, never a raw ledger key. */
export function citationSourceLabel(view: ViewInput, ref: unknown): string {
  const text = asText(ref);
  const mail = artifactById(view, text);
  return asText(mail?.label) || refLabel(view, text);
}
