import { describe, expect, it } from "vitest";
import { entriesOfKind, kindCounts, knowledgeEntries, searchArticles, searchGroups, searchIndex, searchPeople } from "../../src/lib/knowledge-base";
import * as served from "../support/served";

const atlasArticle = served.subjectArticle({
  slug: "atlas",
  label: "Atlas",
  kinds: ["project"],
  elements: [served.element("paragraph", "The rollout plan.  It ships in May!  Beacon helps.", ["c1", "c2"]), served.element("bullet", "Owner: Jane", ["c1"])],
});

function base(status: string) {
  return served.view({
    projects: [served.project({ slug: "atlas", label: "Atlas", status, claim_count: 7, linked_count: 2 }), served.project({ slug: "dial", label: "Dial", description: "Phones." })],
    subjectArticles: [
      atlasArticle,
      served.subjectArticle({ slug: "jane", label: "Jane Roe", kinds: ["person"], elements: [served.element("heading", "Role"), served.element("paragraph", "Leads the Atlas rollout.", ["c3"])] }),
      served.subjectArticle({ slug: "misc", label: "Misc", kinds: [] }),
    ],
    articles: [
      served.article({ slug: "plan", title: "Rollout plan", tldr: "How we ship.", article: "First. Then Atlas.", facts: [{ text: "Jane agreed", quote: "ok", span: [0, 2] }] }),
      served.article({ slug: "dial", title: "Dial notes" }),
    ],
    records: [served.record({ slug: "jane", sources: ["d2:artifact:m1", "d2:artifact:m2", "d2:note:x"], claims: [served.recordFact({ value: "Signed the atlas lease." })] })],
    identities: [served.identity({ slug: "jane", label: "Jane Roe", handles: ["jane@acme.test"], aliases: ["JR"] })],
  });
}

describe("knowledge entries", () => {
  it("an untracked project's article is absent; tracked, it is listed once with the project's fact count", () => {
    const untracked = knowledgeEntries(base("proposed"));
    expect(untracked.map((entry) => entry.slug)).toEqual(["dial", "jane", "plan", "misc"]);
    const tracked = knowledgeEntries(base("tracked"));
    expect(tracked.map(({ slug, title, kinds, summary, groundedCount, mailCount, authored, mergeKind }) => [slug, title, kinds.join(","), summary, groundedCount, mailCount, authored, mergeKind])).toEqual([
      ["atlas", "Atlas", "project", "The rollout plan.  It ships in May!  Beacon helps.", 9, 0, false, "project"],
      ["dial", "Dial", "project", "Phones.", 0, 0, false, "project"],
      ["jane", "Jane Roe", "person", "Leads the Atlas rollout.", 1, 2, false, "person"],
      ["plan", "Rollout plan", "authored", "How we ship.", 1, 0, true, null],
      ["misc", "Misc", "other", "", 0, 0, false, null],
    ]);
    expect(kindCounts(tracked)).toEqual({ project: 2, person: 1, org: 0, topic: 0, authored: 1, other: 1 });
    expect(entriesOfKind(tracked, "project").map((entry) => entry.slug)).toEqual(["atlas", "dial"]);
    expect(entriesOfKind(tracked, "all")).toHaveLength(5);
  });

  it("entries of one kind and title keep the order of their sources", () => {
    const v = served.view({
      articles: [served.article({ slug: "same-a", title: "Same" })],
      subjectArticles: [served.subjectArticle({ slug: "same-s", label: "Same", kinds: ["topic"] }), served.subjectArticle({ slug: "same-t", label: "Same", kinds: ["topic"] })],
    });
    expect(knowledgeEntries(v).map((entry) => entry.slug)).toEqual(["same-s", "same-t", "same-a"]);
  });
});

describe("search", () => {
  const view = base("tracked");
  const index = searchIndex(view);

  it("a title hit comes before every prose hit, with one hit per entry", () => {
    expect(searchArticles(index, "rollout").map(({ slug, field, text, start, end }) => [slug, field, text, start, end])).toEqual([
      ["plan", "title", "Rollout plan", 0, 7],
      ["atlas", "prose", "The rollout plan.", 4, 11],
      ["jane", "prose", "Leads the Atlas rollout.", 16, 23],
    ]);
    expect(searchArticles(index, "ATLAS").map(({ slug, field }) => [slug, field])).toEqual([
      ["atlas", "title"],
      ["jane", "prose"],
      ["plan", "prose"],
    ]);
    expect(searchArticles(index, "jane@").map(({ slug, field }) => [slug, field])).toEqual([["jane", "handle"]]);
    expect(searchArticles(index, "agreed").map(({ slug, field }) => [slug, field])).toEqual([["plan", "claim"]]);
  });

  it("a query with extra blanks finds a label holding the words two blanks apart, spanning the label", () => {
    const v = served.view({ identities: [served.identity({ slug: "jr", label: "Jane  Roe" })] });
    expect(searchPeople(v, "  jane   roe ")).toEqual([{ slug: "jr", label: "Jane Roe", field: "name", text: "Jane Roe", start: 0, end: 8 }]);
  });

  it("an identity matching by alias and by handle gives one hit, on the alias; people by field rank", () => {
    const v = served.view({
      identities: [
        served.identity({ slug: "a", label: "Ann", aliases: ["Rox"], handles: ["rox@acme.test"] }),
        served.identity({ slug: "b", label: "Roxanne" }),
        served.identity({ slug: "c", label: "Cy", handles: ["roxy@b.test"] }),
        served.identity({ slug: "", label: "Rox" }),
      ],
    });
    expect(searchPeople(v, "rox").map(({ slug, field, start }) => [slug, field, start])).toEqual([
      ["b", "name", 0],
      ["a", "alias", 0],
      ["c", "handle", 0],
    ]);
  });

  it("groups: articles first; a blank query gives none", () => {
    expect(searchGroups(index, view, "jane").map((group) => [group.key, group.label, group.hits.map((hit) => ("title" in hit ? `${hit.slug}:${hit.label}` : hit.slug))])).toEqual([
      ["articles", "Articles", ["jane:Jane Roe", "atlas:Atlas", "plan:Rollout plan"]],
      ["people", "People & organizations", ["jane"]],
    ]);
    expect([searchGroups(index, view, ""), searchGroups(index, view, "   ")]).toEqual([[], []]);
  });
});
