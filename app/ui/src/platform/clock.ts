// The page clock. A simulated context freezes it at the simulated moment once, at
// start-up, so every screen shows the same "now"; page rules read the time from here
// or take it as an argument, never from `Date.now()` directly.

let frozenAt: number | null = null;

/** The frozen moment when there is one, else the current time, in milliseconds. */
export function pageNow(): number {
  return frozenAt ?? Date.now();
}

/** The page's current time as ISO text. */
export function isoNow(): string {
  return new Date(pageNow()).toISOString();
}

export function isClockFrozen(): boolean {
  return frozenAt !== null;
}

/** Freezes the clock at a moment in milliseconds, or unfreezes it with null. */
export function setFrozenNow(moment: unknown): void {
  if (moment === null) {
    frozenAt = null;
    return;
  }
  if (typeof moment !== "number" || !Number.isFinite(moment)) {
    throw new TypeError(`setFrozenNow wants a finite number of milliseconds or null, got ${String(moment)}`);
  }
  frozenAt = moment;
}
