// The first build's progress rules over run records: hand-written minimal ones, and
// the same cases in the full form the program's writers give (test/fixtures/run-records.json).

import { describe, expect, it } from "vitest";
import { autoRevealReady, buildEstimate, buildPercent, buildStageLine, stallText } from "../../src/lib/build-progress";
import records from "../fixtures/run-records.json";

const counts = (fields: Record<string, number> = {}) => ({ listed: 0, read: 0, accepted: 0, duplicates: 0, left: 0, skipped: 0, aiRead: 0, aiToRead: 0, retries: 0, ...fields });
const run = (stage: string, fields: Record<string, number> = {}, extra: Record<string, unknown> = {}) => ({ runId: "r", stage, counts: counts(fields), ...extra });

describe("buildPercent", () => {
  it.each([
    ["listing with nothing listed", run("listing"), 5],
    ["listing once mail is found", run("listing", { listed: 3 }), 10],
    ["credential", run("credential"), 0],
    ["reading 1 of 16 (12.5 rounds up)", run("reading", { listed: 16, read: 1 }), 13],
    ["reading 30 of 120", run("reading", { listed: 120, read: 30 }), 20],
    ["reading more than listed", run("reading", { listed: 10, read: 50 }), 50],
    ["storing 60 of 120", run("storing", { read: 120, accepted: 60 }), 53],
    ["synthesizing 0 of 0", run("synthesizing"), 55],
    ["synthesizing 199 of 200 (capped after rounding)", run("synthesizing", { aiRead: 199, aiToRead: 200 }), 99],
    ["an unknown stage counts as synthesizing", run("mystery", { aiRead: 1, aiToRead: 1 }), 99],
    ["done", run("done"), 100],
  ])("%s → %i", (_name, record, percent) => {
    expect(buildPercent(record)).toBe(percent);
  });
});

describe("buildStageLine", () => {
  it.each([
    ["listing, 1-day window", run("listing"), 1, "Finding mail from the last 1 day — 0 found"],
    ["listing, 7-day window", run("listing", { listed: 4 }), 7, "Finding mail from the last 7 days — 4 found"],
    ["an unknown stage reads as listing", run("mystery", { listed: 2 }), 7, "Finding mail from the last 7 days — 2 found"],
    ["credential", run("credential"), 7, "Waiting for the keyring"],
    ["reading", run("reading", { listed: 9, read: 3, left: 6 }), 7, "Reading your world — 3 of 9 emails · 6 left"],
    ["reading with mail set aside", run("reading", { listed: 9, read: 3, left: 6, skipped: 2 }), 7, "Reading your world — 3 of 9 emails · 6 left · 2 set aside"],
    ["storing", run("storing", { accepted: 12 }), 7, "Storing — 12 in the engine"],
    ["synthesizing, failure without a phase", run("synthesizing", {}, { failure: "model down", phase: null }), 7, "Waiting for the engine"],
    ["synthesizing, retrying", run("synthesizing", {}, { retry: { attempt: 2, nextAt: "x" }, phase: "map" }), 7, "Retrying the AI read, attempt 2"],
    ["phase map", run("synthesizing", {}, { phase: "map" }), 7, "Connecting projects"],
    ["phase links", run("synthesizing", {}, { phase: "links" }), 7, "Connecting projects"],
    ["phase backfill", run("synthesizing", {}, { phase: "backfill" }), 7, "Filling in a program"],
    ["phase records", run("synthesizing", {}, { phase: "records" }), 7, "Writing profiles"],
    ["phase articles", run("synthesizing", {}, { phase: "articles" }), 7, "Writing profiles"],
    ["phase idle", run("synthesizing", {}, { phase: "idle" }), 7, "Finishing up"],
    ["no phase", run("synthesizing", { aiRead: 4, aiToRead: 9 }, { phase: null, retry: null }), 7, "Recognizing people — 4 of 9 mails read"],
    ["done ok, plain", run("done", {}, { outcome: "ok" }), 7, "Construction complete."],
    [
      "done ok, 1 set aside and 2 rejected names",
      run("done", { skipped: 1 }, { outcome: "ok", projectsRejected: 2 }),
      7,
      "Construction complete. 1 mail set aside. 2 program names could not be tracked.",
    ],
    ["done ok, 3 set aside and 1 rejected name", run("done", { skipped: 3 }, { outcome: "ok", projectsRejected: 1 }), 7, "Construction complete. 3 mails set aside. 1 program name could not be tracked."],
    ["done cancelled", run("done", {}, { outcome: "cancelled" }), 7, "Build cancelled."],
    ["done failed", run("done", {}, { outcome: "failed" }), 7, "Couldn't build right now."],
  ])("%s", (_name, record, days, line) => {
    expect(buildStageLine(record, days)).toBe(line);
  });
});

