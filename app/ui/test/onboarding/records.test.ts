// @vitest-environment happy-dom
// The onboarding records and the run-book in the account's key-value table.

import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createPinia, setActivePinia } from "pinia";
import { beforeEach, describe, expect, it } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { installKv, type KvTable } from "../support/page-peer";

const shell = new FakeShell().install();
const { onboardingRecords, RevealBlockedError } = await import("../../src/onboarding/records");
const { formatClockTime, scheduleDueAt } = await import("../../src/lib/briefing-schedule");
const { fillRunBook, saveBriefingSchedule } = await import("../../src/onboarding/runbook");
const { useOnboardingStore } = await import("../../src/onboarding/store");
const account = await import("../../src/session/account");

// The C++ loader's test reads this file: it is the page's stored schedule, byte for byte.
const SCHEDULE_FIXTURE = join(import.meta.dirname, "..", "fixtures", "briefing-schedule.json");

let kv: KvTable;
beforeEach(() => {
  shell.reset();
  kv = installKv(shell);
  setActivePinia(createPinia());
});

describe("progress and schedule records", () => {
  it("counts only the exact text \"done\" as done", async () => {
    kv.set(["onboarding", "progress", "welcome"], "done");
    kv.set(["onboarding", "progress", "register"], "Done");
    kv.set(["onboarding", "progress", "identity"], true);
    expect(await onboardingRecords.getState()).toEqual({
      revealed: false,
      currentStep: "register",
      steps: { welcome: "done", register: "pending", identity: "pending", projects: "pending", ai: "pending", sources: "pending", build: "pending" },
    });
  });

  it.each([
    [{ days: "weekdays", time: "8:00" }, { days: "weekdays", time: "08:00" }, false],
    [{ days: "every-day", time: "23:59" }, { days: "every-day", time: "23:59" }, true],
    [{ days: "weekends", time: "24:00" }, { days: "weekdays", time: "08:00" }, false],
    ["07:30", { days: "weekdays", time: "08:00" }, false],
  ])("stored %j reads as %j (normal form: %s)", async (stored, read, normal) => {
    kv.set(["briefing", "schedule"], stored);
    expect(await onboardingRecords.getBriefingSchedule()).toEqual(read);
    expect(await onboardingRecords.hasBriefingSchedule()).toBe(normal);
  });

  it("refuses days \"daily\" and stores nothing", async () => {
    await expect(onboardingRecords.setBriefingSchedule({ days: "daily", time: "08:00" })).rejects.toThrow("invalid briefing schedule");
    expect(kv.entries().size).toBe(0);
  });

  it("stores the schedule in the one form the program's loader reads", async () => {
    await saveBriefingSchedule({ days: "weekends", time: "07:30" });
    const stored = `${JSON.stringify(kv.get(["briefing", "schedule"]))}\n`;
    expect(stored).toBe('{"days":"weekends","time":"07:30"}\n');
    if (process.env["ZELTO_UPDATE_FIXTURES"] === "1" || !existsSync(SCHEDULE_FIXTURE)) writeFileSync(SCHEDULE_FIXTURE, stored);
    expect(readFileSync(SCHEDULE_FIXTURE, "utf8")).toBe(stored);
  });

  it.each([
    ["09:15", "9:15am"],
    ["00:05", "12:05am"],
    ["12:00", "12:00pm"],
    ["23:59", "11:59pm"],
    ["08:00", "8:00am"],
    ["18:45", "6:45pm"],
    ["ab:cd", "ab:cd"],
  ])("formatClockTime(%s) is %s", (time, text) => {
    expect(formatClockTime(time)).toBe(text);
  });

  it.each([
    ["a Saturday, weekdays", "2026-01-03T09:00:00", "weekdays", null],
    ["a Monday at 07:59", "2026-01-05T07:59:00", "weekdays", null],
    ["a Monday at 08:00", "2026-01-05T08:00:00", "weekdays", "2026-01-05T08:00:00"],
    ["a Sunday, weekends", "2026-01-04T10:30:00", "weekends", "2026-01-04T08:00:00"],
  ] as const)("scheduleDueAt on %s", (_, at, days, due) => {
    const answer = scheduleDueAt({ days, time: "08:00" }, new Date(at));
    expect(answer?.getTime() ?? null).toBe(due === null ? null : new Date(due).getTime());
  });
});

