// The shared fixture of a small workspace on Tuesday 3 March 2026, read by every screen's
// rules at once. Its times sit at midday UTC, so each falls on the same local day from
// UTC-5 to UTC+2; the briefing script's tests read the same file.

import { describe, expect, it } from "vitest";
import { briefingStack, dayHeading, needsYou, needsYouCount, quietText, shownAboveText, type TimelineEntry } from "../../src/lib/briefing-days";
import { dueText, ownerSlugs, stateLabel } from "../../src/lib/commitments";
import { knowledgeEntries, searchGroups, searchIndex } from "../../src/lib/knowledge-base";
import { citationNumbers, claimLinks, reviewItems, trackedProjectCards, uncoveredFacts } from "../../src/lib/knowledge";
import { closestPeople, networkDetail, networkLayout, networkTies, searchContacts } from "../../src/lib/network";
import { articleState, articleTitle, subjectArticleBySlug } from "../../src/lib/user-facing";
import emptyView from "../fixtures/empty-view.json";
import workspace from "../fixtures/workspace-view.json";

const view = workspace as never;
const NOW = Date.parse("2026-03-03T15:00:00Z");
const READY = Date.parse("2026-03-03T11:30:00Z");
const owners = ownerSlugs(view, "rina@example.com");

function timeline(entries: TimelineEntry[]): unknown[] {
  return entries.map((entry) => {
    if (entry.type === "quiet") return quietText(entry, NOW);
    const { day } = entry;
    const segment = (s: (typeof day)["before"] | null) =>
      s === null
        ? null
        : {
            articles: s.articles.map((row) => [row.title, row.claims.map((claim) => claim.text), shownAboveText(row)]),
            touched: s.touched.map((row) => row.title),
            commitments: s.commitments.map((row) => row.title),
            people: s.people.map((person) => (person.ask === undefined ? person.label : `${person.label} (${person.ask.type}: ${person.ask.title})`)),
          };
    return {
      heading: dayHeading(day.key, NOW),
      after: segment(day.after),
      before: segment(day.before),
      dueToday: day.dueToday.map((row) => row.title),
      overdue: day.overdue.map((row) => `${row.title}: ${dueText(row, NOW)}`),
    };
  });
}

