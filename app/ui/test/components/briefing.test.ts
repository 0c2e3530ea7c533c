// @vitest-environment happy-dom
// The briefing over FakeShell: its days and rows, the record of what is new, the hold
// while a sync settles and the freeze after "Show the briefing now", the sync lines, the
// "Needs you" filter with its asks and review cards, paging and the focus rules.

import { shell } from "../support/installed-shell";
import { flushPromises, mount, type VueWrapper } from "@vue/test-utils";
import { createPinia, setActivePinia } from "pinia";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h } from "vue";
import { createMemoryHistory, createRouter, RouterView, type Router } from "vue-router";
import BriefingView from "../../src/components/briefing/BriefingView.vue";
import ConfirmBox from "../../src/components/claims/ConfirmBox.vue";
import LiveRegions from "../../src/components/LiveRegions.vue";
import type { SourceState } from "../../src/platform/records";
import { useShellStore } from "../../src/stores/shell";
import { answerMain, fixtureView } from "../support/main-page";
import { installKv } from "../support/page-peer";
import * as served from "../support/served";

type View = Record<string, any>;

// Tuesday 3 March 2026, 15:00 local: after the default 08:00 weekday briefing.
const NOW = new Date(2026, 2, 3, 15, 0).getTime();

const IDLE = { contract: "1", mode: "live", articleCount: 3, followUp: { phase: "idle", pendingIdentity: 0, queued: 0 } };

function source(current: unknown, last: unknown = null): SourceState {
  return { id: "gmail", kind: "gmail", account: "rina@example.com", userName: "", cursor: null, lookbackDays: 7, credential: { state: "ok" }, current, last, runs: [] } as SourceState;
}

function run(fields: Record<string, unknown> = {}) {
  return {
    runId: "r1",
    reason: "scheduled",
    startedAt: new Date(NOW - 60_000).toISOString(),
    stage: "reading",
    counts: { listed: 40, read: 10, accepted: 4, duplicates: 0, left: 30, skipped: 0, aiRead: 0, aiToRead: 0 },
    ...fields,
  };
}

interface Screen {
  wrapper: VueWrapper;
  router: Router;
  store: ReturnType<typeof useShellStore>;
}

/** The briefing at `path`, with `before` run on the store once the view is loaded and before the screen mounts. */
async function briefing(path = "/", before?: (store: ReturnType<typeof useShellStore>) => void): Promise<Screen> {
  const pinia = createPinia();
  setActivePinia(pinia);
  const store = useShellStore();
  await store.hydrateKl();
  before?.(store);
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: "/:rest(.*)*", component: BriefingView }] });
  await router.push(path);
  const Root = defineComponent({ setup: () => () => [h(RouterView), h(ConfirmBox), h(LiveRegions)] });
  const wrapper = mount(Root, { global: { plugins: [pinia, router] }, attachTo: document.getElementById("app") as HTMLElement });
  await flushPromises();
  await flushPromises();
  return { wrapper, router, store };
}

/** The view without the budget fact that Monday's Atlas row holds. */
function withoutBudget(view: View): void {
  const atlas = view.records.find((record: View) => record.slug === "atlas");
  atlas.claims = atlas.claims.filter((fact: View) => fact.claim_ref !== "d2:claim:budget");
}

const MONDAY_ATLAS = "[data-briefing-day='2026-03-02'] [data-briefing-article=atlas]";

const dayHeadings = (wrapper: VueWrapper) => wrapper.findAll("[data-briefing-day-heading]").map((heading) => heading.text());