describe("the onboarding store", () => {
  it("settles welcome and register with the account's e-mail on the first load", async () => {
    shell.answer("account_ready", { id: "acct-1", email: "ann@example.com" });
    await account.waitForAccount(true);
    const store = useOnboardingStore();
    await store.load();
    expect(kv.get(["onboarding", "progress", "welcome"])).toBe("done");
    expect(kv.get(["onboarding", "step", "register"])).toEqual({ email: "ann@example.com" });
    expect(store.currentStep).toBe("identity");
    expect(store.loadedFor).toBe("acct-1");
  });

  it("after deferAi shows ai done, keeps it pending in the store and still refuses the reveal", async () => {
    shell.answer("account_ready", { id: "acct-1", email: "ann@example.com" });
    await account.waitForAccount(true);
    const store = useOnboardingStore();
    await store.deferAi();
    expect(store.steps.ai).toBe("done");
    expect(kv.get(["onboarding", "progress", "ai"])).toBeUndefined();
    await expect(store.reveal()).rejects.toBeInstanceOf(RevealBlockedError);
    await expect(store.reveal()).rejects.toMatchObject({ message: "onboarding reveal blocked: AI service not configured", redirectTo: "/setup/ai" });
  });

  it("without an open account advances only welcome, in memory", async () => {
    shell.answer("account_ready", null).answer("account_data_exists", false);
    await account.waitForAccount(true);
    const store = useOnboardingStore();
    await expect(store.advance("projects")).rejects.toThrow("The projects step needs an account that is open.");
    await store.advance("welcome");
    expect(store.steps.welcome).toBe("done");
    expect(kv.entries().size).toBe(0);
  });
});

describe("the run-book", () => {
  const runbookLine = (key: string) => {
    const text = String(kv.get(["tenant", "runbook"]));
    return text.split("\n").find((line) => line.trimStart().startsWith(`${key}:`));
  };

  it("escapes, cuts and flattens values once, and leaves the later placeholders as written", async () => {
    kv.set(["onboarding", "step", "register"], { email: "ann@example.com" });
    await fillRunBook({ user_name: `${"n".repeat(398)}"x`, user_role: 'a"b\\c', user_org: "Acme\tLtd\nEU", working_hours: "{{user_role}}", timezone: "Europe/Paris" });
    expect(runbookLine("role")).toBe('  role: "a\\"b\\\\c"');
    expect(runbookLine("name")).toBe(`  name: "${"n".repeat(300)}"`);
    expect(runbookLine("org_name")).toBe('org_name: "Acme Ltd EU"');
    expect(runbookLine("working_hours")).toBe('working_hours: "{{user_role}}"');
    expect(runbookLine("account")).toBe('account: "ann@example.com"');
    expect(runbookLine("tone")).toBe('tone: "concise"          # default concise');
    expect(runbookLine("briefing_delivered")).toBe('briefing_delivered: "Weekdays · 8:00am local"');
    for (const kept of ["{{ai_endpoint}}", "{{ai_key_ref}}", "{{gmail_enabled}}", "{{gmail_account}}"]) {
      expect(String(kv.get(["tenant", "runbook"]))).toContain(kept);
    }
  });

  it("fills the browser's zone when none is given", async () => {
    await fillRunBook({ user_name: "Ann" });
    expect(runbookLine("timezone")).toBe(`timezone: "${Intl.DateTimeFormat().resolvedOptions().timeZone}"`);
  });
});
