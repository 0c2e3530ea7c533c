// Calendar days as the page counts them. A day key is a local calendar date written
// "YYYY-MM-DD". Walking days goes through the local calendar (a day across a DST change
// is 23 or 25 hours long); counting days between two keys goes through their UTC
// midnights, so the count never depends on the zone. Date.UTC and the Date constructor
// read years 0-99 as 1900-1999, so dates are built with setFullYear instead.

export const MONTHS: readonly string[] = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
export const WEEKDAYS: readonly string[] = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
export const ISO_DATE_RE = /^\d{4}-\d{2}-\d{2}$/;

const DAY_MS = 86_400_000;

function pad(value: number, width: number): string {
  return String(value).padStart(width, "0");
}

/** The parts of a "YYYY-MM-DD" text (month 0-11), or null when it has not that form. */
export function keyParts(key: unknown): { year: number; month: number; day: number } | null {
  if (typeof key !== "string" || !ISO_DATE_RE.test(key)) return null;
  return { year: Number(key.slice(0, 4)), month: Number(key.slice(5, 7)) - 1, day: Number(key.slice(8, 10)) };
}

/** The UTC midnight of a calendar date, in milliseconds. */
export function utcDay(year: number, month: number, day: number): number {
  const date = new Date(0);
  date.setUTCFullYear(year, month, day);
  return date.getTime();
}

/** Local time on a calendar date, in milliseconds. */
export function localTime(year: number, month: number, day: number, hours = 0): number {
  const date = new Date(0);
  date.setFullYear(year, month, day);
  date.setHours(hours, 0, 0, 0);
  return date.getTime();
}

function keyOf(year: number, month: number, day: number): string {
  return `${pad(year, 4)}-${pad(month + 1, 2)}-${pad(day, 2)}`;
}

/** The local day key of a time; "" for a time that is not a date. */
export function localDayKey(ms: unknown): string {
  if (typeof ms !== "number") return "";
  const date = new Date(ms);
  if (Number.isNaN(date.getTime()) || date.getFullYear() < 0) return "";
  return keyOf(date.getFullYear(), date.getMonth(), date.getDate());
}

/** True for a real calendar date "YYYY-MM-DD" from year 1 on ("2023-02-29" is not one). */
export function validDateOnly(text: unknown): boolean {
  const parts = keyParts(text);
  if (parts === null || parts.year < 1) return false;
  const noon = new Date(utcDay(parts.year, parts.month, parts.day) + DAY_MS / 2);
  return keyOf(noon.getUTCFullYear(), noon.getUTCMonth(), noon.getUTCDate()) === text;
}

/** Whole calendar days from one key to another, counted between their UTC midnights. */
export function daysBetweenKeys(older: unknown, newer: unknown): number {
  const a = keyParts(older);
  const b = keyParts(newer);
  if (a === null || b === null) return 0;
  return Math.round((utcDay(b.year, b.month, b.day) - utcDay(a.year, a.month, a.day)) / DAY_MS);
}

/** The key n calendar days later (earlier for negative n), walking the local calendar. */
export function shiftKey(key: unknown, n: unknown): string {
  const parts = keyParts(key);
  if (parts === null || typeof n !== "number" || !Number.isFinite(n)) return "";
  // Noon of the target day: never skipped or doubled by a DST change.
  return localDayKey(localTime(parts.year, parts.month, parts.day + Math.trunc(n), 12));
}

/** "Mar 3" for a valid key's month and day; null otherwise. */
export function monthDay(key: unknown): string | null {
  const parts = keyParts(key);
  if (parts === null || parts.month < 0 || parts.month > 11) return null;
  return `${MONTHS[parts.month]} ${parts.day}`;
}
