// Commitment rules: what the engine cannot know about a commitment is the clock and who
// the owner is in this window. Whether a row is late, whether the owner owes it or is
// owed it, and whether a proposal waits on the owner's answer are computed here, the
// same way on every screen, from a served row, the owner's slugs and the time.
//
// "Today" is the local calendar date of the time given, written "YYYY-MM-DD"; dates
// compare as such texts.

import { CORRESPONDENCE_TYPES, KL_ASK_TYPES_DEFAULT, type ViewInput } from "../kl/types";
import { daysBetweenKeys, keyParts, localDayKey, MONTHS, validDateOnly } from "./calendar";
import { asArray, asFields, asText, isFields, viewMember, type Fields } from "./guards";

export { CORRESPONDENCE_TYPES, KL_ASK_TYPES_DEFAULT } from "../kl/types";
export { ISO_DATE_RE, MONTHS, validDateOnly } from "./calendar";

export const CORRESPONDENCE_LABELS: ReadonlyMap<string, string> = new Map([
  ["my-organization", "My organization"],
  ["known", "People known to me"],
  ["outside-organization", "Outside organization"],
  ["personal", "Personal"],
  ["institution", "Institution"],
  ["automated", "Automated service"],
  ["group", "Group or broadcast"],
  ["recruiting", "Recruiting"],
  ["solicitation", "Solicitation"],
  ["spam", "Spam or phishing"],
]);

const KNOWN_TYPES: ReadonlySet<string> = new Set(CORRESPONDENCE_TYPES);

export type Direction = "mine" | "theirs" | "other";

export interface Asker {
  /** Present only when known. */
  slug?: string;
  label: string;
  isOwner: boolean;
}

/** A served commitment with the fields the page sets, which replace any served value. */
export type CommitmentRow = Fields & {
  title: string;
  overdue: boolean;
  direction: Direction;
  asker?: Asker;
  toIsOwner: boolean;
};

/** The owner's slugs as a set, whatever form they were handed in. */
export function ownerSet(owners: unknown): ReadonlySet<string> {
  if (owners instanceof Set) return owners as ReadonlySet<string>;
  const set = new Set<string>();
  for (const slug of asArray(owners)) if (typeof slug === "string") set.add(slug);
  return set;
}

/**
 * The owner's slugs: the identities marked as the user's own; when there is none, the
 * identities one of whose addresses is the owner's address.
 */
export function ownerSlugs(view: ViewInput, email: unknown): Set<string> {
  const identities = viewMember(view, "identities");
  const own = new Set<string>();
  for (const identity of identities) {
    const slug = asText(identity.slug);
    if (identity.user === true && slug !== "") own.add(slug);
  }
  if (own.size > 0) return own;
  const address = asText(email).trim().toLowerCase();
  if (address === "") return own;
  for (const identity of identities) {
    const slug = asText(identity.slug);
    if (slug === "") continue;
    if (asArray(identity.handles).some((handle) => typeof handle === "string" && handle.toLowerCase() === address)) {
      own.add(slug);
    }
  }
  return own;
}

function todayOf(nowMs: unknown): string {
  return localDayKey(nowMs);
}

function partySlug(party: unknown): string {
  return asText(asFields(party).slug);
}

function isOwnerSlug(owners: ReadonlySet<string>, slug: string): boolean {
  return slug !== "" && owners.has(slug);
}

export function isOverdue(dueDate: unknown, nowMs: number): boolean {
  const due = asText(dueDate);
  return due !== "" && due < todayOf(nowMs);
}

export function hasEngineDirection(c: unknown): boolean {
  const direction = asFields(c).direction;
  return direction === "mine" || direction === "theirs" || direction === "other";
}

export function directionOf(c: unknown, owners: ReadonlySet<string>): Direction {
  const served = asFields(c);
  if (hasEngineDirection(served)) return served.direction as Direction;
  const set = ownerSet(owners);
  if (isOwnerSlug(set, partySlug(served.committer))) return "mine";
  if (isOwnerSlug(set, partySlug(served.to))) return "theirs";
  return "other";
}

/** Who asked: the served requester; for a row without an engine direction, else `to`. */
export function askerOf(c: unknown, owners: ReadonlySet<string>): Asker | undefined {
  const served = asFields(c);
  const set = ownerSet(owners);
  let party: Fields | undefined;
  if (isFields(served.requester)) party = served.requester;
  else if (!hasEngineDirection(served) && isFields(served.to)) party = served.to;
  if (party === undefined) return undefined;
  const slug = party.slug;
  const asker: Asker = { label: asText(party.label), isOwner: false };
  if (typeof slug === "string") asker.slug = slug;
  const askerSlug = asText(slug);
  asker.isOwner =
    isOwnerSlug(set, askerSlug) || (served.direction === "theirs" && askerSlug !== "" && askerSlug === partySlug(served.to));
  return asker;
}

