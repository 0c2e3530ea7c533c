// The focus sync: skipped while the push channel keeps the mail fresh, at most one a minute.

import { beforeEach, describe, expect, it, vi } from "vitest";

let syncs: number;
let now: number;
let trigger: () => Promise<void>;

async function start(pushIsLive: boolean, lastSuccessAgoMs: number) {
  vi.resetModules();
  const { startFocusSync } = await import("../../src/start/focus-sync");
  startFocusSync({
    now: () => now,
    isVisible: () => true,
    updateRequired: () => false,
    pushIsLive: async () => pushIsLive,
    msSinceSuccess: () => lastSuccessAgoMs,
    sync: async () => void (syncs += 1),
    onFocus: (run) => (trigger = run),
  });
}

beforeEach(() => {
  syncs = 0;
  now = 10_000_000;
});

describe("startFocusSync", () => {
  it.each([
    ["push live, last success 5 min ago", true, 5 * 60_000, 0],
    ["push live, last success 11 min ago", true, 11 * 60_000, 1],
    ["no push channel, last success 5 min ago", false, 5 * 60_000, 1],
  ])("%s: %i sync", async (_, live, ago, expected) => {
    await start(live, ago);
    await trigger();
    expect(syncs).toBe(expected);
  });

  it("two focus events 30 seconds apart start one sync, and a third a minute later another", async () => {
    await start(false, Number.POSITIVE_INFINITY);
    await Promise.all([trigger(), trigger()]);
    now += 30_000;
    await trigger();
    expect(syncs).toBe(1);
    now += 30_000;
    await trigger();
    expect(syncs).toBe(2);
  });
});