beforeEach(() => {
  shell.reset();
  answerMain(shell);
  shell.answer("kl_health", IDLE);
  installKv(shell);
  document.body.innerHTML = '<div id="app"></div>';
  vi.useFakeTimers({ now: NOW, toFake: ["Date"] });
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the day list", () => {
  it("shows the three newest days with content once the first health ask has ended, then seven more", async () => {
    const { wrapper, store } = await briefing();
    expect(shell.calls("kl_health").length).toBeGreaterThan(0);
    expect(wrapper.find("[data-briefing-hold]").exists()).toBe(false);
    expect(dayHeadings(wrapper)).toEqual(["Today · Tue, Mar 3", "Yesterday · Mon, Mar 2", "Fri, Feb 27"]);
    expect(wrapper.find("[data-briefing-quiet]").text()).toBe("Nothing to show for 2 days · Feb 28 to Mar 1");
    expect(store.briefingShown).not.toBeNull();
    const earlier = wrapper.find("[data-briefing-earlier]");
    expect(earlier.text()).toBe("Show earlier days");
    await earlier.trigger("click");
    await flushPromises();
    expect(dayHeadings(wrapper)).toEqual(["Today · Tue, Mar 3", "Yesterday · Mon, Mar 2", "Fri, Feb 27", "Wed, Feb 25"]);
    expect(document.activeElement?.id).toBe("briefing-day-2026-02-25");
    expect(wrapper.find("[data-briefing-earlier]").exists()).toBe(false);
  });

  it("splits today at the ready time and opens a fact's claim panel from its mark", async () => {
    const { wrapper } = await briefing();
    const today = wrapper.find("[data-briefing-day='2026-03-03']");
    expect(today.find("[data-ready-separator]").text()).toBe("Ready at 8:00am");
    expect(today.find("[data-ready-separator]").attributes("role")).toBe("separator");
    const atlas = today.find("[data-briefing-article=atlas]");
    expect(atlas.find("[data-article-kind]").text()).toBe("Project");
    const mark = atlas.find("[data-cite-mark]");
    await mark.trigger("click");
    await flushPromises();
    const panel = atlas.find("[data-claim-panel]");
    expect(panel.exists()).toBe(true);
    expect(document.activeElement).toBe(panel.element);
    expect(atlas.find("[data-facts-open]").exists()).toBe(true);
    await panel.trigger("keydown", { key: "Escape" });
    await flushPromises();
    expect(atlas.find("[data-claim-panel]").exists()).toBe(false);
    expect(document.activeElement).toBe(mark.element);
  });

  it("links a commitment line to its row on Commitments and an ask of the owner to the filter", async () => {
    const { wrapper } = await briefing();
    const line = wrapper.find("[data-commitment-line='d2:commitment:review']");
    expect(line.find("[data-commitment-link]").attributes("href")).toBe("/commitments?id=d2:commitment:review");
    expect(line.find("[data-needs-link]").attributes("href")).toBe("/?needs=1");
    expect(line.find("[data-status-chip]").text()).toBe("Waits for your answer");
    expect(line.find("[data-commitment-due]").text()).toBe("");
  });

  it("marks what arrived since the owner last looked until Dismiss", async () => {
    const partial = fixtureView() as View;
    const full = fixtureView() as View;
    withoutBudget(partial);
    shell.answer("kl_view", partial);
    const { wrapper, store } = await briefing();
    expect(wrapper.find(".briefing-new").exists()).toBe(false);
    expect(wrapper.find("[data-briefing-note]").exists()).toBe(false);

    shell.answer("kl_view", full);
    await store.hydrateKl();
    await flushPromises();
    expect(wrapper.find("[data-briefing-note-text]").text()).toBe("Since you last looked: 1 new fact.");
    expect(wrapper.findAll(".briefing-new")).toHaveLength(1);
    expect(wrapper.find(`${MONDAY_ATLAS} .briefing-new`).exists()).toBe(true);

    await wrapper.find("[data-briefing-dismiss]").trigger("click");
    await flushPromises();
    expect(wrapper.find(".briefing-new").exists()).toBe(false);
    expect(wrapper.find("[data-briefing-note]").exists()).toBe(false);
  });

  it("shows the empty workspace alone, with the toggle disabled and no badge", async () => {
    shell.answer("kl_view", served.view());
    const { wrapper } = await briefing();
    expect(wrapper.find("[data-empty-kind]").text()).toBe("Your workspace is empty — nothing has been read in yet.");
    expect(wrapper.find("[data-needs-toggle]").attributes("disabled")).toBeDefined();
    expect(wrapper.find("[data-needs-badge]").exists()).toBe(false);
    expect(wrapper.find("[data-briefing-days]").exists()).toBe(false);
  });
});

