// @vitest-environment happy-dom
// The reveal step in the page's own router over FakeShell: the greeting and chips from
// the last run, the automatic reveal of a clean first build, one reveal per press, the
// refusal for a missing AI service, failures, and the pending-reveal flag.

import { flushPromises } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { answerMain } from "../support/main-page";
import { answerBasics, openStep } from "../support/onboarding-page";

const shell = new FakeShell().install();

const PENDING = ["onboarding", "pendingReveal"];
const AI_DONE: [readonly string[], unknown] = [["onboarding", "progress", "ai"], "done"];
const CLAIMS = { sub: "acct-1", email: "ann@example.com", org: null, iss: "https://cloud.test", aud: "quenth-gate", iat: 1, exp: 2 };

function lastRun(fields: Record<string, unknown>, result: Record<string, unknown> | null) {
  const run: Record<string, unknown> = { runId: "r1", reason: "first-build", startedAt: "2026-03-02T09:00:00Z", endedAt: "2026-03-02T09:20:00Z", stage: "done", outcome: "ok", counts: { listed: 100, read: 100, accepted: 99, left: 0 }, head: 340, ...fields };
  if (result !== null) run["result"] = result;
  return { sources: [{ id: "gmail", kind: "gmail", account: "ann@example.com", userName: "", cursor: null, lookbackDays: 7, credential: { state: "ok" }, current: null, last: run, runs: [] }] };
}
const result = (userName: string, network = 12) => ({ userName, capabilities: [{ entity: "network", label: "People", count: network }, { entity: "projects", label: "Projects", count: 3 }] });

beforeEach(() => {
  shell.reset();
  answerMain(shell);
  answerBasics(shell);
  document.body.innerHTML = '<div id="app"></div>';
  localStorage.setItem("qw.claims.v1", JSON.stringify({ claims: CLAIMS, cachedAt: 0 }));
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

async function reveal(state: unknown, kv: [readonly string[], unknown][] = [AI_DONE]) {
  shell.answer("sources_state", state);
  return openStep(shell, "/setup/ready", { kv: [[PENDING, true], ...kv] });
}

const revealWrites = () => shell.calls("kv_set").filter((args) => JSON.stringify(args["key"]) === JSON.stringify(["onboarding", "revealed"]));

describe("the reveal step", () => {
  it("greets there for a blank name, shows the chips, and waits for the button while mail is left", async () => {
    const page = await reveal(lastRun({ counts: { left: 5 } }, result("   ")));
    expect(page.wrapper.find("[data-reveal-heading]").text()).toBe("Your workspace is ready, there.");
    expect(page.wrapper.find("[data-reveal-eyebrow]").text()).toBe("Construction complete");
    expect(page.wrapper.findAll("[data-reveal-chip]").map((chip) => chip.text())).toEqual(["People · 12", "Projects · 3"]);
    expect(page.router.currentRoute.value.path).toBe("/setup/ready");
    expect(revealWrites()).toEqual([]);
    await page.wrapper.find("[data-reveal-button]").trigger("click");
    await flushPromises();
    expect(revealWrites().length).toBe(1);
    expect(page.router.currentRoute.value.path).toBe("/");
  });

  it("deletes the pending-reveal flag on arrival", async () => {
    const page = await reveal(lastRun({ counts: { left: 5 } }, result("Ann")));
    expect(shell.calls("kv_delete")).toContainEqual({ key: PENDING });
    expect(page.kv.get(PENDING)).toBeUndefined();
  });

  it("reveals by itself after an ok run with network 12, head 340 and nothing left", async () => {
    const page = await reveal(lastRun({}, result("Ann")));
    expect(revealWrites().length).toBe(1);
    expect(page.router.currentRoute.value.path).toBe("/");
  });

  it.each([
    ["cancelled", "Build stopped", "Your workspace is started, Ann."],
    ["failed", "Construction finished offline", "Your workspace is set up, Ann."],
  ])("a %s build reads %s", async (outcome, eyebrow, heading) => {
    const page = await reveal(lastRun({ outcome }, result("Ann")));
    expect([page.wrapper.find("[data-reveal-eyebrow]").text(), page.wrapper.find("[data-reveal-heading]").text()]).toEqual([eyebrow, heading]);
    expect(revealWrites()).toEqual([]);
  });

  it("pressing the button twice sends one reveal", async () => {
    const page = await reveal(lastRun({ counts: { left: 5 } }, result("Ann")));
    const button = page.wrapper.find("[data-reveal-button]").element as HTMLButtonElement;
    button.click();
    button.click();
    await flushPromises();
    expect(revealWrites().length).toBe(1);
  });

  it("a missing AI service goes to the AI step without an error", async () => {
    const page = await reveal(lastRun({ counts: { left: 5 } }, result("Ann")), [[["onboarding", "progress", "ai"], "pending"]]);
    await page.wrapper.find("[data-reveal-button]").trigger("click");
    await flushPromises();
    expect(page.router.currentRoute.value.path).toBe("/setup/ai");
    expect(page.announcer.liveRegions.assertive).not.toContain("Couldn't reveal");
    expect(revealWrites()).toEqual([]);
  });

  it("without a run result the button goes to the build step", async () => {
    const page = await reveal({ sources: [] });
    expect(page.wrapper.find("[data-reveal-heading]").text()).toBe("Your workspace is ready, there.");
    await page.wrapper.find("[data-reveal-button]").trigger("click");
    await flushPromises();
    expect(page.router.currentRoute.value.path).toBe("/setup/build");
  });

  it("any other failure shows the sentence, announces it, focuses it and leaves the button usable", async () => {
    const page = await reveal(lastRun({ counts: { left: 5 } }, result("Ann")));
    shell.fail("kv_set", "kv: disk full");
    await page.wrapper.find("[data-reveal-button]").trigger("click");
    await flushPromises();
    const error = page.wrapper.find("[data-reveal-error]");
    expect(error.text()).toBe("Couldn't reveal your workspace — please try again.");
    expect(page.announcer.liveRegions.assertive).toBe("Couldn't reveal your workspace — please try again.");
    expect(document.activeElement).toBe(error.element);
    expect(page.wrapper.find("[data-reveal-button]").attributes("disabled")).toBeUndefined();
  });
});
