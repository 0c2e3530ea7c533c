// @vitest-environment happy-dom
// The Commitments screen over FakeShell: filters read from and written to the route
// query by replace, the linked row, the row acts with their exact payloads, the due-date
// form's check, the reassignment picker, the source panel, and one act at a time.

import { shell } from "../support/installed-shell";
import { flushPromises, type VueWrapper } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { h } from "vue";
import CommitmentsView from "../../src/components/commitments/CommitmentsView.vue";
import { useShellStore } from "../../src/stores/shell";
import { answerMain, fixtureView, mountMain } from "../support/main-page";
import { installKv } from "../support/page-peer";

type View = Record<string, any>;

// Tuesday 3 March 2026, noon local.
const NOW = new Date(2026, 2, 3, 12, 0).getTime();

/** The fixture with the done row declined by the owner. */
function declinedView(): View {
  const view = fixtureView() as View;
  const row = view.commitments.find((entry: View) => entry.id === "d2:commitment:done");
  row.state = "declined";
  row.reason = "Not needed.";
  return view;
}

const screen = (path = "/commitments") => mountMain(() => h(CommitmentsView), path);
const pressed = (wrapper: VueWrapper) => wrapper.findAll("[aria-pressed=true]").map((chip) => chip.text().replace(/\s+\d+$/, ""));
const rowIds = (wrapper: VueWrapper) => wrapper.findAll("tr[data-commitment-id]").map((row) => row.attributes("data-commitment-id"));
const row = (wrapper: VueWrapper, id: string) => wrapper.find(`tr[data-commitment-id='${id}']`);
const acts = () => shell.calls("kl_act").map((call) => call["act"]);