describe("the sync hold", () => {
  it("holds the first showing while a run is current, and shows the list when it ends", async () => {
    const { wrapper, store } = await briefing("/", (s) => s.setSource(source(run())));
    const hold = wrapper.find("[data-briefing-hold]");
    expect(hold.find("h2").text()).toBe("Getting your briefing ready");
    expect(hold.find("[data-briefing-progress]").text()).toBe("Reading your world — 10 of 40 emails · 30 left");
    expect(hold.find("[data-briefing-progressbar]").attributes("aria-label")).toBe("Sync progress");
    expect(wrapper.find("[data-briefing-days]").exists()).toBe(false);
    expect(store.briefingShown).toBeNull();

    store.setSource(source(null, run({ stage: "done", outcome: "ok", endedAt: new Date(2026, 2, 3, 14, 55).toISOString() })));
    await flushPromises();
    await flushPromises();
    expect(wrapper.find("[data-briefing-hold]").exists()).toBe(false);
    expect(wrapper.find("[data-briefing-days]").exists()).toBe(true);
    expect(document.activeElement?.matches("[data-briefing-day-heading]")).toBe(true);
  });

  it("after Show the briefing now, keeps the list to what was shown while the sync settles, and the note counts what is new", async () => {
    const partial = fixtureView() as View;
    withoutBudget(partial);
    shell.answer("kl_view", partial);
    const { wrapper, store } = await briefing("/", (s) => s.setSource(source(run())));
    await wrapper.find("[data-briefing-show-now]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-briefing-days]").exists()).toBe(true);
    expect(wrapper.find("[data-briefing-sync-line]").text()).toBe("Zelto is syncing your mail. New items show here when the sync ends.");
    expect(wrapper.find("[data-briefing-sync] [data-briefing-progress]").text()).toBe("Reading your world — 10 of 40 emails · 30 left");

    // A reload while the run goes on: the new article stays out of the list.
    shell.answer("kl_view", fixtureView());
    await store.hydrateKl();
    await flushPromises();
    expect(wrapper.find(MONDAY_ATLAS).exists()).toBe(false);

    // A reload during the run adds nothing; once the run ends the list takes it in.
    store.setSource(source(null, run({ stage: "done", outcome: "ok", endedAt: new Date(2026, 2, 3, 14, 55).toISOString() })));
    await flushPromises();
    await flushPromises();
    expect(wrapper.find(MONDAY_ATLAS).exists()).toBe(true);
    expect(wrapper.find("[data-briefing-note-text]").text()).toBe("Sync finished at 2:55pm. 1 new fact.");
  });

  it.each([
    [{ outcome: "failed", error: "Boom.", endedAt: new Date(2026, 2, 3, 14, 5).toISOString() }, "The sync failed at 2:05pm: Boom. The briefing shows what it has."],
    [{ outcome: "failed", endedAt: "soon" }, "The sync failed. The briefing shows what it has."],
    [{ outcome: "cancelled", endedAt: new Date(2026, 2, 3, 9, 30).toISOString() }, "The sync stopped at 9:30am, before it ended. The briefing shows what it has."],
  ])("an ended run %j leaves its line", async (ending, line) => {
    const { wrapper, store } = await briefing("/", (s) => s.setSource(source(run())));
    await wrapper.find("[data-briefing-show-now]").trigger("click");
    store.setSource(source(null, run({ stage: "done", ...ending })));
    await flushPromises();
    await flushPromises();
    expect(wrapper.find("[data-briefing-sync-line]").text()).toBe(line);
    expect(wrapper.find("[data-briefing-sync]").classes()).toContain("is-ended");
  });

  it("clears its timers on unmount and ignores a late health answer", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: NOW });
    let answerHealth: (value: unknown) => void = () => {};
    shell.on("kl_health", () => new Promise((resolve) => (answerHealth = resolve)));
    const pending = briefing();
    await vi.advanceTimersByTimeAsync(10);
    const { wrapper, store } = await pending;
    wrapper.unmount();
    answerHealth({ ...IDLE, followUp: { phase: "linking", pendingIdentity: 0, queued: 2 } });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(shell.calls("kl_health")).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
    expect(store.briefingShown).toBeNull();
  });
});

