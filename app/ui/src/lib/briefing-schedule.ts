// The daily briefing schedule: which days and at what local wall-clock time the
// briefing should be ready. The program's briefing notice reads the same stored record,
// so the normal form here ({days, time "HH:MM"}) is the only form ever written.

export type ScheduleDays = "weekdays" | "every-day" | "weekends";

export interface BriefingSchedule {
  days: ScheduleDays;
  time: string;
}

export const SCHEDULE_DAYS: readonly { key: ScheduleDays; label: string }[] = [
  { key: "weekdays", label: "Weekdays" },
  { key: "every-day", label: "Every day" },
  { key: "weekends", label: "Weekends" },
];

export const DEFAULT_SCHEDULE: Readonly<BriefingSchedule> = Object.freeze({ days: "weekdays", time: "08:00" });

const TIME = /^([01]\d|2[0-3]):([0-5]\d)$/;

function isDays(value: unknown): value is ScheduleDays {
  return SCHEDULE_DAYS.some((day) => day.key === value);
}

/** True when the value is exactly a schedule in normal form. */
export function isNormalSchedule(value: unknown): value is BriefingSchedule {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return isDays(record["days"]) && typeof record["time"] === "string" && TIME.test(record["time"]);
}

export function normaliseSchedule(value: unknown): BriefingSchedule {
  if (!isNormalSchedule(value)) return { ...DEFAULT_SCHEDULE };
  return { days: value.days, time: value.time };
}

/** "08:00" → "8:00am", "12:05" → "12:05pm"; a value whose parts are not numbers comes back unchanged. */
export function formatClockTime(time: string): string {
  const match = /^(\d+):(\d+)$/.exec(time);
  if (match === null) return time;
  const hours = Number(match[1]);
  const minutes = Number(match[2]);
  const hour = ((hours + 11) % 12) + 1;
  return `${hour}:${String(minutes).padStart(2, "0")}${hours < 12 ? "am" : "pm"}`;
}

export function describeSchedule(schedule: BriefingSchedule): string {
  const label = SCHEDULE_DAYS.find((day) => day.key === schedule.days)?.label ?? "";
  return `${label} · ${formatClockTime(schedule.time)} local`;
}

export function scheduleAppliesOn(schedule: BriefingSchedule, moment: Date): boolean {
  if (schedule.days === "every-day") return true;
  const weekend = moment.getDay() === 0 || moment.getDay() === 6;
  return schedule.days === "weekends" ? weekend : !weekend;
}

export function scheduleTimeOn(schedule: BriefingSchedule, moment: Date): Date {
  const [hours, minutes] = schedule.time.split(":").map(Number);
  const at = new Date(moment.getTime());
  at.setHours(hours ?? 0, minutes ?? 0, 0, 0);
  return at;
}

export function scheduleDueAt(schedule: BriefingSchedule, moment: Date): Date | null {
  if (!scheduleAppliesOn(schedule, moment)) return null;
  const at = scheduleTimeOn(schedule, moment);
  return moment.getTime() >= at.getTime() ? at : null;
}
