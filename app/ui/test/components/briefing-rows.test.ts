// @vitest-environment happy-dom
// The briefing's rows drawn from hand-made entries: the fact fold, the touched
// sentence and its fold, the ready-time separator, commitment lines, the parties line
// and the status chip.

import { shell } from "../support/installed-shell";
import { beforeEach, describe, expect, it } from "vitest";
import { h } from "vue";
import BriefingArticleRow from "../../src/components/briefing/BriefingArticleRow.vue";
import BriefingCommitmentLine from "../../src/components/briefing/BriefingCommitmentLine.vue";
import BriefingDay from "../../src/components/briefing/BriefingDay.vue";
import BriefingTouched from "../../src/components/briefing/BriefingTouched.vue";
import CommitmentParties from "../../src/components/briefing/CommitmentParties.vue";
import StatusChip from "../../src/components/briefing/StatusChip.vue";
import type { ArticleRow, BriefingClaim, BriefingDay as Day, Segment, TouchedArticle } from "../../src/lib/briefing-days";
import { commitmentRow, type CommitmentRow } from "../../src/lib/commitments";
import { answerMain, mountMain } from "../support/main-page";
import * as served from "../support/served";

const NOW = new Date(2026, 2, 3, 15).getTime();
const OWNERS = new Set(["rina"]);

const fact = (n: number): BriefingClaim => ({ claimRef: `c${n}`, subject: "atlas", text: `Fact ${n}.`, citedRef: "", atMs: NOW, cited: false });
const article = (facts: number): ArticleRow => ({ slug: "atlas", title: "Atlas", kinds: ["project"], claims: Array.from({ length: facts }, (_, n) => fact(n + 1)), shownAbove: { count: 0, under: [] } });
const touched = (n: number): TouchedArticle[] => Array.from({ length: n }, (_, i) => ({ slug: `t${i}`, title: `T${i}`, claims: [] }));
const empty = (): Segment => ({ articles: [], touched: [], commitments: [], people: [] });
const row = (given: Record<string, unknown>): CommitmentRow => commitmentRow(served.commitment({ id: "c", title: "Do it", ...(given as Record<string, never>) }), OWNERS, NOW);

beforeEach(() => {
  shell.reset();
  answerMain(shell, served.view());
  document.body.innerHTML = '<div id="app"></div>';
});

describe("article rows", () => {
  it.each([
    [5, null],
    [6, "1 more fact"],
    [8, "3 more facts"],
  ])("%i facts fold as %s", async (count, summary) => {
    const { wrapper } = await mountMain(() => h(BriefingArticleRow, { row: article(count) }));
    expect(wrapper.findAll("ol")[0]!.findAll("li")).toHaveLength(5);
    const fold = wrapper.find("[data-briefing-fold-summary]");
    expect(fold.exists() ? fold.text() : null).toBe(summary);
  });

  it("shows the shown-above line", async () => {
    const row = { ...article(1), shownAbove: { count: 2, under: ["Jane Roe"] } };
    const { wrapper } = await mountMain(() => h(BriefingArticleRow, { row }));
    expect(wrapper.find("[data-shown-above]").text()).toBe("+2 shown under Jane Roe");
    expect(wrapper.find("[data-cite-mark]").exists()).toBe(false);
  });
});

describe("touched articles", () => {
  it("three read as one sentence with the last after and", async () => {
    const { wrapper } = await mountMain(() => h(BriefingTouched, { touched: touched(3) }));
    expect(wrapper.find(".briefing-touched__line").text()).toBe("Also touched: T0, T1 and T2");
    expect(wrapper.find("[data-briefing-fold]").exists()).toBe(false);
  });

  it("eight read six, and 2 more, with a disclosure of the two", async () => {
    const { wrapper } = await mountMain(() => h(BriefingTouched, { touched: touched(8) }));
    expect(wrapper.find(".briefing-touched__line").text()).toBe("Also touched: T0, T1, T2, T3, T4, T5 and 2 more");
    expect(wrapper.find("[data-briefing-fold-summary]").text()).toBe("Show 2 more");
    expect(wrapper.findAll("[data-briefing-fold] [data-touched-link]").map((link) => link.text())).toEqual(["T6", "T7"]);
  });
});

