// @vitest-environment happy-dom
// The review answer cards over FakeShell: conflicts (supersede, uphold, the pending
// correction), identity pairs one answer at a time, project suggestions (paging, texts,
// rename, dismiss with its confirmation) and the ask cards' shared answer state.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { defineComponent, h } from "vue";
import CommitmentAsk from "../../src/components/review/CommitmentAsk.vue";
import IdentitySuggestions from "../../src/components/review/IdentitySuggestions.vue";
import ProjectSuggestions from "../../src/components/review/ProjectSuggestions.vue";
import ReviewQuestions from "../../src/components/review/ReviewQuestions.vue";
import { useCommitmentAnswer } from "../../src/components/review/commitment-answer";
import { briefingAsks } from "../../src/lib/briefing-days";
import { ownerSlugs } from "../../src/lib/commitments";
import { reviewItems } from "../../src/lib/knowledge";
import { liveRegions } from "../../src/start/announcer";
import { useShellStore } from "../../src/stores/shell";
import { answerMain, fixtureView, mountMain } from "../support/main-page";
import * as served from "../support/served";

type View = Record<string, any>;

const acts = () => shell.calls("kl_act").map((call) => call["act"]);

/** Answers kl_act by act name: a value answers, an Error-free record rejects, a function decides. */
function scriptActs(table: Record<string, unknown>): void {
  shell.on("kl_act", (args) => {
    const act = (args["act"] as { act: string }).act;
    const entry = table[act];
    if (typeof entry === "function") return entry();
    if (entry !== undefined && entry !== null && typeof entry === "object" && "kind" in entry) throw entry;
    return { outputs: {} };
  });
}

const questions = () =>
  mountMain(() => h(ReviewQuestions, { groups: reviewItems(useShellStore().klView), headingLevel: 2 }));

beforeEach(() => {
  shell.reset();
  answerMain(shell);
  document.body.innerHTML = '<div id="app"></div>';
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("conflict cards", () => {
  it("shows the groups in order with their counts and hints", async () => {
    const { wrapper } = await questions();
    const groups = wrapper.findAll("[data-review-group]");
    expect(groups.map((group) => group.find("h2").text())).toEqual(["Conflicts 1 open", "Projects Zelto found 1 question", "Same person?"]);
    const card = wrapper.find("[data-conflict='d2:conflict:1']");
    expect(card.find("h3").text()).toBe("Rollout notes");
    expect(card.find("[data-conflict-standing]").text()).toBe("We start in May.");
    expect((card.find("[data-conflict-field]").element as HTMLInputElement).value).toBe("We start in June.");
  });

  it("Supersede with a field of blanks says so and sends nothing", async () => {
    const { wrapper } = await questions();
    await wrapper.find("[data-conflict-field]").setValue("   ");
    await wrapper.find("[data-conflict-supersede]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-conflict-error]").text()).toBe("Enter the corrected claim first.");
    expect(acts()).toEqual([]);
  });

  it("a refused second act ends without an error line, and the card shows the pending correction once the view says so", async () => {
    const pending = fixtureView() as View;
    pending.conflicts[0].status = "pending-correction";
    scriptActs({ "mark-conflict-corrected": { kind: "rejected", message: "not yet" } });
    const { wrapper } = await questions();
    shell.answer("kl_view", pending);
    await wrapper.find("[data-conflict-field]").setValue("  We start in July. ");
    await wrapper.find("[data-conflict-supersede]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([
      { act: "resolve-conflict", conflict_ref: "d2:conflict:1", disposition: "supersede-claim", value: "We start in July." },
      { act: "mark-conflict-corrected", conflict_ref: "d2:conflict:1" },
    ]);
    expect(wrapper.find("[data-conflict-error]").exists()).toBe(false);
    expect(wrapper.find("[data-conflict-pending]").text()).toBe("Correction pending");
    expect(wrapper.find("[data-conflict-complete]").text()).toBe("Complete correction");
  });

  it("a refused uphold shows the card's sentence when the refusal has none", async () => {
    scriptActs({ "resolve-conflict": { kind: "rejected", message: "" } });
    const { wrapper } = await questions();
    await wrapper.find("[data-conflict-uphold]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-conflict-error]").text()).toBe("Couldn’t uphold the claim.");
  });

  it("shows no conflict without an authored article", async () => {
    const view = fixtureView() as View;
    view.articles = [];
    shell.answer("kl_view", view);
    const { wrapper } = await questions();
    expect(wrapper.find("[data-review-group=conflicts]").exists()).toBe(false);
  });
});

