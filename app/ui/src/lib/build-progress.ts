// The rules of a mail source's sync run as the screens show it: the progress percent,
// the stage line, the time estimate and when a first build may move on by itself. They
// read a run record as the program writes it: members that do not apply are null or
// absent, counts are numbers, and anything else reads as empty or 0.

import { asFields, asFieldsList, asNumber, asText, isFields, type Fields } from "./guards";

export interface BuildStatus {
  line: string;
  percent: number;
  estimate: string | null;
}

const STAGE_WEIGHTS = { listing: 10, reading: 40, storing: 5, synthesizing: 45 } as const;

/** Rounds to a whole number with halves going up (2.5 → 3). */
function roundHalfUp(value: number): number {
  return Math.floor(value + 0.5);
}

function fraction(part: number, whole: number): number {
  return whole > 0 ? Math.min(1, part / whole) : 0;
}

function counts(run: Fields): Fields {
  return asFields(run.counts);
}

function count(run: Fields, name: string): number {
  return asNumber(counts(run)[name]);
}

function plural(n: number, one: string, many: string): string {
  return n === 1 ? one : many;
}

export function buildPercent(value: unknown): number {
  const run = asFields(value);
  const stage = asText(run.stage);
  if (stage === "done") return 100;
  if (stage === "credential") return 0;
  if (stage === "listing") return roundHalfUp(STAGE_WEIGHTS.listing * (count(run, "listed") > 0 ? 1 : 0.5));
  const listing = STAGE_WEIGHTS.listing;
  const reading = listing + STAGE_WEIGHTS.reading;
  const storing = reading + STAGE_WEIGHTS.storing;
  if (stage === "reading") return roundHalfUp(listing + STAGE_WEIGHTS.reading * fraction(count(run, "read"), count(run, "listed")));
  if (stage === "storing") {
    return roundHalfUp(reading + STAGE_WEIGHTS.storing * fraction(count(run, "accepted") + count(run, "duplicates"), count(run, "read")));
  }
  // Only "done" shows 100: the cap applies after rounding.
  return Math.min(99, roundHalfUp(storing + STAGE_WEIGHTS.synthesizing * fraction(count(run, "aiRead"), count(run, "aiToRead"))));
}

function listingLine(run: Fields, days: number): string {
  return `Finding mail from the last ${days} ${plural(days, "day", "days")} — ${count(run, "listed")} found`;
}

function synthesizingLine(run: Fields): string {
  const phase = asText(run.phase);
  if (asText(run.failure) !== "" && phase === "") return "Waiting for the engine";
  if (isFields(run.retry)) return `Retrying the AI read, attempt ${asNumber(run.retry.attempt)}`;
  switch (phase) {
    case "map":
    case "links":
      return "Connecting projects";
    case "backfill":
      return "Filling in a program";
    case "records":
    case "articles":
      return "Writing profiles";
    case "idle":
      return "Finishing up";
    default:
      return `Recognizing people — ${count(run, "aiRead")} of ${count(run, "aiToRead")} mails read`;
  }
}

function doneLine(run: Fields): string {
  const outcome = asText(run.outcome);
  if (outcome === "cancelled") return "Build cancelled.";
  if (outcome !== "ok") return "Couldn't build right now.";
  let line = "Construction complete.";
  const skipped = count(run, "skipped");
  if (skipped > 0) line += ` ${skipped} ${plural(skipped, "mail", "mails")} set aside.`;
  const rejected = asNumber(run.projectsRejected);
  if (rejected > 0) line += ` ${rejected} program ${plural(rejected, "name", "names")} could not be tracked.`;
  return line;
}

/** The one-line description of the run's stage; a stage the page does not know reads as listing. */
export function buildStageLine(value: unknown, days: number): string {
  const run = asFields(value);
  switch (asText(run.stage)) {
    case "credential":
      return "Waiting for the keyring";
    case "reading": {
      const skipped = count(run, "skipped");
      const aside = skipped > 0 ? ` · ${skipped} set aside` : "";
      return `Reading your world — ${count(run, "read")} of ${count(run, "listed")} emails · ${count(run, "left")} left${aside}`;
    }
    case "storing":
      return `Storing — ${count(run, "accepted")} in the engine`;
    case "synthesizing":
      return synthesizingLine(run);
    case "done":
      return doneLine(run);
    default:
      return listingLine(run, days);
  }
}

/** "about N minutes left" while reading or synthesizing at a known rate, else null. */
export function buildEstimate(value: unknown): string | null {
  const run = asFields(value);
  if (!isFields(run.rate)) return null;
  const stage = asText(run.stage);
  let minutes: number | null = null;
  if (stage === "reading") {
    const rate = asNumber(run.rate.readPerMin);
    if (rate > 0) minutes = count(run, "left") / rate;
  } else if (stage === "synthesizing") {
    const rate = asNumber(run.rate.aiReadPerMin);
    if (rate > 0) minutes = Math.max(0, count(run, "aiToRead") - count(run, "aiRead")) / rate;
  }
  if (minutes === null) return null;
  const rounded = Math.max(1, roundHalfUp(minutes));
  return `about ${rounded} ${plural(rounded, "minute", "minutes")} left`;
}

export function buildStatus(run: unknown, days: number): BuildStatus {
  return { line: buildStageLine(run, days), percent: buildPercent(run), estimate: buildEstimate(run) };
}

/** The count of one capability of a construction result (0 when it is not there). */
export function capabilityCount(result: unknown, entity: string): number {
  const capability = asFieldsList(asFields(result).capabilities).find((entry) => entry.entity === entity);
  return capability === undefined ? 0 : asNumber(capability.count);
}

/** A first build that clearly worked: it ended ok, recognised people, and read everything. */
export function autoRevealReady(result: unknown, value: unknown): boolean {
  const run = asFields(value);
  return (
    asText(run.outcome) === "ok" &&
    capabilityCount(result, "network") > 0 &&
    asNumber(run.head) > 0 &&
    isFields(run.counts) &&
    asNumber(run.counts.left, -1) === 0
  );
}

/** "listing for 3 min" once a minute passed without progress; "" before that and when done. */
export function stallText(value: unknown, now: number): string {
  const run = asFields(value);
  const stage = asText(run.stage);
  const since = Date.parse(asText(run.progressAt));
  if (stage === "done" || !Number.isFinite(since)) return "";
  const waited = now - since;
  if (waited < 60_000) return "";
  return `${stage} for ${Math.floor(waited / 60_000)} min`;
}