export function isLive(row: unknown): boolean {
  const state = asFields(row).state;
  return state === "proposed" || state === "open";
}

/** One served commitment as a commitment row at the given time. */
export function commitmentRow(c: unknown, owners: ReadonlySet<string>, nowMs: number): CommitmentRow {
  const served = asFields(c);
  const set = ownerSet(owners);
  const title = asText(served.title) || asText(served.what);
  const row: Record<string, unknown> = { ...served };
  delete row.asker;
  const asker = askerOf(served, set);
  if (asker !== undefined) row.asker = asker;
  row.title = title;
  row.overdue = isLive(served) && isOverdue(served.due_date, nowMs);
  row.direction = directionOf(served, set);
  row.toIsOwner = isOwnerSlug(set, partySlug(served.to));
  return row as CommitmentRow;
}

function tierOf(row: Fields): [number, string] {
  const due = asText(row.due_date);
  if (row.overdue === true) return [0, due];
  if (due !== "") return [1, due];
  return [2, ""];
}

/** Late rows first, then rows with a due date, then the rest; earlier dates first. */
export function compareRows(a: unknown, b: unknown): number {
  const [tierA, dateA] = tierOf(asFields(a));
  const [tierB, dateB] = tierOf(asFields(b));
  if (tierA !== tierB) return tierA - tierB;
  return dateA < dateB ? -1 : dateA > dateB ? 1 : 0;
}

/** The served commitments as rows, sorted by `compareRows`; equal keys keep served order. */
export function commitmentRows(view: ViewInput, owners: ReadonlySet<string>, nowMs: number): CommitmentRow[] {
  const set = ownerSet(owners);
  return viewMember(view, "commitments")
    .map((c) => commitmentRow(c, set, nowMs))
    .sort(compareRows);
}

export function liveRows<T>(rows: readonly T[]): T[] {
  return asArray(rows).filter(isLive) as T[];
}

export function doneRows<T>(rows: readonly T[]): T[] {
  return asArray(rows).filter((row) => asFields(row).state === "done") as T[];
}

export function declinedRows<T>(rows: readonly T[]): T[] {
  return asArray(rows).filter((row) => asFields(row).state === "declined") as T[];
}

export function isDueToday(row: unknown, nowMs: number): boolean {
  const fields = asFields(row);
  return isLive(fields) && fields.overdue !== true && asText(fields.due_date) === todayOf(nowMs) && todayOf(nowMs) !== "";
}

function daysLate(due: string, nowMs: number): number {
  const late = daysBetweenKeys(due, todayOf(nowMs));
  return late > 0 ? late : 0;
}

/** The due label: "Mar 3", the mail's own phrase, or "no date"; late rows add the days late. */
export function dueText(row: unknown, nowMs: number): string {
  const fields = asFields(row);
  const due = asText(fields.due_date);
  const parts = keyParts(due);
  const dated = parts !== null && parts.month >= 0 && parts.month <= 11;
  let text = dated ? `${MONTHS[parts.month]} ${parts.day}` : asText(fields.raw_temporal).trim() || "no date";
  if (fields.overdue === true && dated) {
    const late = daysLate(due, nowMs);
    if (late >= 1) text += late === 1 ? " \u00b7 1 day late" : ` \u00b7 ${late} days late`;
  }
  return text;
}

/** The made date as [month-day text, year text], or null when it is not known. */
function madeDate(row: unknown): [string, string] | null {
  const madeAt = asText(asFields(row).made_at);
  if (madeAt === "") return null;
  const day = madeAt.slice(0, 10);
  if (!validDateOnly(day)) return null;
  if (madeAt.length > 10 && Number.isNaN(Date.parse(madeAt))) return null;
  const parts = keyParts(day);
  if (parts === null) return null;
  return [`${MONTHS[parts.month]} ${parts.day}`, day.slice(0, 4)];
}

/** "Made Mar 3, 2025", or "Date made unknown". */
export function madeText(row: unknown): string {
  const made = madeDate(row);
  return made === null ? "Date made unknown" : `Made ${made[0]}, ${made[1]}`;
}

/** "asked Mar 3" this year, "asked Dec 30, 2024" another year; "" without a made date. */
export function askedText(row: unknown, nowMs: number): string {
  const made = madeDate(row);
  if (made === null) return "";
  const thisYear = todayOf(nowMs).slice(0, 4);
  return made[1] === thisYear ? `asked ${made[0]}` : `asked ${made[0]}, ${made[1]}`;
}

/** The owner's words on a decline or close, when the owner set the state. */
export function ownerReason(row: unknown): string {
  const fields = asFields(row);
  return fields.set_by === "owner" ? asText(fields.reason).trim() : "";
}

