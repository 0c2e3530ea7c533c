// @vitest-environment happy-dom
// The main frame over FakeShell: the navigation's badges and current item, the heading,
// the owner's initials and workspace, the freshness note and its clock, the palette's
// keys, hits and focus trap, and the update banner.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { h } from "vue";
import ShellNav from "../../src/components/shell/ShellNav.vue";
import { openSearch } from "../../src/components/shell/search-request";
import type { Pinia } from "pinia";
import { preferredSource } from "../../src/platform/sources";
import { useShellStore } from "../../src/stores/shell";
import { updateRequired } from "../../src/updater/updater";
import { answerMain, mountMain } from "../support/main-page";
import { installKv } from "../support/page-peer";
import * as served from "../support/served";

const frame = (path = "/commitments", content = "content") => mountMain(() => h(ShellNav, null, () => h("p", { "data-content": "" }, content)), path);

function needsFive() {
  const ask = (id: string) => served.commitment({ id, state: "proposed", direction: "mine", committer: served.party("rina", "Rina"), requester: served.party("bo", "Bo") });
  return served.view({
    identities: [served.identity({ slug: "rina", label: "Rina", handles: ["rina@example.com"], user: true })],
    commitments: [ask("a1"), ask("a2"), ask("a3")],
    projectSuggestions: [served.projectSuggestion({ key: "p1" }), served.projectSuggestion({ key: "p2" })],
  });
}

const run = (fields: Record<string, unknown>) => ({
  runId: "r1",
  reason: "scheduled",
  startedAt: new Date(Date.now() - 100 * 60_000).toISOString(),
  stage: "done",
  counts: { listed: 40, read: 12, accepted: 4, duplicates: 0, left: 28, skipped: 0, aiRead: 0, aiToRead: 0 },
  ...fields,
});
const sources = (current: unknown, last: unknown) => ({ sources: [{ id: "gmail", kind: "gmail", account: "rina@example.com", userName: "", cursor: null, lookbackDays: 7, credential: { state: "ok" }, current, last, runs: [] }] });

beforeEach(() => {
  shell.reset();
  answerMain(shell);
  installKv(shell, [[["onboarding", "step", "identity"], { user_name: "Rina Vale Otto" }]]);
  document.body.innerHTML = '<div id="app"></div>';
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the navigation", () => {
  it("badges the briefing with what needs the owner, named by its count", async () => {
    shell.answer("kl_view", needsFive());
    const { wrapper } = await frame();
    const briefing = wrapper.find("[data-nav=briefing]");
    expect(briefing.find("[data-nav-badge=briefing]").text()).toBe("5");
    expect(briefing.attributes("aria-label")).toBe("Briefing, 5 need you");
    expect(wrapper.find("[data-nav-badge=review]").text()).toBe("2");
    expect(wrapper.findAll("[data-nav]").map((item) => item.text())).toEqual(["Briefing5", "Commitments", "Network", "Knowledge Base", "Review2", "Agent"]);
    expect(wrapper.findAll(".shell-nav__dot").length).toBe(3);
  });

  it("shows no badge when nothing needs the owner", async () => {
    shell.answer("kl_view", served.view({}));
    const { wrapper } = await frame();
    expect(wrapper.find("[data-nav-badge]").exists()).toBe(false);
    expect(wrapper.find("[data-nav=briefing]").attributes("aria-label")).toBe("Briefing");
  });

  it.each([
    ["/cap/records", "Records", null],
    ["/cap/network", "Network", "network"],
    ["/", "Briefing", "briefing"],
    ["/knowledge/atlas", "Knowledge Base", "knowledge"],
  ])("%s is titled %s and marks %s", async (path, title, current) => {
    const { wrapper } = await frame(path);
    expect(wrapper.find("[data-frame-title]").text()).toBe(title);
    const marked = wrapper.findAll("[aria-current=page]").map((item) => item.attributes("data-nav"));
    expect(marked).toEqual(current === null ? [] : [current]);
  });

  it("marks the account button on /user and titles the screen with the account", async () => {
    const { wrapper } = await frame("/user");
    expect(wrapper.find("[data-account-button]").attributes("aria-current")).toBe("page");
    expect(wrapper.find("[data-frame-title]").text()).toBe("Rina Vale Otto");
    expect(wrapper.find("[data-frame-subtitle]").text()).toBe("Settings & status");
  });
});

