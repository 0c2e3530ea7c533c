// @vitest-environment happy-dom
// The first build screen over FakeShell, driven by the program's source events: the
// bar, the stage line and the stall note, the move to the reveal, and the failures.

import { flushPromises } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import records from "../fixtures/run-records.json";
import { FakeShell } from "../support/fake-shell";
import { answerBasics, openStep } from "../support/onboarding-page";

const shell = new FakeShell().install();

type Run = Record<string, unknown>;
const written = records.runs;
const running = (stage: string, counts: Record<string, number> = {}, extra: Run = {}): Run => ({
  ...written.reading,
  stage,
  counts: { ...written.listing.counts, ...counts },
  rate: { readPerMin: 0, aiReadPerMin: 0 },
  progressAt: new Date().toISOString(),
  ...extra,
});
const finished = (extra: Run = {}, result: Run = {}): Run => ({ ...written.done, ...extra, result: { ...written.done.result, ...result } });
const answer = (current: Run | null, last: Run | null = null) => ({ sources: [{ ...records.source, current, last }] });

let visibility: DocumentVisibilityState = "visible";

beforeEach(() => {
  shell.reset();
  answerBasics(shell);
  shell.answer("sources_sync", written.listing).answer("sources_cancel", null);
  document.body.innerHTML = '<div id="app"></div>';
  visibility = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

type Page = Awaited<ReturnType<typeof openStep>>;

async function build(state = answer(null), kv: [readonly string[], unknown][] = []): Promise<Page> {
  shell.answer("sources_state", state);
  return openStep(shell, "/setup/build", { kv });
}

async function event(state: unknown) {
  shell.emit("sources-event", state);
  await flushPromises();
}

const percent = (page: Page) => page.wrapper.find("[data-build-bar]").attributes("aria-valuenow");
const line = (page: Page) => page.wrapper.find("[data-build-line]").text();

describe("starting the first build", () => {
  it.each([
    ["named projects", [[["onboarding", "step", "projects"], { projects: [{ label: "Alpha", description: "d" }, { label: "Beta" }] }]], { id: "gmail", reason: "first-build", projects: [{ label: "Alpha", description: "d" }, { label: "Beta" }] }],
    ["no projects", [], { id: "gmail", reason: "first-build" }],
  ])("asks for a sync run with %s, never with a look-back", async (_name, kv, sent) => {
    await build(answer(null), kv as [readonly string[], unknown][]);
    expect(shell.calls("sources_sync")).toEqual([sent]);
  });

  it("without a source says to connect one, and offers Retry and diagnostics", async () => {
    const page = await build({ sources: [] });
    expect(page.wrapper.find("[data-build-note]").text()).toBe("Connect a mailbox on the Sources step first.");
    expect(page.announcer.liveRegions.assertive).toBe("Couldn't build right now — retry when you're ready.");
    expect(page.wrapper.find("[data-build-retry]").exists()).toBe(true);
    expect(page.wrapper.find("[data-build-copy]").exists()).toBe(true);
    expect(page.wrapper.find("[data-build-row=stopped]").text()).toContain("Build failed");
    expect(shell.calls("sources_sync")).toEqual([]);
  });

  it("a failing sync request names the connector layer", async () => {
    shell.fail("sources_sync", "transport: gone");
    const page = await build();
    expect(page.wrapper.find("[data-build-note]").text()).toBe("The app could not reach its connector layer — retry when you're ready.");
  });

  it("says the program works in the system tray, and the credential stage waits for the keyring", async () => {
    const page = await build(answer(running("credential")));
    expect(page.wrapper.find("[data-build-sub]").text()).toMatch(/Zelto keeps working in the system tray\. The mark walks while it works\.$/);
    expect(line(page)).toBe("Waiting for the keyring");
    expect(page.wrapper.find("[data-build-cancel]").exists()).toBe(true);
  });
});

describe("following the run", () => {
  it("moves the bar only forward within a run, and from 0 for a new run", async () => {
    const page = await build(answer(running("reading", { listed: 16, read: 8, left: 8 })));
    expect(percent(page)).toBe("30");
    await event(answer(running("reading", { listed: 40, read: 8, left: 32 })));
    expect(percent(page)).toBe("30");
    expect(line(page)).toBe("Reading your world — 8 of 40 emails · 32 left");
    await event(answer(running("listing", { listed: 0 }, { runId: "run-2" })));
    expect(percent(page)).toBe("5");
  });

  it("adds the stall after 3.5 minutes without progress while listing", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"], now: Date.parse("2026-03-02T09:00:01.000Z") });
    shell.answer("get_app_config", { cloudAuthUrl: "https://cloud.test", ingestLookbackDays: 1 });
    const page = await build(answer(running("listing", {}, { progressAt: "2026-03-02T09:00:01.000Z" })));
    expect(line(page)).toBe("Finding mail from the last 1 day — 0 found");
    await vi.advanceTimersByTimeAsync(210_000);
    expect(line(page)).toBe("Finding mail from the last 1 day — 0 found · waiting for listing for 3 min");
  });

  it("shows the estimate while reading", async () => {
    const page = await build(answer(running("reading", { listed: 16, read: 1, left: 90 }, { rate: { readPerMin: 40, aiReadPerMin: 0 } })));
    expect(line(page)).toBe("Reading your world — 1 of 16 emails · 90 left · about 2 minutes left");
  });

  it("a clear success moves to the reveal with no click while visible", async () => {
    const page = await build(answer(running("synthesizing", { aiRead: 1, aiToRead: 2 })));
    await event(answer(null, finished()));
    await vi.waitFor(() => expect(page.router.currentRoute.value.path).toBe("/setup/ready"));
    expect(page.kv.get(["onboarding", "progress", "build"])).toBe("done");
  });

  it("a clear success while hidden moves on at the next focus", async () => {
    const page = await build(answer(running("synthesizing", { aiRead: 1, aiToRead: 2 })));
    visibility = "hidden";
    await event(answer(null, finished()));
    expect(page.router.currentRoute.value.path).toBe("/setup/build");
    expect(page.wrapper.find("[data-build-caption]").text()).toBe("2 of 2 capabilities built");
    visibility = "visible";
    window.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(page.router.currentRoute.value.path).toBe("/setup/ready"));
  });

  it("a success with little recognised says so and waits for Continue", async () => {
    const page = await build(answer(running("synthesizing")));
    await event(answer(null, finished({ head: 0 })));
    expect(page.wrapper.find("[data-build-note]").text()).toBe("Recognition found only a little to work with so far — more will surface as your data grows.");
    expect(page.router.currentRoute.value.path).toBe("/setup/build");
    expect(page.wrapper.find("[data-build-retry]").exists()).toBe(true);
    await page.wrapper.find("[data-build-continue]").trigger("click");
    await vi.waitFor(() => expect(page.router.currentRoute.value.path).toBe("/setup/ready"));
  });

  it("a cancelled run without a result shows Build stopped and keeps Continue off", async () => {
    const page = await build(answer(running("reading", { listed: 4, read: 1, left: 3 })));
    await page.wrapper.find("[data-build-cancel]").trigger("click");
    expect(shell.calls("sources_cancel")).toEqual([{ id: "gmail" }]);
    const { result: _dropped, ...withoutResult } = finished({ outcome: "cancelled", counts: { ...written.done.counts, left: 3 } });
    await event(answer(null, withoutResult));
    expect(page.wrapper.find("[data-build-row=stopped]").text()).toContain("Build stopped");
    expect(page.wrapper.find("[data-build-left]").text()).toBe("3 mails still to read. Retry reads them.");
    expect(page.wrapper.find("[data-build-continue]").attributes("disabled")).toBe("");
  });

  it("Copy diagnostics copies the run, a blank line, the log heading and the log tail", async () => {
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (text: string) => void writes.push(text) } });
    shell.answer("app_log_tail", "line 1\nline 2");
    const page = await build(answer(running("reading")));
    const failed = finished({ outcome: "failed", error: "gmail said no" });
    await event(answer(null, failed));
    expect(page.wrapper.find("[data-build-failure]").text()).toBe("Couldn't build right now — retry when you're ready. gmail said no");
    await page.wrapper.find("[data-build-copy]").trigger("click");
    await flushPromises();
    expect(writes).toEqual([`${JSON.stringify(failed, null, 2)}\n\n--- Zelto.log ---\nline 1\nline 2`]);
    expect(page.wrapper.find("[data-build-live]").text()).toBe("Diagnostics copied.");
  });
});