describe("buildEstimate", () => {
  it.each([
    ["10 left at 40 per minute", run("reading", { left: 10 }, { rate: { readPerMin: 40, aiReadPerMin: 0 } }), "about 1 minute left"],
    ["90 left at 40 per minute", run("reading", { left: 90 }, { rate: { readPerMin: 40, aiReadPerMin: 0 } }), "about 2 minutes left"],
    ["synthesizing 10 of 100 at 30 per minute", run("synthesizing", { aiRead: 10, aiToRead: 100 }, { rate: { readPerMin: 0, aiReadPerMin: 30 } }), "about 3 minutes left"],
    ["no rate", run("reading", { left: 10 }), null],
    ["a rate of 0", run("reading", { left: 10 }, { rate: { readPerMin: 0, aiReadPerMin: 0 } }), null],
    ["a stage without an estimate", run("storing", {}, { rate: { readPerMin: 40, aiReadPerMin: 40 } }), null],
  ])("%s", (_name, record, estimate) => {
    expect(buildEstimate(record)).toBe(estimate);
  });
});

describe("autoRevealReady and the stall text", () => {
  const result = (network: number) => ({ capabilities: [{ entity: "network", label: "Network", count: network }] });
  it.each([
    ["ok, network 2, head 50, left 0", result(2), run("done", { left: 0 }, { outcome: "ok", head: 50 }), true],
    ["no people", result(0), run("done", {}, { outcome: "ok", head: 50 }), false],
    ["head 0", result(2), run("done", {}, { outcome: "ok", head: 0 }), false],
    ["mail left", result(2), run("done", { left: 3 }, { outcome: "ok", head: 50 }), false],
    ["cancelled", result(2), run("done", {}, { outcome: "cancelled", head: 50 }), false],
  ])("%s → %s", (_name, value, record, ready) => {
    expect(autoRevealReady(value, record)).toBe(ready);
  });

  it.each([
    [59_999, "listing", ""],
    [60_000, "listing", "listing for 1 min"],
    [210_000, "listing", "listing for 3 min"],
    [600_000, "done", ""],
  ])("%i ms without progress while %s → %j", (waited, stage, text) => {
    const since = Date.parse("2026-03-02T09:00:00.000Z");
    expect(stallText(run(stage, {}, { progressAt: "2026-03-02T09:00:00.000Z" }), since + waited)).toBe(text);
  });
});

describe("the rules over records as the program writes them", () => {
  const written = records.runs;
  const handWritten = {
    listing: run("listing"),
    reading: run("reading", { listed: 16, read: 1, left: 10 }, { rate: { readPerMin: 40, aiReadPerMin: 0 } }),
    synthesizing: run("synthesizing", { aiRead: 10, aiToRead: 100 }, { phase: "backfill", rate: { readPerMin: 0, aiReadPerMin: 30 } }),
    done: run("done", { skipped: 1 }, { outcome: "ok", projectsRejected: 2, head: 50 }),
  };

  it.each(Object.keys(handWritten) as (keyof typeof handWritten)[])("%s gives the same answers", (stage) => {
    const answers = (record: unknown) => [buildPercent(record), buildStageLine(record, records.source.lookbackDays), buildEstimate(record)];
    expect(answers(written[stage])).toEqual(answers(handWritten[stage]));
  });

  it("gives the cases' expected answers", () => {
    const days = records.source.lookbackDays;
    expect(buildStageLine(written.listing, days)).toBe("Finding mail from the last 1 day — 0 found");
    expect(buildPercent(written.reading)).toBe(13);
    expect(buildEstimate(written.reading)).toBe("about 1 minute left");
    expect(buildStageLine(written.synthesizing, days)).toBe("Filling in a program");
    expect(buildEstimate(written.synthesizing)).toBe("about 3 minutes left");
    expect(buildStageLine(written.done, days)).toBe("Construction complete. 1 mail set aside. 2 program names could not be tracked.");
    expect(autoRevealReady(written.done.result, written.done)).toBe(true);
  });
});
