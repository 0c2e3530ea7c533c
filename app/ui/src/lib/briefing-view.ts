// The briefing screen's record of what is new: the inventory of what the screen can
// call new, the sets the store keeps of what was shown and what was seen, which items
// are fresh, and the note and sync lines. Pure: the view, the owners, the run and the
// time come in as arguments.

import type { ViewInput } from "../kl/types";
import { formatClockTime } from "./briefing-schedule";
import { briefingItems, claimKeys, needsYouCount, type BriefingClaim } from "./briefing-days";
import { askTypesOf, commitmentRows, isShownAsk, isSwitchedOffAsk, ownerSet } from "./commitments";
import { asArray, asFields, asText, asTexts, viewMember } from "./guards";
import { reviewItems } from "./knowledge";
import { trackedProjects } from "./selectors";

export interface InventoryClaim {
  claimRef: string;
  subject: string;
  text: string;
}

export interface BriefingInventory {
  claims: InventoryClaim[];
  commitments: { id: string; ask: boolean }[];
  review: string[];
  people: string[];
  switchedOffAsks: string[];
}

/** The same content as sets: what the store keeps as shown and as seen. */
export interface InventorySet {
  claims: ReadonlySet<string>;
  commitments: ReadonlySet<string>;
  review: ReadonlySet<string>;
  people: ReadonlySet<string>;
}

export function briefingInventory(view: ViewInput, owners: ReadonlySet<string>): BriefingInventory {
  const set = ownerSet(owners);
  const items = briefingItems(view, set);
  const claims: InventoryClaim[] = [];
  const held = new Set<string>();
  for (const claim of items.claims) {
    const keys = claimKeys(claim);
    if (keys.some((key) => held.has(key))) continue;
    for (const key of keys) held.add(key);
    claims.push({ claimRef: claim.claimRef, subject: claim.subject, text: claim.text });
  }
  const on = askTypesOf(view);
  const commitments: BriefingInventory["commitments"] = [];
  const switchedOffAsks: string[] = [];
  for (const row of commitmentRows(view, set, 0)) {
    const id = asText(row.id);
    if (id === "") continue;
    if (isSwitchedOffAsk(row, on)) {
      switchedOffAsks.push(id);
      continue;
    }
    commitments.push({ id, ask: isShownAsk(row, on) });
  }
  const review: string[] = [];
  const once = (key: string) => {
    if (!review.includes(key)) review.push(key);
  };
  const questions = reviewItems(view);
  questions.conflicts.forEach((conflict, position) => once(`conflict:${asText(conflict.conflict_ref) || String(position)}`));
  for (const proposal of questions.proposals) once(`proposal:${asText(proposal.key)}`);
  for (const pair of questions.pairs) once(`pair:${pair.key}`);
  const people = [...new Set(items.people.map((person) => person.slug))];
  return { claims, commitments, review, people, switchedOffAsks };
}

/** An inventory read defensively: a member that is not a list reads as empty. */
function inventoryOf(value: unknown): BriefingInventory {
  const fields = asFields(value);
  return {
    claims: asArray(fields.claims).map((claim) => asFields(claim) as unknown as InventoryClaim),
    commitments: asArray(fields.commitments).map((entry) => ({ id: asText(asFields(entry).id), ask: asFields(entry).ask === true })),
    review: asTexts(fields.review),
    people: asTexts(fields.people),
    switchedOffAsks: asTexts(fields.switchedOffAsks),
  };
}

export function inventorySet(value: BriefingInventory): InventorySet {
  const inventory = inventoryOf(value);
  const claims = new Set<string>();
  for (const claim of inventory.claims) for (const key of claimKeys(claim)) claims.add(key);
  return {
    claims,
    commitments: new Set([...inventory.commitments.map((entry) => entry.id), ...inventory.switchedOffAsks]),
    review: new Set(inventory.review),
    people: new Set(inventory.people),
  };
}

function isInventorySet(value: unknown): value is InventorySet {
  const fields = asFields(value);
  return fields.claims instanceof Set && fields.commitments instanceof Set && fields.review instanceof Set && fields.people instanceof Set;
}

/** What is new since the owner last looked. */
export interface FreshItems {
  claims: ReadonlySet<string>;
  commitments: ReadonlySet<string>;
  asks: ReadonlySet<string>;
  review: ReadonlySet<string>;
  people: ReadonlySet<string>;
  /** How many fresh facts (each entry once, however many keys it has). */
  claimCount: number;
}

/**
 * The fresh items: of the inventory (or, while settling, of its items that `shown`
 * holds), those that `seen` does not hold. With nothing seen yet, nothing is fresh.
 * Switched-off asks are never fresh.
 */