describe("Needs you", () => {
  it("with nothing to do shows its heading and the one sentence", async () => {
    shell.answer("kl_view", served.view({ identities: [served.identity({ slug: "rina", label: "Rina", user: true, handles: ["rina@example.com"] })] }));
    const { wrapper } = await briefing("/?needs=1");
    expect(wrapper.find("[data-needs-heading]").text()).toBe("Needs you");
    expect(wrapper.find("[data-needs-nothing]").text()).toBe("Nothing needs you right now.");
    expect(wrapper.find("[data-review-questions]").exists()).toBe(false);
  });

  it("the toggle replaces the route, keeps focus on itself, and shows the groups and the asks", async () => {
    const { wrapper, router } = await briefing();
    const toggle = wrapper.find("[data-needs-toggle]");
    expect(toggle.find("[data-needs-badge]").text()).toBe("4");
    (toggle.element as HTMLElement).focus();
    const replace = vi.spyOn(router, "replace");
    await toggle.trigger("click");
    await flushPromises();
    expect(replace).toHaveBeenCalledWith({ path: "/", query: { needs: "1" } });
    expect(router.currentRoute.value.fullPath).toBe("/?needs=1");
    expect(toggle.attributes("aria-pressed")).toBe("true");
    expect(document.activeElement).toBe(toggle.element);
    expect(wrapper.findAll("[data-review-group]").map((group) => group.attributes("data-review-group"))).toEqual(["conflicts", "projects", "pairs"]);
    const asks = wrapper.find("[data-briefing-asks]");
    expect(asks.find("h3").text()).toBe("Asks 1 waiting");
    expect(asks.find("[data-commitment-ask='d2:commitment:review'] h4").text()).toBe("Review the rollout plan");

    await toggle.trigger("click");
    await flushPromises();
    expect(router.currentRoute.value.fullPath).toBe("/");
    expect(document.activeElement).toBe(toggle.element);
  });

  it("following See what needs you puts focus on the heading", async () => {
    const { wrapper, router } = await briefing();
    await router.replace({ path: "/", query: { needs: "1" } });
    await flushPromises();
    expect(document.activeElement).toBe(wrapper.find("[data-needs-heading]").element);
  });

  it("an accepted ask leaves and focus goes to the Needs you heading when none is left", async () => {
    const accepted = fixtureView() as View;
    accepted.commitments.find((row: View) => row.id === "d2:commitment:review").state = "open";
    const { wrapper } = await briefing("/?needs=1");
    shell.answer("kl_view", accepted);
    await wrapper.find("[data-ask-accept]").trigger("click");
    await flushPromises();
    expect(shell.calls("kl_act")).toEqual([{ act: { act: "accept-commitment", group_id: "d2:commitment:review" } }]);
    expect(wrapper.find("[data-briefing-asks]").exists()).toBe(false);
    expect(document.activeElement).toBe(wrapper.find("[data-needs-heading]").element);
  });
});

describe("clocks", () => {
  it("reads the page clock every 30 s while mounted", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: new Date(2026, 2, 3, 23, 59, 50).getTime() });
    const pending = briefing();
    await vi.advanceTimersByTimeAsync(10);
    const { wrapper } = await pending;
    expect(dayHeadings(wrapper)[0]).toBe("Today · Tue, Mar 3");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(dayHeadings(wrapper)[0]).toBe("Today · Wed, Mar 4");
    wrapper.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
