// The briefing timeline: day by day, newest first, what the owner's mail said — the
// facts that reached each subject, the commitments made, the people who wrote for the
// first time — with today's due and late rows, a split at the moment the day's briefing
// was ready, and quiet stretches folded into one entry. The Briefing screen and the
// command-line briefing script both compute it here, so they agree for the same view,
// owners, time and ready time.

import type { ViewInput } from "../kl/types";
import { daysBetweenKeys, keyParts, localDayKey, localTime, monthDay, shiftKey, utcDay, validDateOnly, WEEKDAYS } from "./calendar";
import { claimSentenceIn, labelledValue, readsAsSentence } from "./claim-words";
import { commitmentRows, askTypesOf, compareRows, isShownAsk, isSwitchedOffAsk, ownerSet, type CommitmentRow } from "./commitments";
import { asArray, asFields, asFieldsList, asText, isFields, localeOrder } from "./guards";
import { reviewCount, reviewItems, type ReviewItems } from "./knowledge";
import { isOwnRecordFact } from "./own-record";
import { kindRank, kindsOf, ViewIndex, type Kind } from "./user-facing";

export { localDayKey, MONTHS, WEEKDAYS } from "./calendar";

/** Facts shown in an article row before "more". */
export const FOLD_LIMIT = 5;
/** Touched articles shown before "more". */
export const TOUCHED_LIMIT = 6;
/** Titles the "shown under" line names before "and N more". */
export const SHOWN_UNDER_LIMIT = 2;
/** Non-quiet days on the first page of the timeline, and days added per step. */
export const FIRST_DAY_PAGE = 3;
export const DAY_PAGE_STEP = 7;
/** The route query that opens the briefing on "Needs you". */
export const NEEDS_QUERY: Readonly<{ needs: string }> = { needs: "1" };

export interface BriefingClaim {
  /** The served claim id; "" for a record fact without one. */
  claimRef: string;
  /** The subject slug the fact is about; "" when not known. */
  subject: string;
  text: string;
  citedRef: string;
  atMs: number;
  /** The fact is a served claim, so it has a quote to open. */
  cited: boolean;
}

export interface ClaimItem {
  /** The record's slug. */
  slug: string;
  kinds: Kind[];
  claim: BriefingClaim;
}

export interface NewPerson {
  slug: string;
  label: string;
  /** The first time the person wrote. */
  atMs: number;
  /** The newest ask this person sent whose asker type the owner switched off. */
  ask?: { title: string; type: string };
}

export interface ArticleRow {
  slug: string;
  title: string;
  kinds: Kind[];
  /** The facts first shown here, newest first. */
  claims: BriefingClaim[];
  shownAbove: { count: number; under: string[] };
}

export interface TouchedArticle {
  slug: string;
  title: string;
  claims: BriefingClaim[];
}

export interface Segment {
  articles: ArticleRow[];
  touched: TouchedArticle[];
  commitments: CommitmentRow[];
  people: NewPerson[];
}

export interface BriefingDay {
  key: string;
  isToday: boolean;
  /** The split time: today only, and only when the briefing was ready today. */
  readyAt: number | null;
  /** The items at or after `readyAt`; null without a split. */
  after: Segment | null;
  before: Segment;
  dueToday: CommitmentRow[];
  overdue: CommitmentRow[];
}

export interface QuietEntry {
  type: "quiet";
  from: string;
  to: string;
  days: number;
}

export interface DayEntry {
  type: "day";
  day: BriefingDay;
}

export type TimelineEntry = QuietEntry | DayEntry;

/** What the stack may hold: claim keys, commitment ids and people's slugs. */
export interface Selection {
  claims?: ReadonlySet<string>;
  commitments?: ReadonlySet<string>;
  people?: ReadonlySet<string>;
}

// ---------------------------------------------------------------------------
// Days and words