beforeEach(() => {
  shell.reset();
  answerMain(shell);
  installKv(shell, [[["onboarding", "step", "identity"], { user_name: "Rina Park" }]]);
  shell.answer("kl_health", { followUp: { phase: "idle", queued: 0 } });
  document.body.innerHTML = '<div id="app"></div>';
  vi.useFakeTimers({ now: NOW, toFake: ["Date"] });
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("filters in the route query", () => {
  it("reads unknown values as Open and You deliver, and rewrites the query by replace only when a filter changes", async () => {
    const { wrapper, router } = await screen("/commitments?state=foo&direction=bar");
    expect(pressed(wrapper)).toEqual(["Open", "You deliver"]);
    expect(router.currentRoute.value.fullPath).toBe("/commitments?state=foo&direction=bar");
    expect(rowIds(wrapper)).toEqual(["d2:commitment:deck"]);
    expect(wrapper.find("[data-state-filter=open]").text()).toBe("Open 1");
    expect(wrapper.find("[data-direction-filter=theirs]").text()).toBe("Owed to you 1");

    const push = vi.spyOn(router, "push");
    const replace = vi.spyOn(router, "replace");
    await wrapper.find("[data-state-filter=open]").trigger("click");
    await flushPromises();
    expect(replace).not.toHaveBeenCalled();
    await wrapper.find("[data-state-filter=asks]").trigger("click");
    await flushPromises();
    expect(push).not.toHaveBeenCalled();
    expect(router.currentRoute.value.query).toEqual({ state: "asks", direction: "mine" });
    expect(rowIds(wrapper)).toEqual(["d2:commitment:review", "d2:commitment:webinar"]);
  });

  it("pressing the active direction shows every direction and writes all", async () => {
    const { wrapper, router } = await screen("/commitments?state=all&direction=mine");
    await wrapper.find("[data-direction-filter=mine]").trigger("click");
    await flushPromises();
    expect(router.currentRoute.value.query).toEqual({ state: "all", direction: "all" });
    expect(pressed(wrapper)).toEqual(["All"]);
    expect(rowIds(wrapper)).toEqual(["d2:commitment:numbers", "d2:commitment:deck", "d2:commitment:review", "d2:commitment:webinar", "d2:commitment:done"]);
  });

  it("follows a query changed from outside", async () => {
    const { wrapper, router } = await screen();
    await router.replace("/commitments?state=done&direction=theirs");
    await flushPromises();
    expect(pressed(wrapper)).toEqual(["Completed", "Owed to you"]);
    expect(rowIds(wrapper)).toEqual(["d2:commitment:done"]);
    expect(row(wrapper, "d2:commitment:done").find("[data-owner-reason]").text()).toBe("“Booked.”");
  });
});

describe("a linked commitment", () => {
  it("switches the filters to the row, focuses it, marks it for 2400 ms, and does not refocus on reloads", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ now: NOW });
    shell.answer("kl_view", declinedView());
    const pending = screen("/commitments?id=d2:commitment:done");
    await vi.advanceTimersByTimeAsync(10);
    const { wrapper, router } = await pending;
    await vi.advanceTimersByTimeAsync(10);
    expect(pressed(wrapper)).toEqual(["Declined", "Owed to you"]);
    expect(router.currentRoute.value.query).toEqual({ id: "d2:commitment:done", state: "declined", direction: "theirs" });
    const linked = row(wrapper, "d2:commitment:done");
    expect(document.activeElement).toBe(linked.element);
    expect(linked.attributes("data-commitment-linked")).toBeDefined();
    await vi.advanceTimersByTimeAsync(2_300);
    expect(row(wrapper, "d2:commitment:done").attributes("data-commitment-linked")).toBeDefined();
    await vi.advanceTimersByTimeAsync(100);
    expect(row(wrapper, "d2:commitment:done").attributes("data-commitment-linked")).toBeUndefined();

    (wrapper.find("[data-state-filter=declined]").element as HTMLElement).focus();
    await useShellStore().hydrateKl();
    await vi.advanceTimersByTimeAsync(10);
    expect(document.activeElement).toBe(wrapper.find("[data-state-filter=declined]").element);
    wrapper.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("focuses a row that arrives in a later view", async () => {
    const { wrapper } = await screen("/commitments?id=d2:commitment:late");
    expect(document.activeElement?.matches("tr")).toBe(false);
    const later = fixtureView() as View;
    later.commitments.push({ ...later.commitments[0], id: "d2:commitment:late", title: "Ship the late thing", state: "open", direction: "theirs" });
    shell.answer("kl_view", later);
    await useShellStore().hydrateKl();
    await flushPromises();
    expect(pressed(wrapper)).toEqual(["Open", "Owed to you"]);
    expect(document.activeElement).toBe(row(wrapper, "d2:commitment:late").element);
  });
});

describe("row acts", () => {
  it("Accept sends the row id as group_id and reloads the view", async () => {
    const { wrapper } = await screen("/commitments?state=asks");
    const views = shell.calls("kl_view").length;
    await row(wrapper, "d2:commitment:review").find("[data-row-accept]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "accept-commitment", group_id: "d2:commitment:review" }]);
    expect(shell.calls("kl_view").length).toBe(views + 1);
  });

  it("declines with the trimmed reason, and without one leaves the field out", async () => {
    const { wrapper } = await screen("/commitments?state=asks");
    await row(wrapper, "d2:commitment:review").find("[data-row-decline]").trigger("click");
    await flushPromises();
    expect(document.activeElement).toBe(wrapper.find("[data-decline-reason]").element);
    await wrapper.find("[data-decline-form]").trigger("submit");
    await flushPromises();
    await row(wrapper, "d2:commitment:webinar").find("[data-row-decline]").trigger("click");
    await wrapper.find("[data-decline-reason]").setValue("  Not my kind of thing  ");
    await wrapper.find("[data-decline-form]").trigger("submit");
    await flushPromises();
    expect(acts()).toEqual([
      { act: "decline-commitment", group_id: "d2:commitment:review" },
      { act: "decline-commitment", group_id: "d2:commitment:webinar", reason: "Not my kind of thing" },
    ]);
  });

  it("checks the due date before sending; Clear date sends null", async () => {
    const { wrapper } = await screen();
    const deck = () => row(wrapper, "d2:commitment:deck");
    expect(deck().find("[data-due-edit]").attributes("aria-label")).toBe("Edit due date for “Send the Atlas deck”");
    for (const bad of ["2025-02-30", "0000-01-01", "2025-2-3"]) {
      await deck().find("[data-due-edit]").trigger("click");
      await flushPromises();
      await wrapper.find("[data-due-field]").setValue(bad);
      await wrapper.find("[data-due-form]").trigger("submit");
      await flushPromises();
      expect(wrapper.find("[data-due-error]").text()).toBe("Enter a complete date, or choose Clear date.");
      expect(wrapper.find("[data-due-field]").attributes("aria-invalid")).toBe("true");
      expect(document.activeElement).toBe(wrapper.find("[data-due-field]").element);
      await wrapper.find("[data-due-cancel]").trigger("click");
      await flushPromises();
    }
    expect(acts()).toEqual([]);
    await deck().find("[data-due-edit]").trigger("click");
    await flushPromises();
    await wrapper.find("[data-due-field]").setValue("2025-02-28");
    await wrapper.find("[data-due-form]").trigger("submit");
    await flushPromises();
    expect(wrapper.find("[data-commitments-status]").text()).toBe("Due date saved.");
    await deck().find("[data-due-edit]").trigger("click");
    await flushPromises();
    await wrapper.find("[data-due-clear]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-commitments-status]").text()).toBe("Due date cleared.");
    expect(wrapper.find("[data-due-form]").exists()).toBe(false);
    expect(acts()).toEqual([
      { act: "set-commitment-due-date", group_id: "d2:commitment:deck", due_date: "2025-02-28" },
      { act: "set-commitment-due-date", group_id: "d2:commitment:deck", due_date: null },
    ]);
  });

  it("reassigns through the picker, persons only for the one who delivers", async () => {
    const { wrapper } = await screen("/commitments?state=open&direction=theirs");
    const numbers = () => row(wrapper, "d2:commitment:numbers");
    expect(numbers().find("[data-pick=committer]").attributes("aria-label")).toBe("Change who delivers “Share the budget numbers”, now Bo Chen");
    await numbers().find("[data-pick=committer]").trigger("click");
    await flushPromises();
    const picker = wrapper.find("[data-commitment-picker=committer]");
    expect(document.activeElement).toBe(picker.find("[data-picker-filter]").element);
    const offered = picker.findAll("[data-picker-candidate]").map((button) => button.attributes("data-picker-candidate"));
    expect(offered).not.toContain("bo-chen");
    expect(offered).not.toContain("umbrella-corporation");
    await picker.find("[data-picker-filter]").setValue("zzz");
    expect(wrapper.find("[data-picker-no-match]").text()).toBe("No one on your Network matches “zzz”.");
    await wrapper.find("[data-picker-clear]").trigger("click");
    await wrapper.find("[data-picker-candidate=jane-roe]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "reassign-commitment", group_id: "d2:commitment:numbers", side: "committer", committer_slug: "jane-roe" }]);
    expect(wrapper.find("[data-commitment-picker]").exists()).toBe(false);

    await numbers().find("[data-pick=counterparty]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-commitment-picker=counterparty] [data-picker-candidate=umbrella-corporation]").exists()).toBe(true);
    await wrapper.find("[data-picker-candidate=umbrella-corporation]").trigger("click");
    await flushPromises();
    expect(acts()[1]).toEqual({ act: "reassign-commitment", group_id: "d2:commitment:numbers", counterparty_slug: "umbrella-corporation" });
  });

  it("ignores a press while an act runs, and shows a refusal above the filters", async () => {
    let refuse: (value: unknown) => void = () => {};
    shell.on("kl_act", () => new Promise((_, reject) => (refuse = reject)));
    const { wrapper } = await screen("/commitments?state=asks");
    const review = row(wrapper, "d2:commitment:review");
    await review.find("[data-row-accept]").trigger("click");
    await review.find("[data-row-done]").trigger("click");
    await row(wrapper, "d2:commitment:webinar").find("[data-row-accept]").trigger("click");
    expect(review.find("[data-row-done]").attributes("disabled")).toBeDefined();
    refuse({ kind: "rejected", message: "" });
    await flushPromises();
    expect(acts()).toEqual([{ act: "accept-commitment", group_id: "d2:commitment:review" }]);
    expect(wrapper.find("[data-commitments-error]").text()).toBe("Couldn’t update the commitment.");
    expect(document.activeElement).toBe(wrapper.find("[data-commitments-error]").element);
    expect(rowIds(wrapper)).toEqual(["d2:commitment:review", "d2:commitment:webinar"]);
  });
});

describe("the rows", () => {
  it("labels the cells for the narrow layout and offers View source for a row without claims", async () => {
    const { wrapper } = await screen("/commitments?state=asks");
    const review = row(wrapper, "d2:commitment:review");
    expect(review.findAll("td").map((cell) => cell.attributes("data-label"))).toEqual(["Commitment", "Who", "Due", "State", "Actions"]);
    expect(review.find("[data-commitment-made]").text()).toBe("Made Mar 3, 2026");
    expect(review.find("[data-commitment-due]").text()).toBe("no date");
    expect(review.find("[data-pick=committer]").attributes("aria-label")).toBe("Change who is asked “Review the rollout plan”, now you");
    expect(review.find("[data-status-chip]").text()).toBe("My organization");
    const button = review.find("[data-view-source]");
    await button.trigger("click");
    await flushPromises();
    const panel = wrapper.find("[data-commitment-source]");
    expect(panel.attributes("aria-label")).toBe("Commitment source");
    expect(document.activeElement).toBe(panel.element);
    expect(panel.find("[data-source-unavailable]").text()).toBe("The underlying claim is unavailable. The original source is kept below.");
    expect(panel.find("[data-loose-citation] blockquote").text()).toBe("Could you review the plan?");
    expect(panel.find("[data-loose-ref]").text()).toBe("Atlas kickoff");
    expect(panel.find("[data-mail-view]").exists()).toBe(true);
    await panel.trigger("keydown", { key: "Escape" });
    await flushPromises();
    expect(wrapper.find("[data-commitment-source]").exists()).toBe(false);
    expect(document.activeElement).toBe(review.find("[data-view-source]").element);
  });

  it("opens the claim panel from a row's citation mark", async () => {
    const { wrapper } = await screen();
    const deck = row(wrapper, "d2:commitment:deck");
    expect(deck.find("[data-view-source]").exists()).toBe(false);
    await deck.find("[data-cite-mark]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-commitment-source] [data-claim-panel='d2:claim:due-friday']").exists()).toBe(true);
    await deck.find("[data-cite-mark]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-commitment-source]").exists()).toBe(false);
  });

  it("shows Open, Late and the days late for a row due yesterday, and Due today for today", async () => {
    const { wrapper } = await screen("/commitments?state=open&direction=all");
    const numbers = row(wrapper, "d2:commitment:numbers");
    expect(numbers.find("[data-commitment-due]").text()).toBe("Feb 27 · 4 days late");
    expect(numbers.findAll("[data-status-chip]").map((chip) => chip.text())).toEqual(["Open", "Late"]);
    expect(row(wrapper, "d2:commitment:deck").findAll("[data-status-chip]").map((chip) => chip.text())).toEqual(["Open", "Due today"]);
  });

  it("says so when nothing is there, and when the filter leaves nothing", async () => {
    const empty = fixtureView() as View;
    empty.commitments = [];
    shell.answer("kl_view", empty);
    const first = await screen();
    expect(first.wrapper.find("[data-empty-kind]").text()).toBe("No commitments yet. They appear as mail carries real promises.");
    first.wrapper.unmount();
    shell.answer("kl_view", fixtureView());
    const { wrapper } = await screen("/commitments?state=late&direction=other");
    expect(wrapper.find("[data-commitments-none]").text()).toBe("No commitments match this filter.");
  });
});