describe("the owner and the workspace", () => {
  it("a three-word name gives RV and the first name's workspace", async () => {
    const { wrapper } = await frame();
    expect(wrapper.find("[data-account-initials]").text()).toBe("RV");
    expect(wrapper.find("[data-workspace-name]").text()).toBe("Rina’s workspace");
    expect(wrapper.find("[data-account-button]").attributes("aria-label")).toBe("Open your account");
    expect(wrapper.find("[data-app-version]").text()).toBe("v0.6.2 (build 19)");
  });

  it("no name and a one-word address at a two-part domain give two initials and Your workspace", async () => {
    installKv(shell, [[["onboarding", "step", "register"], { account_email: "ann@example.com" }]]);
    const { wrapper } = await frame();
    expect(wrapper.find("[data-account-initials]").text()).toBe("AE");
    expect(wrapper.find("[data-workspace-name]").text()).toBe("Your workspace");
    expect(wrapper.find("[data-account-name]").text()).toBe("ann@example.com");
  });

  it("reloads the view and the identity once per mount, and lets go of appends on unmount", async () => {
    const { wrapper } = await frame();
    expect(shell.calls("kl_view").length).toBe(2);
    expect(shell.listenerCount("kl-append")).toBe(1);
    wrapper.unmount();
    expect(shell.listenerCount("kl-append")).toBe(0);
  });
});

describe("the freshness note", () => {
  // The source watch is page-wide and was started by the first frame; a test's own store
  // takes the source as that watch hands it over.
  async function showSource(pinia: Pinia, answer: ReturnType<typeof sources>) {
    useShellStore(pinia).setSource(preferredSource(answer as never) ?? null);
    await flushPromises();
  }

  it("a run that ended 90 minutes ago with 4 accepted; the 30 s clock moves the age on", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(Date.parse("2026-03-03T15:00:00Z"));
    const { wrapper, pinia } = await frame();
    await showSource(pinia, sources(null, run({ outcome: "ok", endedAt: new Date(Date.now() - 90 * 60_000).toISOString() })));
    const note = wrapper.find("[data-freshness]");
    expect(note.text()).toBe("Last sync 1 hr ago · 4 new");
    expect(note.attributes("title")).toBe("Last sync 1 hr ago · 4 new");
    vi.advanceTimersByTime(30 * 60_000);
    await flushPromises();
    expect(wrapper.find("[data-freshness]").text()).toBe("Last sync 2 hr ago · 4 new");
  });

  it("a retry run in progress shows the first-build stage line", async () => {
    const { wrapper, pinia } = await frame();
    await showSource(pinia, sources(run({ reason: "retry", stage: "reading" }), null));
    expect(wrapper.find("[data-freshness]").text()).toBe("Reading your world — 12 of 40 emails · 28 left");
  });
});