export function correspondenceLabel(type: unknown): string {
  return (typeof type === "string" && CORRESPONDENCE_LABELS.get(type)) || "Type unknown";
}

// ---------------------------------------------------------------------------
// Asks and proposals

function proposalKind(row: Fields): string {
  const kind = asText(row.proposal_kind);
  return kind === "" ? "ask" : kind;
}

/** Any proposal waiting for an answer. */
export function isAsk(row: unknown): boolean {
  return asFields(row).state === "proposed";
}

/** A proposal in which somebody asked the committer to do something. */
export function isProposedAsk(row: unknown): boolean {
  const fields = asFields(row);
  return fields.state === "proposed" && proposalKind(fields) === "ask";
}

/** Somebody asked the owner. */
export function isAskOfOwner(row: unknown): boolean {
  return isProposedAsk(row) && asFields(row).direction === "mine";
}

/** The proposal needs the owner's answer. */
export function waitsOnOwner(row: unknown): boolean {
  const fields = asFields(row);
  if (fields.state !== "proposed") return false;
  const kind = proposalKind(fields);
  if (kind === "ask") return fields.direction === "mine";
  if (kind === "offer" || kind === "conditional") return fields.toIsOwner === true || fields.direction === "theirs";
  return false;
}

/** The ask types the owner has on: the served choice, else the default seven. */
export function askTypesOf(view: ViewInput): string[] {
  const served = asFields(view).askTypes;
  if (!Array.isArray(served)) return [...KL_ASK_TYPES_DEFAULT];
  return served.filter((type): type is string => typeof type === "string");
}

/** True when the row's asker type is on, or the row has no known type. */
export function typeIsOn(row: unknown, on: unknown): boolean {
  const type = asFields(row).correspondence;
  if (typeof type !== "string" || !KNOWN_TYPES.has(type)) return true;
  return on instanceof Set ? on.has(type) : asArray(on).includes(type);
}

export function isShownAsk(row: unknown, on: unknown): boolean {
  return isAskOfOwner(row) && typeIsOn(row, on);
}

/** An ask of the owner whose asker type the owner turned off: kept out of the briefing and its counts. */
export function isSwitchedOffAsk(row: unknown, on: unknown): boolean {
  return isAskOfOwner(row) && !typeIsOn(row, on);
}

export interface ProposalSide {
  label: string;
  /** Present only when known. */
  slug?: string;
  you: boolean;
}

export interface ProposalSentence {
  subject: ProposalSide;
  verb: "offer" | "offers" | "ask" | "asks";
  object: ProposalSide;
}

function side(party: unknown, you: boolean): ProposalSide {
  const fields = asFields(party);
  const out: ProposalSide = { label: asText(fields.label), you };
  if (typeof fields.slug === "string") out.slug = fields.slug;
  return out;
}

/** Who offers or asks what of whom, for an offer or an ask with a known asker; else null. */
export function proposalSentence(row: unknown): ProposalSentence | null {
  const fields = asFields(row);
  if (fields.state !== "proposed") return null;
  const kind = proposalKind(fields);
  const ownerDelivers = fields.direction === "mine";
  if (kind === "offer") {
    return {
      subject: side(fields.committer, ownerDelivers),
      verb: ownerDelivers ? "offer" : "offers",
      object: side(fields.to, fields.toIsOwner === true || fields.direction === "theirs"),
    };
  }
  if (kind === "ask" && isFields(fields.asker)) {
    const askerIsOwner = fields.asker.isOwner === true;
    return {
      subject: side(fields.asker, askerIsOwner),
      verb: askerIsOwner ? "ask" : "asks",
      object: side(fields.committer, ownerDelivers),
    };
  }
  return null;
}

export function waitsForText(row: unknown): string {
  const fields = asFields(row);
  if (fields.direction === "mine") return "Waits for your answer";
  return `Waits for ${asText(asFields(fields.committer).label)}`;
}

export type StateTone = "done" | "declined" | "waiting" | "open" | "late";

export function stateTone(row: unknown): StateTone {
  const fields = asFields(row);
  if (fields.state === "done") return "done";
  if (fields.state === "declined") return "declined";
  if (fields.state === "proposed") return waitsOnOwner(fields) ? "waiting" : "open";
  return fields.state === "open" && fields.overdue === true ? "late" : "open";
}

export function stateLabel(row: unknown): string {
  const fields = asFields(row);
  if (fields.state === "proposed") {
    const kind = proposalKind(fields);
    if (kind === "conditional") return "Conditional";
    if (kind === "offer") return "Offer";
    return waitsForText(fields);
  }
  if (fields.state === "done") return "Done";
  if (fields.state === "declined") return "Declined";
  if (fields.state === "open" && fields.overdue === true) return "Open \u00b7 late";
  return "Open";
}
