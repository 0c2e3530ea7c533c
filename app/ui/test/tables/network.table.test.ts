import { describe, expect, it } from "vitest";
import { trackedProjectCards } from "../../src/lib/knowledge";
import {
  closestPeople,
  initialsOf,
  mailLine,
  memberships,
  networkDetail,
  networkEmptyReason,
  networkEntries,
  networkLayout,
  networkTies,
  orgColors,
  ringCapacity,
  ringPlacement,
  searchContacts,
  shortName,
} from "../../src/lib/network";
import * as served from "../support/served";

function person(slug: string, threads: number, fields: Record<string, unknown> = {}) {
  return served.identity({
    slug,
    label: slug.charAt(0).toUpperCase() + slug.slice(1),
    correspondence: served.correspondence({ threads, correspondent: true }),
    ...(fields as object),
  });
}

function org(slug: string, members: string[], fields: Record<string, unknown> = {}) {
  return served.identity({ slug, label: slug.toUpperCase(), entity_kind: "org", contains: members.map((m) => `d2:identity:${m}`), ...(fields as object) });
}

/** Organisations of the given sizes, members named <org><n>, closer in earlier groups; then ungrouped people. */
function grouped(sizes: number[], ungrouped: number) {
  const identities: unknown[] = [];
  let threads = 1000;
  sizes.forEach((size, g) => {
    const name = String.fromCharCode(97 + g);
    const members = Array.from({ length: size }, (_, i) => `${name}${i}`);
    identities.push(org(`org-${name}`, members));
    for (const member of members) identities.push(person(member, threads--));
  });
  for (let i = 0; i < ungrouped; i += 1) identities.push(person(`u${i}`, threads--));
  return served.view({ identities: identities as never });
}

describe("entries, memberships and ties", () => {
  it("entries skip merged identities and sort by label; memberships follow contains", () => {
    const v = served.view({
      identities: [
        person("zed", 1),
        org("acme", ["zed", "gone", "amy"]),
        person("amy", 2, { label: "" }),
        person("old", 3, { adopted_by: "d2:identity:amy" }),
        served.identity({ slug: "", label: "" }),
      ],
    });
    expect(networkEntries(v).map((entry) => `${entry.label}/${entry.kind}`)).toEqual(["ACME/org", "amy/person", "Unknown/person", "Zed/person"]);
    expect(memberships(v).map((m) => `${m.orgLabel}>${m.memberLabel}`)).toEqual(["ACME>Zed", "ACME>amy"]);
  });

  it("two edges between one pair, also through merged identities, give one tie with the heavier weight", () => {
    const v = served.view({
      identities: [person("ann", 1), person("bo", 1), person("bo-old", 1, { adopted_by: "d2:identity:bo-mid" }), person("bo-mid", 1, { adopted_by: "bo" }), person("cy", 1)],
      edges: [
        served.edge({ id: "e1", from_marker: "d2:identity:ann", to_marker: "d2:identity:bo", weight: 0.4 }),
        served.edge({ id: "e2", from_marker: "d2:identity:bo-old", to_marker: "d2:identity:ann", weight: 0.7 }),
        served.edge({ id: "e3", from_marker: "d2:identity:ann", to_marker: "d2:identity:bo", weight: 0.7 }),
        served.edge({ id: "e4", from_marker: "d2:identity:bo", to_marker: "d2:identity:bo-old", weight: 1 }),
        served.edge({ id: "e5", from_marker: "d2:identity:cy", to_marker: "d2:identity:nobody", weight: 1 }),
        served.edge({ id: "e6", from_marker: "d2:identity:cy", to_marker: "d2:identity:ann", weight: null }),
      ],
    });
    expect(networkTies(v).map((tie) => [tie.id, tie.from, tie.to, tie.weight])).toEqual([
      ["e2", "d2:identity:bo", "d2:identity:ann", 0.7],
      ["e6", "d2:identity:cy", "d2:identity:ann", 0],
    ]);
  });

  it("closeness: threads, then mails, then last seen, then the strongest tie, then label", () => {
    const c = (fields: Record<string, unknown>) => served.correspondence({ correspondent: true, ...(fields as object) });
    const v = served.view({
      identities: [
        person("ann", 0, { correspondence: c({ threads: 2 }) }),
        person("bo", 0, { correspondence: c({ threads: 3 }) }),
        person("cy", 0, { correspondence: c({ threads: 2, from: 5 }) }),
        person("di", 0, { correspondence: c({ threads: 2, from: 5, last_seen: "2026-03-02" }) }),
        person("ed", 0, { correspondence: c({ threads: 2 }) }),
        person("fay", 0, { correspondence: c({ threads: 2 }) }),
        person("bot", 9, { automated: true }),
        person("quiet", 9, { correspondence: c({ threads: 9, correspondent: false }) }),
      ],
      edges: [served.edge({ id: "e", from_marker: "d2:identity:fay", to_marker: "d2:identity:quiet", weight: 0.3 })],
    });
    expect(closestPeople(v).map((entry) => entry.slug)).toEqual(["bo", "di", "cy", "fay", "ann", "ed"]);
    expect(closestPeople(v, 2).map((entry) => entry.slug)).toEqual(["bo", "di"]);
  });
});