describe("the workspace fixture", () => {
  it("the empty fixture is one quiet today", () => {
    expect(timeline(briefingStack(emptyView as never, new Set(), NOW, null))).toEqual([
      { heading: "Today \u00b7 Tue, Mar 3", after: null, before: { articles: [], touched: [], commitments: [], people: [] }, dueToday: [], overdue: [] },
    ]);
  });

  it("the briefing stack, split at the ready time", () => {
    const none = { articles: [], touched: [], commitments: [], people: [] };
    expect([...owners]).toEqual(["rina"]);
    expect(timeline(briefingStack(view, owners, NOW, READY))).toEqual([
      {
        heading: "Today \u00b7 Tue, Mar 3",
        after: { ...none, commitments: ["Review the rollout plan"], people: ["Kim Lee (solicitation: Join our webinar)"] },
        before: {
          ...none,
          articles: [
            ["Atlas", ["Atlas delivers Friday"], ""],
            ["Jane Roe", ["Jane Roe works on Atlas"], "+1 shown under Atlas"],
          ],
        },
        dueToday: ["Send the Atlas deck"],
        overdue: ["Share the budget numbers: Feb 27 \u00b7 4 days late"],
      },
      { heading: "Yesterday \u00b7 Mon, Mar 2", after: null, before: { ...none, articles: [["Atlas", ["The budget is approved."], ""]], people: ["Bo Chen"] }, dueToday: [], overdue: [] },
      "Nothing to show for 2 days \u00b7 Feb 28 to Mar 1",
      { heading: "Fri, Feb 27", after: null, before: { ...none, articles: [["Atlas", ["Atlas \u00b7 kickoff: February 27"], ""]], people: ["Jane Roe"] }, dueToday: [], overdue: [] },
      "Nothing to show for Thu, Feb 26",
      { heading: "Wed, Feb 25", after: null, before: { ...none, commitments: ["Share the budget numbers"] }, dueToday: [], overdue: [] },
    ]);
  });

  it("needs you: Review's questions and the owner's shown asks", () => {
    const needs = needsYou(view, owners, NOW);
    expect([needs.review.conflicts.length, needs.review.pairs.map((pair) => pair.key), needs.review.proposals.map((p) => p.key), needs.asks.map((row) => [row.title, stateLabel(row)])]).toEqual([
      1,
      ["d2:identity-suggestion:1"],
      ["d2:project-suggestion:atl"],
      [["Review the rollout plan", "Waits for your answer"]],
    ]);
    expect([needsYouCount(view, owners), reviewItems(view).total]).toEqual([4, 3]);
  });

  it("the knowledge base and its search", () => {
    expect(knowledgeEntries(view).map(({ slug, kinds, groundedCount, mailCount }) => [slug, kinds.join(","), groundedCount, mailCount])).toEqual([
      ["atlas", "project", 4, 2],
      ["jane-roe", "person", 3, 1],
      ["rollout-notes", "authored", 1, 0],
    ]);
    expect(searchGroups(searchIndex(view), view, "jane").map((group) => [group.key, group.hits.map((hit) => `${hit.slug}:${hit.field}`)])).toEqual([
      ["articles", ["jane-roe:title", "atlas:prose", "rollout-notes:prose"]],
      ["people", ["jane-roe:name"]],
    ]);
  });

  it("articles, citations and links", () => {
    const atlas = subjectArticleBySlug(view, "atlas")!;
    expect([...citationNumbers(atlas).entries()]).toEqual([
      ["d2:claim:due-friday", 1],
      ["d2:claim:budget", 2],
      ["d2:claim:jane-works", 3],
      ["d2:claim:kickoff-date", 4],
    ]);
    expect(uncoveredFacts(view, atlas)).toEqual([{ key: "d2:claim:kickoff-date", label: "Kickoff", value: "February 27" }]);
    expect(claimLinks(view).map((row) => [row.id, row.ruleWords])).toEqual([
      ["d2:claim:due-friday", "from the mail"],
      ["d2:claim:jane-works", "name match on \u201cAtlas\u201d, its own term, in the cited quote (0.67)"],
    ]);
    expect([articleState(view, "bo-c"), articleState(view, "beacon").state, articleTitle(view, "kim-lee")]).toEqual([{ state: "redirect", to: "bo-chen" }, "subject", "Kim Lee"]);
    expect(trackedProjectCards(view).map((card) => [card.slug, card.label, card.summary, card.realmStatus])).toEqual([["atlas", "Atlas", "Atlas is due Friday. The budget is approved.", "core"]]);
  });

  it("the Network", () => {
    expect(closestPeople(view).map((entry) => entry.slug)).toEqual(["jane-roe", "bo-chen"]);
    expect(networkTies(view).map((tie) => [tie.id, tie.weight])).toEqual([["d2:edge:2", 0.8]]);
    const layout = networkLayout(view);
    expect([layout.territories.map((t) => [t.label, t.color, t.a0, t.a1, t.more]), layout.nodes.map((node) => [node.name, node.initials, node.orgId]), layout.moreOrgs]).toEqual([
      [["Umbrella Corporation", "#c2780a", 90, 436, 0]],
      [
        ["Jane", "JR", "d2:identity:umbrella-corporation"],
        ["Bo", "BC", "d2:identity:umbrella-corporation"],
      ],
      0,
    ]);
    const jane = networkDetail(view, "jane-roe", { name: "Rina Park", email: "rina@example.com" })!;
    expect([jane.blurb, jane.email, jane.org, jane.also]).toEqual([
      "Jane Roe leads the Atlas rollout at Umbrella Corporation.",
      "jane@umbrella.test",
      { id: "d2:identity:umbrella-corporation", label: "Umbrella Corporation" },
      [{ id: "d2:identity:bo-chen", label: "Bo Chen", initials: "BC" }],
    ]);
    expect(searchContacts(view, "chen")).toEqual([{ slug: "bo-chen", label: "Bo Chen", detail: "4 threads \u00b7 5 mails \u00b7 last March 2", inNetwork: true }]);
  });
});