export function freshItems(value: BriefingInventory, shown: unknown, seen: unknown, settling: boolean): FreshItems {
  const inventory = inventoryOf(value);
  const none: FreshItems = { claims: new Set(), commitments: new Set(), asks: new Set(), review: new Set(), people: new Set(), claimCount: 0 };
  if (!isInventorySet(seen)) return none;
  const base = settling === true && isInventorySet(shown) ? shown : null;
  const inBase = (set: keyof InventorySet, keys: readonly string[]) => base === null || keys.some((key) => base[set].has(key));
  const claims = new Set<string>();
  let claimCount = 0;
  for (const claim of inventory.claims) {
    const keys = claimKeys(claim);
    if (!inBase("claims", keys) || keys.some((key) => seen.claims.has(key))) continue;
    claimCount += 1;
    for (const key of keys) claims.add(key);
  }
  const commitments = new Set<string>();
  const asks = new Set<string>();
  for (const entry of inventory.commitments) {
    if (!inBase("commitments", [entry.id]) || seen.commitments.has(entry.id)) continue;
    (entry.ask ? asks : commitments).add(entry.id);
  }
  const review = new Set(inventory.review.filter((key) => inBase("review", [key]) && !seen.review.has(key)));
  const people = new Set(inventory.people.filter((slug) => inBase("people", [slug]) && !seen.people.has(slug)));
  return { claims, commitments, asks, review, people, claimCount };
}

/** True when a briefing claim is one of the fresh facts. */
export function isFreshClaim(fresh: FreshItems, claim: BriefingClaim | InventoryClaim): boolean {
  const keys = asFields(fresh).claims;
  return keys instanceof Set && claimKeys(claim).some((key) => keys.has(key));
}

function sizeOf(value: unknown): number {
  return value instanceof Set ? value.size : 0;
}

function part(n: number, one: string, many: string): string {
  return `${n} new ${n === 1 ? one : many}`;
}

/** "Since you last looked: 2 new facts, 1 new ask." — or "" when nothing is fresh. */
export function briefingNote(fresh: FreshItems, finishedAt: string): string {
  const fields = asFields(fresh);
  const counts: [number, string, string][] = [
    [typeof fields.claimCount === "number" ? fields.claimCount : 0, "fact", "facts"],
    [sizeOf(fields.commitments), "commitment", "commitments"],
    [sizeOf(fields.asks), "ask", "asks"],
    [sizeOf(fields.review), "Review question", "Review questions"],
    [sizeOf(fields.people), "person", "people"],
  ];
  const parts = counts.filter(([n]) => n > 0).map(([n, one, many]) => part(n, one, many));
  if (parts.length === 0) return "";
  const at = asText(finishedAt);
  const head = at !== "" ? `Sync finished at ${at}.` : "Since you last looked:";
  return `${head} ${parts.join(", ")}.`;
}

/** A moment's local hours and minutes, as the page writes a time of day; "" when it does not parse. */
export function clockTimeOf(moment: unknown): string {
  const ms = typeof moment === "number" ? moment : typeof moment === "string" && moment !== "" ? Date.parse(moment) : Number.NaN;
  if (!Number.isFinite(ms)) return "";
  const date = new Date(ms);
  return formatClockTime(`${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`);
}

/** The line an ended run leaves: "" for a run that ended well or has no outcome. */
export function syncEndedLine(run: unknown): string {
  const fields = asFields(run);
  const outcome = asText(fields.outcome);
  if (outcome === "" || outcome === "ok") return "";
  const time = clockTimeOf(fields.endedAt);
  const at = time === "" ? "" : ` at ${time}`;
  if (outcome === "cancelled") return `The sync stopped${at}, before it ended. The briefing shows what it has.`;
  const error = asText(fields.error).trim().replace(/\.$/, "");
  return `The sync failed${at}${error === "" ? "" : `: ${error}`}. The briefing shows what it has.`;
}

/** The run's end as the note's "Sync finished at" time, when it ended well. */
export function syncFinishedAt(lastRun: unknown): string {
  const fields = asFields(lastRun);
  return fields.outcome === "ok" ? clockTimeOf(fields.endedAt) : "";
}

/** Nothing has been read in: no identities, no tracked projects, no authored articles, nothing needs the owner. */
export function isEmptyWorkspace(view: ViewInput, owners: ReadonlySet<string>): boolean {
  return (
    viewMember(view, "identities").length === 0 &&
    trackedProjects(view).length === 0 &&
    viewMember(view, "articles").length === 0 &&
    needsYouCount(view, ownerSet(owners)) === 0
  );
}

/** The health's follow-up work still runs: answered, without failure, and not idle or with work queued. */
export function followUpBusy(health: unknown): boolean {
  const followUp = asFields(asFields(health).followUp);
  if (followUp.failure !== undefined && followUp.failure !== null) return false;
  const queued = typeof followUp.queued === "number" ? followUp.queued : 0;
  return asText(followUp.phase) !== "idle" || queued > 0;
}