describe("identity pairs", () => {
  function twoPairs() {
    const view = fixtureView() as View;
    view.identitySuggestions = [
      served.identitySuggestion({ key: "p1", slugs: ["kim-lee", "kim"], labels: ["Kim Lee", "Kim"] }),
      served.identitySuggestion({ key: "p2", slugs: ["bo-chen", "bo-c"], labels: ["Bo Chen", "B. Chen"] }),
    ];
    return view;
  }

  it("Merge on one pair while another's answer is in flight does nothing; the answered pair leaves and is announced", async () => {
    shell.answer("kl_view", twoPairs());
    let answer: (value: unknown) => void = () => {};
    shell.on("kl_act", () => new Promise((resolve) => (answer = resolve)));
    const { wrapper } = await mountMain(() => h(IdentitySuggestions));
    expect(wrapper.find("[data-pair-count]").text()).toBe("2 pairs to confirm");
    expect(wrapper.find("[data-identity-pair=p1] [data-pair-merge]").attributes("aria-label")).toBe("Merge Kim Lee and Kim");
    await wrapper.find("[data-identity-pair=p1] [data-pair-keep]").trigger("click");
    await wrapper.find("[data-identity-pair=p2] [data-pair-merge]").trigger("click");
    expect(acts()).toEqual([{ act: "dismiss-identity-suggestion", key: "p1" }]);
    answer({ outputs: {} });
    await flushPromises();
    expect(wrapper.find("[data-identity-pair=p1]").exists()).toBe(false);
    expect(liveRegions.polite).toBe("Kept Kim Lee and Kim separate.");
    expect(wrapper.find("[data-pair-count]").text()).toBe("1 pair to confirm");
  });

  it("a refused answer leaves the row with its error", async () => {
    shell.answer("kl_view", twoPairs());
    scriptActs({ "accept-identity-suggestion": { kind: "rejected", message: "" } });
    const { wrapper } = await mountMain(() => h(IdentitySuggestions));
    await wrapper.find("[data-identity-pair=p2] [data-pair-merge]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-identity-pair=p2] [data-pair-error]").text()).toBe("Couldn’t save the answer.");
  });
});