describe("the search palette", () => {
  const key = (init: KeyboardEventInit) => window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  const field = () => document.querySelector<HTMLInputElement>("[data-palette-field]");

  it("the Search button's hint reads Ctrl+K, and the button opens it", async () => {
    const { wrapper } = await frame();
    expect(wrapper.find("[data-search-hint]").text()).toBe("Ctrl+K");
    await wrapper.find("[data-search-button]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-palette] [role=dialog]").attributes("aria-label")).toBe("Search your knowledge layer");
  });

  it("Ctrl+K opens it with the focus in the field, and prevents the browser's use; Meta+K while open keeps the query", async () => {
    const { wrapper } = await frame();
    const event = new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true, cancelable: true });
    window.dispatchEvent(event);
    await flushPromises();
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(field());
    await wrapper.find("[data-palette-field]").setValue("atlas");
    key({ key: "k", metaKey: true });
    await flushPromises();
    expect(field()!.value).toBe("atlas");
    expect(wrapper.find("[data-palette-count]").text()).toMatch(/^\d+ match(es)?$/);
  });

  it("counts in number, gives hits their ids, wraps ArrowUp to the last and opens the hit with Enter", async () => {
    const { wrapper, router } = await frame();
    key({ key: "K", ctrlKey: true });
    await flushPromises();
    await wrapper.find("[data-palette-field]").setValue("atlas");
    const hits = wrapper.findAll("[role=option]");
    expect(hits.length).toBeGreaterThan(1);
    expect(hits.map((hit) => hit.attributes("id"))).toEqual(hits.map((_hit, n) => `pal-hit-${n}`));
    expect(wrapper.find("[data-palette-count]").text()).toBe(`${hits.length} matches`);
    expect(wrapper.find("[data-palette-field]").attributes("aria-activedescendant")).toBe("pal-hit-0");
    expect(wrapper.find("[data-palette-field]").attributes("aria-controls")).toBe("pal-results");
    const dialog = wrapper.find("[role=dialog]");
    await dialog.trigger("keydown", { key: "ArrowUp" });
    const last = `pal-hit-${hits.length - 1}`;
    expect(wrapper.find("[data-palette-field]").attributes("aria-activedescendant")).toBe(last);
    const slug = wrapper.find(`#${last}`).attributes("data-palette-hit");
    await dialog.trigger("keydown", { key: "Enter" });
    await flushPromises();
    expect(router.currentRoute.value.path).toBe(`/knowledge/${slug}`);
    expect(wrapper.find("[data-palette]").exists()).toBe(false);
  });

  it("says 1 match for a single hit, and Enter with no hits does nothing", async () => {
    const { wrapper, router } = await frame();
    key({ key: "k", ctrlKey: true });
    await flushPromises();
    await wrapper.find("[data-palette-field]").setValue("Budget");
    expect(wrapper.find("[data-palette-count]").text()).toBe("1 match");
    expect(wrapper.find("#pal-hit-0 mark").text().toLowerCase()).toBe("budget");
    await wrapper.find("[data-palette-field]").setValue("zzzz-nothing");
    expect(wrapper.find("[data-palette-count]").text()).toBe("No matches.");
    expect(wrapper.find("[data-palette-field]").attributes("aria-expanded")).toBe("false");
    await wrapper.find("[role=dialog]").trigger("keydown", { key: "Enter" });
    await flushPromises();
    expect([router.currentRoute.value.path, wrapper.find("[data-palette]").exists()]).toEqual(["/commitments", true]);
  });

  it("Tab and Shift+Tab never leave the dialog", async () => {
    const { wrapper } = await frame();
    key({ key: "k", ctrlKey: true });
    await flushPromises();
    const dialog = wrapper.find("[role=dialog]");
    for (const shiftKey of [false, true, true, false]) {
      await dialog.trigger("keydown", { key: "Tab", shiftKey });
      expect(dialog.element.contains(document.activeElement)).toBe(true);
    }
  });

  it("Escape closes it; openSearch opens it with the term typed in, again for the same term", async () => {
    const { wrapper } = await frame();
    openSearch("Atlas");
    await flushPromises();
    expect(field()!.value).toBe("Atlas");
    expect(wrapper.findAll("[role=option]").length).toBeGreaterThan(0);
    await wrapper.find("[role=dialog]").trigger("keydown", { key: "Escape" });
    expect(wrapper.find("[data-palette]").exists()).toBe(false);
    openSearch("Atlas");
    await flushPromises();
    expect(field()!.value).toBe("Atlas");
  });

  it("builds its index once per view, not per keystroke", async () => {
    const lib = await import("../../src/lib/knowledge-base");
    const { wrapper } = await frame();
    key({ key: "k", ctrlKey: true });
    await flushPromises();
    const spy = vi.spyOn(lib, "searchIndex");
    for (const text of ["a", "at", "atl", "atla"]) await wrapper.find("[data-palette-field]").setValue(text);
    expect(spy).not.toHaveBeenCalled();
  });
});

describe("the update banner", () => {
  it("offers the restart; a failing restart says so and leaves the button usable", async () => {
    shell.answer("updater_state", { state: "ready", version: "0.7.0" });
    await updateRequired();
    shell.fail("updater_restart", "transport: gone");
    const { wrapper } = await frame();
    expect(wrapper.find("[data-update-banner]").text()).toContain("Zelto 0.7.0 is installed. Restart to use it.");
    await wrapper.find("[data-update-press]").trigger("click");
    await flushPromises();
    expect(shell.calls("updater_restart")).toEqual([{}]);
    expect(wrapper.find("[data-update-error]").text()).toBe("Zelto did not restart. Quit Zelto, then open it again.");
    expect(wrapper.find("[data-update-press]").attributes("disabled")).toBeUndefined();
    shell.answer("updater_restart", null);
    await wrapper.find("[data-update-press]").trigger("click");
    expect(wrapper.find("[data-update-error]").exists()).toBe(false);
  });
});