describe("the day card", () => {
  it("with a ready time and an empty before-segment shows the after items, the separator and the note", async () => {
    const readyAt = new Date(2026, 2, 3, 8, 5).getTime();
    const day: Day = { key: "2026-03-03", isToday: true, readyAt, after: { ...empty(), articles: [article(1)] }, before: empty(), dueToday: [], overdue: [] };
    const { wrapper } = await mountMain(() => h(BriefingDay, { day, nowMs: NOW }));
    expect(wrapper.find("h2").text()).toBe("Today · Tue, Mar 3");
    expect(wrapper.find("h2").attributes("id")).toBe("briefing-day-2026-03-03");
    const parts = wrapper.findAll("[data-briefing-segment], [data-ready-separator], [data-before-empty]").map((part) => part.text().slice(0, 24));
    expect(parts[1]).toBe("Ready at 8:05am");
    expect(parts[2]).toBe("Nothing to show from bef");
    expect(wrapper.find("[data-ready-separator]").attributes("aria-label")).toBe("Ready at 8:05am");
  });

  it("a quiet day says so", async () => {
    const day: Day = { key: "2026-03-01", isToday: false, readyAt: null, after: null, before: empty(), dueToday: [], overdue: [] };
    const { wrapper } = await mountMain(() => h(BriefingDay, { day, nowMs: NOW }));
    expect(wrapper.find("[data-day-quiet]").text()).toBe("Nothing to show for this day.");
  });
});

describe("commitment lines and parties", () => {
  it("a row with neither due date nor raw words shows an empty due cell and no Due today", async () => {
    const { wrapper } = await mountMain(() => h("ul", [h(BriefingCommitmentLine, { row: row({}), nowMs: NOW })]));
    expect(wrapper.find("[data-commitment-due]").text()).toBe("");
    expect(wrapper.findAll("[data-status-chip]").map((chip) => chip.text())).toEqual(["Open"]);
  });

  it("a row due today carries the Due today chip", async () => {
    const { wrapper } = await mountMain(() => h("ul", [h(BriefingCommitmentLine, { row: row({ due_date: "2026-03-03" }), nowMs: NOW })]));
    expect(wrapper.find("[data-commitment-due]").text()).toBe("Mar 3");
    expect(wrapper.find("[data-tone=due]").text()).toBe("Due today");
  });

  it("an offer from the owner reads you, offer and a link", async () => {
    const offer = row({ state: "proposed", proposal_kind: "offer", direction: "mine", committer: served.party("rina", "Rina"), to: served.party("jo", "Jo") });
    const { wrapper } = await mountMain(() => h(CommitmentParties, { row: offer }));
    expect(wrapper.text()).toBe("you offer Jo");
    expect(wrapper.find("[data-committer]").text()).toBe("you");
    expect(wrapper.find("[data-counterparty] a").attributes("href")).toBe("/knowledge/jo");
  });

  it("an ask from a person without slug shows the asker as a dead link", async () => {
    const ask = row({ state: "proposed", proposal_kind: "ask", direction: "mine", committer: served.party("rina", "Rina"), requester: served.party(undefined, "Sam"), hearsay: true });
    const { wrapper } = await mountMain(() => h(CommitmentParties, { row: ask }));
    expect(wrapper.find("[data-requester] [data-dead-link]").text()).toBe("Sam");
    expect(wrapper.find("[data-committer]").text()).toBe("you");
    expect(wrapper.find("[data-hearsay]").attributes("title")).toBe("Someone other than the two people in it reported this");
  });

  it("a row whose counterparty has neither slug nor label shows the committer alone", async () => {
    const alone = row({ committer: served.party("bo", "Bo"), to: served.party(undefined, " ") });
    const { wrapper } = await mountMain(() => h(CommitmentParties, { row: alone }));
    expect(wrapper.text()).toBe("Bo");
    expect(wrapper.find("[data-counterparty]").exists()).toBe(false);
  });

  it("the chip carries its tone", async () => {
    const { wrapper } = await mountMain(() => h(StatusChip, { tone: "late", label: "Late" }));
    const chip = wrapper.find("[data-status-chip]");
    expect(chip.classes()).toEqual(["kl-chip", "is-late"]);
    expect(chip.attributes("data-tone")).toBe("late");
  });
});