/** Milliseconds of a date text: a "YYYY-MM-DD" is local midnight, anything else is parsed. */
export function instantOf(text: unknown): number | null {
  if (typeof text !== "string" || text === "") return null;
  if (/^\d{4}-\d{2}-\d{2}$/.test(text)) {
    if (!validDateOnly(text)) return null;
    const parts = keyParts(text);
    return parts === null ? null : localTime(parts.year, parts.month, parts.day);
  }
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

export function partsOf(key: unknown): { year: number; month: number; day: number } {
  return keyParts(key) ?? { year: Number.NaN, month: Number.NaN, day: Number.NaN };
}

/** The day key n calendar days later, walking the local calendar. */
export function shiftDay(key: unknown, n: unknown): string {
  return shiftKey(key, n);
}

/** Calendar days between two day keys, counted between their UTC midnights. */
export function daysBetween(older: unknown, newer: unknown): number {
  return daysBetweenKeys(older, newer);
}

/** "Mar 3", with ", YYYY" when the year is not today's. */
export function shortDay(key: unknown, todayKey: unknown): string {
  const words = monthDay(key);
  if (words === null) return "";
  const year = (key as string).slice(0, 4);
  return year === asText(todayKey).slice(0, 4) ? words : `${words}, ${year}`;
}

/** "Tue, Mar 3". */
export function weekdayDay(key: unknown, todayKey: unknown): string {
  const parts = keyParts(key);
  if (parts === null) return "";
  const weekday = WEEKDAYS[new Date(utcDay(parts.year, parts.month, parts.day)).getUTCDay()] ?? "";
  return `${weekday}, ${shortDay(key, todayKey)}`;
}

/** "Today · Tue, Mar 3", "Yesterday · Mon, Mar 2" or "Sun, Mar 1". */
export function dayHeading(key: unknown, nowMs: unknown): string {
  const today = localDayKey(nowMs);
  const words = weekdayDay(key, today);
  if (key === today) return `Today \u00b7 ${words}`;
  if (key === shiftKey(today, -1)) return `Yesterday \u00b7 ${words}`;
  return words;
}

/** "Nothing to show for Tue, Mar 3", or "Nothing to show for 4 days · Feb 26 to Mar 1". */
export function quietText(entry: unknown, nowMs: unknown): string {
  const fields = asFields(entry);
  const today = localDayKey(nowMs);
  if (fields.days === 1) return `Nothing to show for ${weekdayDay(fields.from, today)}`;
  return `Nothing to show for ${String(fields.days)} days \u00b7 ${shortDay(fields.from, today)} to ${shortDay(fields.to, today)}`;
}

/** "+N shown under <titles>", naming at most two titles; "" when nothing was shown above. */
export function shownAboveText(row: unknown): string {
  const shown = asFields(asFields(row).shownAbove);
  const count = typeof shown.count === "number" ? shown.count : 0;
  if (count <= 0) return "";
  const under = asArray(shown.under).map((title) => asText(title));
  let list: string;
  if (under.length <= SHOWN_UNDER_LIMIT) list = under.join(" and ");
  else list = `${under.slice(0, SHOWN_UNDER_LIMIT).join(", ")} and ${under.length - SHOWN_UNDER_LIMIT} more`;
  return `+${count} shown under ${list}`;
}

export function foldList<T>(items: readonly T[], n: number): { shown: T[]; more: T[] } {
  const list = asArray(items) as T[];
  const limit = typeof n === "number" && n > 0 ? Math.floor(n) : 0;
  return { shown: list.slice(0, limit), more: list.slice(limit) };
}

function segmentIsEmpty(segment: unknown): boolean {
  const fields = asFields(segment);
  return asArray(fields.articles).length === 0 && asArray(fields.commitments).length === 0 && asArray(fields.people).length === 0;
}

/** Nothing to show on the day; touched articles do not count. */
export function isQuietDay(day: unknown): boolean {
  const fields = asFields(day);
  return (
    segmentIsEmpty(fields.before) &&
    segmentIsEmpty(fields.after) &&
    asArray(fields.dueToday).length === 0 &&
    asArray(fields.overdue).length === 0
  );
}

/** The entries up to the n-th day that is not quiet, and how many day entries lie beyond. */
export function pageOfDays(entries: readonly TimelineEntry[], n: number): { shown: TimelineEntry[]; earlier: number } {
  const list = asArray(entries) as TimelineEntry[];
  let full = 0;
  for (let i = 0; i < list.length; i += 1) {
    const entry = asFields(list[i]);
    if (entry.type !== "day" || isQuietDay(entry.day)) continue;
    full += 1;
    if (full >= n) {
      const earlier = list.slice(i + 1).filter((later) => asFields(later).type === "day").length;
      return { shown: list.slice(0, i + 1), earlier };
    }
  }
  return { shown: list.slice(), earlier: 0 };
}

/**
 * The entries of `next`, each day that equals the same day of `previous` (same key, same
 * content) replaced by that earlier object. A view reload that changes nothing then hands
 * the screen the very day objects it already shows, and no day renders again.
 */
export function keepUnchangedDays(previous: readonly TimelineEntry[] | undefined, next: readonly TimelineEntry[]): TimelineEntry[] {
  const earlier = new Map<string, { entry: DayEntry; text: string }>();
  for (const entry of asArray(previous) as TimelineEntry[]) {
    if (asFields(entry).type === "day") earlier.set(asText(asFields((entry as DayEntry).day).key), { entry: entry as DayEntry, text: JSON.stringify(entry) });
  }
  return (asArray(next) as TimelineEntry[]).map((entry) => {
    if (asFields(entry).type !== "day") return entry;
    const same = earlier.get(asText(asFields((entry as DayEntry).day).key));
    return same !== undefined && same.text === JSON.stringify(entry) ? same.entry : entry;
  });
}

// ---------------------------------------------------------------------------
// Items

/** The keys by which a fact is known across views: its claim id, and its subject and words. */
export function claimKeys(claim: unknown): string[] {
  const fields = asFields(claim);
  const words = `~${asText(fields.subject)} ${asText(fields.text)}`;
  const ref = asText(fields.claimRef);
  return ref !== "" ? [ref, words] : [words];
}

export function holdsClaim(keys: unknown, claim: unknown): boolean {
  if (!(keys instanceof Set)) return false;
  return claimKeys(claim).some((key) => keys.has(key));
}

function collectClaimsIn(index: ViewIndex): ClaimItem[] {
  const quietSenders = new Set<string>();
  for (const identity of index.member("identities")) {
    if (identity.automated === true || identity.list === true) quietSenders.add(asText(identity.slug));
  }
  const identitySlugs = index.identitySlugs();
  const out: ClaimItem[] = [];
  for (const record of index.member("records")) {
    const slug = asText(record.slug);
    if (slug === "" || asText(record.adopted_by) !== "" || quietSenders.has(slug)) continue;
    const found = kindsOf(record.subject_kind);
    const kinds: Kind[] = found.length > 0 ? found : ["other"];
    const isContact = identitySlugs.has(slug);
    const taken = new Set<string>();
    for (const fact of asFieldsList(record.claims)) {
      const ref = asText(fact.claim_ref);
      if (ref !== "") {
        if (taken.has(ref)) continue;
        taken.add(ref);
      }
      const atMs = instantOf(fact.asserted_at);
      if (atMs === null) continue;
      const served = ref !== "" ? index.claim(ref) : undefined;
      const via = asText(fact.via);
      const subject = asText(served?.subject_slug) || (via === "" || via === "subject" ? slug : "");
      if (isContact && isOwnRecordFact(served ?? fact, subject, identitySlugs)) continue;
      let text: string;
      if (served !== undefined) text = claimSentenceIn(index, served);
      else {
        const value = asText(fact.value).trim();
        // A record fact with no words has nothing to show, whatever its label.
        text = value === "" ? "" : readsAsSentence(value) ? value : labelledValue("", fact, value);
      }
      if (text === "") continue;
      out.push({
        slug,
        kinds,
        claim: {
          claimRef: ref,
          subject,
          text,
          citedRef: asText(served?.cited_ref) || asText(fact.cited_ref),
          atMs,
          cited: served !== undefined,
        },
      });
    }
  }
  return out;
}

/** Every fact of every subject that the briefing may show. */
export function collectClaims(view: ViewInput): ClaimItem[] {
  return collectClaimsIn(new ViewIndex(view));
}

/** The rows whose `made_at` gives a time, with that time. */
export function collectCommitments(rows: readonly CommitmentRow[]): { row: CommitmentRow; atMs: number }[] {
  const out: { row: CommitmentRow; atMs: number }[] = [];
  for (const row of asArray(rows)) {
    if (!isFields(row)) continue;
    const atMs = instantOf(row.made_at);
    if (atMs !== null) out.push({ row: row as CommitmentRow, atMs });
  }
  return out;
}

/** `rows` are the view's commitment rows at time 0: their order, free of lateness, decides between asks of one time. */
function collectPeopleIn(index: ViewIndex, owners: ReadonlySet<string>, rows: readonly CommitmentRow[]): NewPerson[] {
  const people = new Map<string, NewPerson>();
  for (const identity of index.member("identities")) {
    const slug = asText(identity.slug);
    if (slug === "" || asText(identity.adopted_by) !== "" || identity.entity_kind !== "person") continue;
    if (identity.user === true || owners.has(slug) || identity.automated === true || identity.list === true) continue;
    if (people.has(slug)) continue;
    const atMs = instantOf(asFields(identity.correspondence).first_seen);
    if (atMs === null) continue;
    people.set(slug, { slug, label: asText(identity.label) || slug, atMs });
  }
  const on = askTypesOf(index.served);
  const askedAt = new Map<string, number>();
  for (const row of rows) {
    const type = row.correspondence;
    if (typeof type !== "string" || !isSwitchedOffAsk(row, on)) continue;
    const person = people.get(asText(asFields(row.requester).slug));
    if (person === undefined) continue;
    const at = instantOf(row.made_at) ?? 0;
    const noted = askedAt.get(person.slug);
    if (noted !== undefined && at < noted) continue;
    askedAt.set(person.slug, at);
    person.ask = { title: row.title, type };
  }
  return [...people.values()];
}

/** The people who wrote for the first time, with an ask of theirs the owner switched off. */
export function collectPeople(view: ViewInput, owners: ReadonlySet<string>): NewPerson[] {
  const set = ownerSet(owners);
  return collectPeopleIn(new ViewIndex(view), set, commitmentRows(view, set, 0));
}

/** The items from which the screen keeps its record of what the owner has seen. */
export function briefingItems(view: ViewInput, owners: ReadonlySet<string>): { claims: BriefingClaim[]; people: NewPerson[] } {
  const index = new ViewIndex(view);
  const set = ownerSet(owners);
  return { claims: collectClaimsIn(index).map((item) => item.claim), people: collectPeopleIn(index, set, commitmentRows(view, set, 0)) };
}

// ---------------------------------------------------------------------------
// Segments and the stack

interface Placed<T> {
  item: T;
  /** The time the item is placed at: never later than now. */
  at: number;
}

interface RawDay {
  claims: Placed<ClaimItem>[];
  commitments: Placed<CommitmentRow>[];
  people: Placed<NewPerson>[];
}

function newestFirst(a: BriefingClaim, b: BriefingClaim): number {
  return b.atMs - a.atMs || localeOrder(a.claimRef, b.claimRef);
}

/** Shows each fact once: the first row that shows a fact keeps it, later rows count it. */
function showEachFactOnce(rows: ArticleRow[], keysOf: (claim: BriefingClaim) => string[]): void {
  const shownBy = new Map<string, ArticleRow>();
  for (const row of rows) {
    const kept: BriefingClaim[] = [];
    for (const claim of row.claims) {
      const keys = keysOf(claim);
      let owner: ArticleRow | undefined;
      for (const key of keys) {
        owner = shownBy.get(key);
        if (owner !== undefined) break;
      }
      if (owner === undefined) {
        for (const key of keys) shownBy.set(key, row);
        kept.push(claim);
        continue;
      }
      for (const key of keys) if (!shownBy.has(key)) shownBy.set(key, owner);
      if (owner === row) continue;
      row.shownAbove.count += 1;
      if (!row.shownAbove.under.includes(owner.title)) row.shownAbove.under.push(owner.title);
    }
    row.claims = kept;
  }
}

function segmentOf(
  raw: RawDay,
  keep: (at: number) => boolean,
  titleOf: (slug: string) => string,
  keysOf: (claim: BriefingClaim) => string[],
): Segment {
  const bySlug = new Map<string, ArticleRow>();
  for (const { item, at } of raw.claims) {
    if (!keep(at)) continue;
    let row = bySlug.get(item.slug);
    if (row === undefined) {
      row = { slug: item.slug, title: titleOf(item.slug), kinds: item.kinds, claims: [], shownAbove: { count: 0, under: [] } };
      bySlug.set(item.slug, row);
    }
    row.claims.push(item.claim);
  }
  const rows = [...bySlug.values()].sort(
    (a, b) => kindRank(a.kinds[0]) - kindRank(b.kinds[0]) || localeOrder(a.title, b.title) || localeOrder(a.slug, b.slug),
  );
  // showEachFactOnce gives each row a new list, so the sorted lists stay whole for `touched`.
  const allFacts = new Map<ArticleRow, BriefingClaim[]>();
  for (const row of rows) {
    row.claims.sort(newestFirst);
    allFacts.set(row, row.claims);
  }
  showEachFactOnce(rows, keysOf);
  return {
    articles: rows.filter((row) => row.claims.length > 0),
    touched: rows
      .filter((row) => row.claims.length === 0)
      .map((row) => ({ slug: row.slug, title: row.title, claims: allFacts.get(row) ?? [] })),
    commitments: raw.commitments.filter(({ at }) => keep(at)).map(({ item }) => item),
    people: raw.people
      .filter(({ at }) => keep(at))
      .map(({ item }) => item)
      .sort((a, b) => localeOrder(a.label, b.label) || localeOrder(a.slug, b.slug)),
  };
}

function allows(set: ReadonlySet<string> | undefined, key: string): boolean {
  return set instanceof Set && set.has(key);
}

function selectionOf(only: unknown): Selection | null {
  if (!isFields(only)) return null;
  const pick = (value: unknown): ReadonlySet<string> => (value instanceof Set ? (value as ReadonlySet<string>) : new Set<string>());
  return { claims: pick(only.claims), commitments: pick(only.commitments), people: pick(only.people) };
}

/**
 * The timeline, newest first: a day entry for today and for every day that holds an
 * item, with a quiet entry for each stretch of empty days between them.
 */
export function briefingStack(
  view: ViewInput,
  owners: ReadonlySet<string>,
  nowMs: number,
  readyAt: number | null,
  only?: Selection | null,
): TimelineEntry[] {
  const index = new ViewIndex(view);
  const ownerSlugSet = ownerSet(owners);
  const now = typeof nowMs === "number" && Number.isFinite(nowMs) ? nowMs : 0;
  const today = localDayKey(now);
  const selection = selectionOf(only);
  const on = askTypesOf(index.served);
  const rows = commitmentRows(index.served, ownerSlugSet, now).filter((row) => (selection === null || allows(selection.commitments, asText(row.id))) && !isSwitchedOffAsk(row, on));

  const days = new Map<string, RawDay>();
  const dayAt = (at: number): RawDay => {
    const key = localDayKey(Math.min(at, now));
    let day = days.get(key);
    if (day === undefined) {
      day = { claims: [], commitments: [], people: [] };
      days.set(key, day);
    }
    return day;
  };
  for (const item of collectClaimsIn(index)) {
    if (selection !== null && !holdsClaim(selection.claims, item.claim)) continue;
    dayAt(item.claim.atMs).claims.push({ item, at: Math.min(item.claim.atMs, now) });
  }
  for (const { row, atMs } of collectCommitments(rows)) dayAt(atMs).commitments.push({ item: row, at: Math.min(atMs, now) });
  for (const person of collectPeopleIn(index, ownerSlugSet, commitmentRows(index.served, ownerSlugSet, 0))) {
    if (selection !== null && !allows(selection.people, person.slug)) continue;
    dayAt(person.atMs).people.push({ item: person, at: Math.min(person.atMs, now) });
  }

  const split = typeof readyAt === "number" && localDayKey(readyAt) === today ? readyAt : null;
  const keys = [...new Set([today, ...days.keys()])].sort((a, b) => (a < b ? 1 : a > b ? -1 : 0));
  const titleOf = (slug: string): string => index.title(slug);
  const factKeys = new Map<BriefingClaim, string[]>();
  const keysOf = (claim: BriefingClaim): string[] => {
    let known = factKeys.get(claim);
    if (known === undefined) {
      known = claimKeys(claim);
      factKeys.set(claim, known);
    }
    return known;
  };
  const empty: RawDay = { claims: [], commitments: [], people: [] };

  const entries: TimelineEntry[] = [];
  let newer: string | null = null;
  for (const key of keys) {
    if (newer !== null) {
      const gap = daysBetweenKeys(key, newer) - 1;
      if (gap > 0) entries.push({ type: "quiet", from: shiftKey(key, 1), to: shiftKey(newer, -1), days: gap });
    }
    const raw = days.get(key) ?? empty;
    const isToday = key === today;
    const splitHere = isToday ? split : null;
    const day: BriefingDay = {
      key,
      isToday,
      readyAt: splitHere,
      after: splitHere === null ? null : segmentOf(raw, (at) => at >= splitHere, titleOf, keysOf),
      before: segmentOf(raw, splitHere === null ? () => true : (at) => at < splitHere, titleOf, keysOf),
      dueToday: isToday ? rows.filter((row) => row.state === "open" && asText(row.due_date) === today) : [],
      overdue: isToday ? rows.filter((row) => row.state === "open" && row.overdue) : [],
    };
    entries.push({ type: "day", day });
    newer = key;
  }
  return entries;
}

// ---------------------------------------------------------------------------
// Needs you

/** The owner's asks in "Needs you": late first, then by due date, then the newest made. */
export function compareAsks(a: unknown, b: unknown): number {
  const x = asFields(a);
  const y = asFields(b);
  const lateX = x.overdue === true ? 0 : 1;
  const lateY = y.overdue === true ? 0 : 1;
  if (lateX !== lateY) return lateX - lateY;
  const dueX = asText(x.due_date);
  const dueY = asText(y.due_date);
  if ((dueX === "") !== (dueY === "")) return dueX === "" ? 1 : -1;
  if (dueX !== dueY) return dueX < dueY ? -1 : 1;
  return (instantOf(y.made_at) ?? 0) - (instantOf(x.made_at) ?? 0);
}

/** The asks of the owner whose asker type is on, in `compareRows` order. */
export function briefingAsks(view: ViewInput, owners: ReadonlySet<string>, nowMs: number): CommitmentRow[] {
  if (!isFields(view)) return [];
  const on = askTypesOf(view);
  return commitmentRows(view, owners, nowMs)
    .filter((row) => isShownAsk(row, on))
    .sort(compareRows);
}

export function needsYou(view: ViewInput, owners: ReadonlySet<string>, nowMs: number): { review: ReviewItems; asks: CommitmentRow[] } {
  return { review: reviewItems(view), asks: briefingAsks(view, owners, nowMs).sort(compareAsks) };
}

/** The badge of the Briefing item: Review's questions and the owner's asks, lateness aside. */
export function needsYouCount(view: ViewInput, owners: ReadonlySet<string>): number {
  return reviewCount(view) + briefingAsks(view, owners, 0).length;
}