describe("names and colours", () => {
  it("short names and initials", () => {
    const table: [string, string, string][] = [
      ["Bartholomews", "Bartholo\u2026", "BA"],
      ["jane.roe@acme.test and more", "jane.roe", "JM"],
      ["@handle", "@handle", "@H"],
      ["Mary Ann Lee", "Mary", "ML"],
      ["", "", "?"],
      ["Émile", "Émile", "ÉM"],
    ];
    expect(table.map(([label]) => [shortName(label), initialsOf(label)])).toEqual(table.map(([, name, initials]) => [name, initials]));
  });

  it("the organisation colour wraps its hash at 32 bits", () => {
    expect(orgColors("umbrella-corporation")).toEqual({ color: "#c2780a", fill: "#fde8c4", stroke: "#c2780a" });
    let float = 0;
    for (const character of "umbrella-corporation") float = float * 31 + character.charCodeAt(0);
    expect(Math.abs(float) % 4).not.toBe(3);
    expect(orgColors("")).toEqual({ color: "#406fba", fill: "#daecfd", stroke: "#406fba" });
  });
});

describe("layout", () => {
  it("groups of 10, 5, 4 and 1: gap 14, spans 152, 76, 60.8 and 15.2 starting at 90, 256, 346 and 420.8", () => {
    const layout = networkLayout(grouped([10, 5, 4], 1));
    expect(layout.territories.map((t) => t.id)).toEqual(["d2:identity:org-a", "d2:identity:org-b", "d2:identity:org-c", "ungrouped"]);
    const table = layout.territories.map((t) => [t.a0, t.a1 - t.a0]);
    const expected = [
      [90, 152],
      [256, 76],
      [346, 60.8],
      [420.8, 15.2],
    ];
    table.forEach(([a0, span], i) => {
      expect(a0).toBeCloseTo(expected[i]![0]!, 9);
      expect(span).toBeCloseTo(expected[i]![1]!, 9);
    });
    expect(layout.nodes).toHaveLength(20);
    expect(layout.moreOrgs).toBe(0);
  });

  it("a 15.2 degree wedge holds one person on ring 0, one on ring 1 and the rest on ring 2", () => {
    expect([ringCapacity(0, 15.2), ringCapacity(1, 15.2), ringCapacity(2, 15.2)]).toEqual([1, 1, 1]);
    expect(ringPlacement(15.2, 5)).toEqual([0, 1, 2, 2, 2]);
    expect(ringPlacement(100, 12)).toEqual([0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2]);
  });

  it("when everyone sits on ring 0 the ring grows with their number, never past 196", () => {
    const eight = networkLayout(grouped([1, 1, 1, 1, 1, 1, 1, 1], 0));
    expect(eight.orbits[0]).toBeCloseTo((8 * 60) / (2 * Math.PI * (248 / 360)), 9);
    const twenty = networkLayout(grouped(Array.from({ length: 20 }, () => 1), 0));
    expect(twenty.orbits).toEqual([196, 144, 196]);
    for (const node of twenty.nodes) expect(Math.hypot(node.x - 320, node.y - 240)).toBeCloseTo(196, 9);
  });

  it("an opened organisation with 30 member correspondents shows 12 nodes and 18 more", () => {
    const v = grouped([30], 2);
    const layout = networkLayout(v, { orgId: "d2:identity:org-a" });
    expect([layout.nodes.length, layout.territories.map((t) => [t.a0, t.a1, t.more]), layout.moreOrgs]).toEqual([12, [[-140, -40, 18]], 0]);
    expect(layout.nodes.map((node) => node.slug).slice(0, 3)).toEqual(["a0", "a1", "a2"]);
    const ungrouped = networkLayout(v, { orgId: "ungrouped" });
    expect(ungrouped.nodes.map((node) => [node.slug, node.orgId])).toEqual([["u0", null], ["u1", null]]);
    expect(networkLayout(v, { orgId: "nobody" }).territories).toEqual([]);
    // The closest 20 are all in org-a; the two ungrouped people are outside the closest set.
    const closed = networkLayout(v);
    expect([closed.territories.map((t) => [t.id, t.more]), closed.moreOrgs]).toEqual([[["d2:identity:org-a", 10]], 1]);
  });

  it("positions spread people across their ring inside the wedge's margins", () => {
    const layout = networkLayout(grouped([2], 0));
    const [t] = layout.territories;
    // One group: gap 14, so the wedge spans 346 degrees from 90.
    expect([t!.a0, t!.a1]).toEqual([90, 436]);
    // Both fit on ring 0, whose radius stays at its base of 92 (2 · 60 / (2π · 346/360) is less).
    expect(layout.orbits).toEqual([92, 144, 196]);
    const angles = layout.nodes.map((node) => ((Math.atan2(node.y - 240, node.x - 320) * 180) / Math.PI + 360) % 360);
    [93 + 0.25 * 340, (93 + 0.75 * 340) % 360].forEach((angle, i) => expect(angles[i]).toBeCloseTo(angle, 9));
    layout.nodes.forEach((node) => expect(Math.hypot(node.x - 320, node.y - 240)).toBeCloseTo(92, 9));
    const mid = (263 * Math.PI) / 180;
    expect(t!.labelX).toBeCloseTo(320 + 234 * Math.cos(mid), 9);
    expect(t!.labelY).toBeCloseTo(240 + 234 * Math.sin(mid), 9);
    // A label below the map's lowest label line is lifted to it.
    const low = networkLayout(grouped([2, 18], 0)).territories[0]!;
    expect([low.a1 - low.a0, low.labelY]).toEqual([33.2, 429]);
  });

  it("an empty view lays out nothing", () => {
    expect(networkLayout(undefined)).toEqual({
      width: 640,
      height: 480,
      cx: 320,
      cy: 240,
      r0: 48,
      r1: 212,
      you: { x: 320, y: 240 },
      territories: [],
      nodes: [],
      moreOrgs: 0,
      orbits: [92, 144, 196],
    });
  });
});