describe("project suggestions", () => {
  it("shows ten of eleven and the button for the rest", async () => {
    const view = fixtureView() as View;
    view.projectSuggestions = Array.from({ length: 11 }, (_, n) => served.projectSuggestion({ key: `s${n}`, label: `Word ${n}`, claim_count: 20 - n }));
    shell.answer("kl_view", view);
    const { wrapper } = await mountMain(() => h(ProjectSuggestions));
    expect(wrapper.findAll("[data-project-suggestion]")).toHaveLength(10);
    const more = wrapper.find("[data-suggestions-more]");
    expect(more.text()).toBe("Show the other 1");
    await more.trigger("click");
    expect(wrapper.findAll("[data-project-suggestion]")).toHaveLength(11);
  });

  it("words an offer without a usable verdict, and adds it to the program with Same program", async () => {
    const view = fixtureView() as View;
    Object.assign(view.projectSuggestions[0], { confidence: 1.2, rationale: "Seen in two threads." });
    shell.answer("kl_view", view);
    const { wrapper } = await mountMain(() => h(ProjectSuggestions));
    const card = wrapper.find("[data-project-suggestion='d2:project-suggestion:atl']");
    expect(card.find("[data-suggestion-count]").text()).toBe("2 claims");
    expect(card.find("[data-suggestion-question]").text()).toBe("Another name for Atlas?");
    expect(card.find("[data-suggestion-confidence]").exists()).toBe(false);
    expect(card.find("[data-suggestion-why]").text()).toBe("a mail used these words for Atlas, and did not show they name it · Seen in two threads.");
    await card.find("[data-suggestion-same]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "accept-project-suggestion", key: "d2:project-suggestion:atl", into: "atlas" }]);
    expect(liveRegions.polite).toBe("Added ATL to Atlas.");
    expect(wrapper.find("[data-project-suggestion]").exists()).toBe(false);
  });

  it("tracks under a new name, refusing a blank one", async () => {
    const { wrapper } = await mountMain(() => h(ProjectSuggestions));
    await wrapper.find("[data-suggestion-rename]").trigger("click");
    expect(wrapper.find("[data-suggestion-rename]").text()).toBe("Cancel");
    await wrapper.find("[data-suggestion-name]").setValue("  ");
    await wrapper.find("[data-suggestion-track]").trigger("click");
    expect(wrapper.find("[data-suggestion-error]").text()).toBe("⚠ A project needs a name");
    await wrapper.find("[data-suggestion-name]").setValue(" Atlas Lite ");
    await wrapper.find("[data-suggestion-track]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "accept-project-suggestion", key: "d2:project-suggestion:atl", label: "Atlas Lite" }]);
  });

  it("asks before dismissing; Keep asking sends nothing", async () => {
    const { wrapper } = await mountMain(() => h(ProjectSuggestions));
    await wrapper.find("[data-suggestion-dismiss]").trigger("click");
    await flushPromises();
    expect(wrapper.find("#confirm-box-title").text()).toBe("⚠ Not a project?");
    expect(wrapper.find("#confirm-box-question").text()).toBe("Dismiss ATL? Zelto stops asking about it, and never adds it to Atlas.");
    await wrapper.find("[data-confirm-cancel]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([]);
    expect(wrapper.find("[data-suggestion-error]").exists()).toBe(false);
    await wrapper.find("[data-suggestion-dismiss]").trigger("click");
    await flushPromises();
    await wrapper.find("[data-confirm-ok]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "dismiss-project-suggestion", key: "d2:project-suggestion:atl" }]);
  });
});

describe("ask cards", () => {
  const NOW = new Date(2026, 2, 3, 12).getTime();

  function asks() {
    const Asks = defineComponent({
      setup() {
        const store = useShellStore();
        const answer = useCommitmentAnswer();
        return () =>
          briefingAsks(store.klView, ownerSlugs(store.klView, "rina@example.com"), NOW).map((row) =>
            h(CommitmentAsk, { key: String(row["id"]), row, nowMs: NOW, answer }),
          );
      },
    });
    return mountMain(() => h(Asks));
  }

  function twoAsks(): View {
    const view = fixtureView() as View;
    view.commitments.push({ ...view.commitments[2], id: "d2:commitment:second", title: "Read the memo", made_at: "" });
    return view;
  }

  it("reads who asked, when it is due and when it was asked, with the quotes once each", async () => {
    const view = twoAsks();
    view.commitments[2].citations.push({ ref: "x", quote: " Could you review the plan? " });
    shell.answer("kl_view", view);
    const { wrapper } = await asks();
    const card = wrapper.find("[data-commitment-ask='d2:commitment:review']");
    expect(card.find("h4").text()).toBe("Review the rollout plan");
    expect(card.find(".ask-card__meta").text()).toBe("Jane Roe · no date · asked Mar 3");
    expect(card.findAll("blockquote").map((quote) => quote.text())).toEqual(["Could you review the plan?"]);
    expect(wrapper.find("[data-commitment-ask='d2:commitment:second'] [data-ask-asked]").exists()).toBe(false);
  });

  it("declines with an empty reason without the field, one answer at a time across the cards", async () => {
    shell.answer("kl_view", twoAsks());
    let answer: (value: unknown) => void = () => {};
    shell.on("kl_act", () => new Promise((resolve) => (answer = resolve)));
    const { wrapper } = await asks();
    const review = wrapper.find("[data-commitment-ask='d2:commitment:review']");
    await review.find("[data-ask-decline]").trigger("click");
    await flushPromises();
    expect(document.activeElement).toBe(review.find("[data-ask-reason]").element);
    await review.find("[data-ask-decline-form]").trigger("submit");
    await wrapper.find("[data-commitment-ask='d2:commitment:second'] [data-ask-accept]").trigger("click");
    expect(wrapper.find("[data-commitment-ask='d2:commitment:second'] [data-ask-accept]").attributes("disabled")).toBeDefined();
    answer({ outputs: {} });
    await flushPromises();
    expect(acts()).toEqual([{ act: "decline-commitment", group_id: "d2:commitment:review" }]);
  });

  it("Escape in the decline form closes it and returns focus to Decline; a refusal shows on that card only", async () => {
    shell.answer("kl_view", twoAsks());
    scriptActs({ "close-commitment": { kind: "rejected", message: "" } });
    const { wrapper } = await asks();
    const review = wrapper.find("[data-commitment-ask='d2:commitment:review']");
    await review.find("[data-ask-decline]").trigger("click");
    await flushPromises();
    await review.find("[data-ask-reason]").trigger("keydown", { key: "Escape" });
    await flushPromises();
    expect(review.find("[data-ask-decline-form]").exists()).toBe(false);
    expect(document.activeElement).toBe(review.find("[data-ask-decline]").element);
    await review.find("[data-ask-done]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "close-commitment", group_id: "d2:commitment:review" }]);
    expect(review.find("[data-ask-error]").text()).toBe("Couldn’t update the commitment.");
    expect(wrapper.find("[data-commitment-ask='d2:commitment:second'] [data-ask-error]").exists()).toBe(false);
  });
});
