import { describe, expect, it } from "vitest";
import { mapHeading, organizationsOutsideClosest, orgRoster, ungroupedRest, UNGROUPED_ID } from "../../src/lib/network";
import * as served from "../support/served";

const person = (slug: string, threads: number) =>
  served.identity({ slug, label: slug.toUpperCase(), correspondence: served.correspondence({ threads, correspondent: true }) });
const org = (slug: string, members: string[]) =>
  served.identity({ slug, label: `Org ${slug}`, entity_kind: "org", contains: members.map((m) => `d2:identity:${m}`) });

/** 20 close people in org "near", 15 in "big" (less close), 2 far ungrouped. */
function view() {
  const near = Array.from({ length: 20 }, (_, i) => `n${String(i).padStart(2, "0")}`);
  const big = Array.from({ length: 15 }, (_, i) => `b${String(i).padStart(2, "0")}`);
  return served.view({
    identities: [
      org("near", near),
      org("big", big),
      ...near.map((slug, i) => person(slug, 500 - i)),
      ...big.map((slug, i) => person(slug, 100 - i)),
      person("far1", 2),
      person("far2", 1),
    ] as never,
  });
}

describe("the Network view's groupings", () => {
  it("organisations outside the closest set and the ungrouped rest", () => {
    expect(organizationsOutsideClosest(view()).map((entry) => entry.slug)).toEqual(["big"]);
    expect(ungroupedRest(view()).map((entry) => entry.slug)).toEqual(["far1", "far2"]);
  });

  it("a roster of 15 shows 12 and hides 3; nodes first, then by label; the filter narrows", () => {
    const all = orgRoster(view(), "d2:identity:big", ["d2:identity:b14", "d2:identity:b02"], "");
    expect([all.shown.length, all.hidden, all.total]).toEqual([12, 3, 15]);
    expect(all.shown.slice(0, 3).map((entry) => entry.slug)).toEqual(["b14", "b02", "b00"]);
    const found = orgRoster(view(), "d2:identity:big", [], "B1");
    expect([found.shown.map((entry) => entry.slug), found.hidden, found.total]).toEqual([["b10", "b11", "b12", "b13", "b14"], 0, 15]);
    expect(orgRoster(view(), UNGROUPED_ID, [], "").shown.map((entry) => entry.slug)).toEqual(["far1", "far2"]);
  });

  it("the map card's heading", () => {
    const cases: [string | null, boolean, string][] = [
      [null, true, "More organizations"],
      [UNGROUPED_ID, false, "Ungrouped"],
      ["d2:identity:big", false, "Org big"],
      ["d2:identity:none", false, "Organization"],
      [null, false, "People around you"],
    ];
    for (const [open, more, heading] of cases) expect(mapHeading(view(), open, more)).toBe(heading);
  });
});