describe("why the Network is empty", () => {
  const table: [string, unknown, string | null][] = [
    ["no identities at all", served.view(), null],
    ["a correspondent", served.view({ identities: [person("ann", 1)] }), null],
    ["no correspondence anywhere", served.view({ identities: [{ ...served.identity({ slug: "ann" }), correspondence: undefined } as never] }), "An older version"],
    ["the owner's address is unknown", served.view({ identities: [served.identity({ slug: "ann" })], notices: [served.notice({ stage: "recognition", subject: "network:owner" })] }), "Zelto does not know"],
    ["only automatic senders answered", served.view({ identities: [person("bot", 1, { automated: true }), person("news", 1, { list: true })] }), "Every email you answered"],
    ["nobody answered yet", served.view({ identities: [served.identity({ slug: "ann" })] }), "Zelto puts a person"],
  ];
  for (const [name, view, start] of table) {
    it(name, () => {
      const reason = networkEmptyReason(view as never);
      expect(reason === null ? null : reason.slice(0, (start ?? "").length)).toBe(start);
    });
  }
});

describe("detail and contacts", () => {
  const v = served.view({
    identities: [
      person("jane", 5, { label: "Jane Roe", handles: [" rina@example.com ", " jane@acme.test "], cited_quote: "From: x@y.test\nSubject: Atlas\nPlease send the Atlas numbers." }),
      person("bo", 4, { label: "Bo" }),
      person("kim", 3, { label: "Kim" }),
      org("acme", ["jane", "bo", "kim"], { label: "Acme" }),
      person("solo", 1, { label: "Solo", cited_quote: "To: me@x.test\nd2:claim:abc" }),
      person("me", 9, { label: "Rina Park", user: true, handles: ["rina@example.com"] }),
      person("jane-old", 0, { label: "Jane R", adopted_by: "d2:identity:jane", handles: ["jroe@old.test"] }),
    ],
    projects: [served.project({ slug: "atlas", label: "Atlas", description: "Jane Roe reviews the budget." }), served.project({ slug: "beacon", label: "Beacon", description: "Jane Roe and Bo run Beacon for rina park's team with Rina Park." })],
    articles: [served.article({ slug: "atlas", title: "Atlas by Jane Roe" }), served.article({ slug: "diary", title: "", tldr: "Kim called." })],
    subjectArticles: [served.subjectArticle({ slug: "kim", label: "Kim", elements: [served.element("bullet", "Mail kim@acme.test"), served.element("paragraph", "Kim runs sales.")] })],
  });
  const owner = { name: "Rina Park", email: "RINA@example.com" };

  it("the later source that also names another entry wins, speaking to the owner", () => {
    const detail = networkDetail(v, "d2:identity:jane", owner)!;
    expect({ ...detail, article: undefined }).toEqual({
      id: "d2:identity:jane",
      name: "Jane Roe",
      kind: "person",
      org: { id: "d2:identity:acme", label: "Acme" },
      blurb: "Jane Roe and Bo run Beacon for Your team with You.",
      email: "jane@acme.test",
      also: [
        { id: "d2:identity:bo", label: "Bo", initials: "BO" },
        { id: "d2:identity:kim", label: "Kim", initials: "KI" },
      ],
      article: undefined,
    });
  });

  it("blurbs: the lead paragraph, an owner's article, the membership, the cited quote", () => {
    const blurb = (id: string) => networkDetail(v, id, owner)?.blurb;
    expect([blurb("kim"), blurb("bo"), blurb("d2:identity:acme"), blurb("solo")]).toEqual(["Kim runs sales.", "Jane Roe and Bo run Beacon for Your team with You.", null, null]);
    const single = served.view({ identities: [person("solo", 1, { label: "Solo", cited_quote: "From: a@b.test\n" + "word ".repeat(30) })] });
    expect(networkDetail(single, "solo", owner)?.blurb).toBe(`This name appears in mail about ${"word ".repeat(16).slice(0, 77)}\u2026`);
    expect(networkDetail(v, "nobody", owner)).toBeNull();
    expect(networkDetail(v, "kim", owner)?.email).toBe("kim@acme.test");
  });

  it("contact search answers surviving identities once, without the owner", () => {
    expect(searchContacts(v, "o")).toEqual([
      { slug: "jane", label: "Jane Roe", detail: "5 threads", inNetwork: true },
      { slug: "bo", label: "Bo", detail: "4 threads", inNetwork: true },
      { slug: "solo", label: "Solo", detail: "1 thread", inNetwork: true },
    ]);
    expect(searchContacts(v, "jroe")).toEqual([{ slug: "jane", label: "Jane R", detail: "jroe@old.test", inNetwork: true }]);
    expect(searchContacts(v, "rina")).toEqual([{ slug: "jane", label: "Jane Roe", detail: "rina@example.com", inNetwork: true }]);
    expect(searchContacts(v, "  ")).toEqual([]);
  });

  it("mail lines", () => {
    const c = (fields: Record<string, unknown>) => ({ correspondence: served.correspondence(fields as never) });
    expect([
      mailLine({}),
      mailLine(c({})),
      mailLine(c({ threads: 1, from: 1 })),
      mailLine(c({ threads: 3, from: 4, to: 2, cc: 1, first_seen: "2026-01-09T10:00:00Z", last_seen: "2026-03-02T08:00:00Z" })),
      mailLine(c({ first_seen: "2026-03-02", last_seen: "2026-03-02T10:00:00Z" })),
      mailLine(c({ last_seen: "2026-13-02" })),
    ]).toEqual(["No mail on record yet.", "No mail on record yet.", "1 thread \u00b7 1 mail", "3 threads \u00b7 7 mails \u00b7 first January 9 \u00b7 last March 2", "last March 2", "No mail on record yet."]);
  });

  it("tracked-project cards take the description, else the article's lead paragraph or first element", () => {
    const cards = served.view({
      projects: [
        served.project({ slug: "a", label: "A", description: "Described." }),
        served.project({ slug: "b", label: "d2:project:b" }),
        served.project({ slug: "c", label: "C" }),
        served.project({ slug: "d", label: "D", status: "proposed" }),
      ],
      subjectArticles: [
        served.subjectArticle({ slug: "b", label: "Bee", kinds: ["project"], realm_status: "core", elements: [served.element("heading", "H"), served.element("paragraph", "Lead of b.")] }),
        served.subjectArticle({ slug: "c", kinds: ["project"], elements: [served.element("heading", "Only a heading")] }),
      ],
    });
    expect(trackedProjectCards(cards).map(({ slug, label, summary, realmStatus, article }) => [slug, label, summary, realmStatus, article?.slug ?? null])).toEqual([
      ["a", "A", "Described.", "", null],
      ["b", "Untitled project", "Lead of b.", "core", "b"],
      ["c", "C", "Only a heading", "", "c"],
    ]);
  });
});
