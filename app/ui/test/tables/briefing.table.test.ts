import { describe, expect, it } from "vitest";
import {
  briefingItems,
  briefingStack,
  claimKeys,
  collectPeople,
  dayHeading,
  daysBetween,
  foldList,
  instantOf,
  isQuietDay,
  keepUnchangedDays,
  localDayKey,
  needsYou,
  needsYouCount,
  pageOfDays,
  quietText,
  shiftDay,
  shortDay,
  shownAboveText,
  type DayEntry,
  type TimelineEntry,
} from "../../src/lib/briefing-days";
import * as served from "../support/served";

// Local times in March 2026; 3 March 2026 is a Tuesday.
function local(day: number, hour = 12, minute = 0, month = 2): number {
  return new Date(2026, month, day, hour, minute).getTime();
}
function iso(day: number, hour = 12, minute = 0, month = 2): string {
  return new Date(local(day, hour, minute, month)).toISOString();
}
const NOW = local(3, 15);
const OWNERS = new Set(["rina"]);

function shape(entries: TimelineEntry[]): string[] {
  return entries.map((entry) => (entry.type === "quiet" ? `quiet ${entry.from}..${entry.to} (${entry.days})` : `${entry.day.key}${isQuietDay(entry.day) ? " quiet" : ""}`));
}

function days(entries: TimelineEntry[]): DayEntry["day"][] {
  return entries.filter((entry): entry is DayEntry => entry.type === "day").map((entry) => entry.day);
}

/** A topic record with one fact per asserted time. */
function topicWithFacts(slug: string, times: string[]) {
  return served.record({
    slug,
    subject_kind: ["topic"],
    claims: times.map((asserted_at, i) => served.recordFact({ claim_ref: `${slug}-${i}`, asserted_at, value: `Fact ${i} of ${slug}.` })),
  });
}

describe("calendar days", () => {
  it("day keys, shifts and distances walk the local calendar across both DST changes", () => {
    const table: [string, number, string][] = [
      ["2026-03-28", 1, "2026-03-29"],
      ["2026-03-29", 1, "2026-03-30"],
      ["2026-03-08", -1, "2026-03-07"],
      ["2026-10-25", 1, "2026-10-26"],
      ["2026-11-01", 1, "2026-11-02"],
      ["2024-02-28", 1, "2024-02-29"],
      ["2026-01-01", -1, "2025-12-31"],
      ["2026-03-03", -30, "2026-02-01"],
    ];
    expect(table.map(([key, n]) => shiftDay(key, n))).toEqual(table.map(([, , next]) => next));
    expect([daysBetween("2026-03-28", "2026-03-30"), daysBetween("2026-10-24", "2026-10-26"), daysBetween("2026-03-01", "2026-03-08"), daysBetween("2026-03-03", "2026-03-01")]).toEqual([2, 2, 7, -2]);
  });

  it("a date-only text is local midnight; other texts are parsed; invalid ones are null", () => {
    expect(instantOf("2026-03-29")).toBe(new Date(2026, 2, 29).getTime());
    expect(instantOf("2026-11-01")).toBe(new Date(2026, 10, 1).getTime());
    expect(instantOf("2026-03-03T09:30:00Z")).toBe(Date.UTC(2026, 2, 3, 9, 30));
    expect([instantOf("2023-02-29"), instantOf("soon"), instantOf(""), instantOf(undefined)]).toEqual([null, null, null, null]);
    expect(localDayKey(new Date(2026, 2, 29, 23, 59).getTime())).toBe("2026-03-29");
    expect(localDayKey(new Date(2026, 2, 30, 0, 0).getTime())).toBe("2026-03-30");
  });

  it("day words", () => {
    expect([dayHeading("2026-03-03", NOW), dayHeading("2026-03-02", NOW), dayHeading("2026-03-01", NOW)]).toEqual([
      "Today \u00b7 Tue, Mar 3",
      "Yesterday \u00b7 Mon, Mar 2",
      "Sun, Mar 1",
    ]);
    expect(shortDay("2025-12-30", "2026-03-03")).toBe("Dec 30, 2025");
    expect(quietText({ type: "quiet", from: "2026-03-03", to: "2026-03-03", days: 1 }, NOW)).toBe("Nothing to show for Tue, Mar 3");
    expect(quietText({ type: "quiet", from: "2026-02-26", to: "2026-03-01", days: 4 }, NOW)).toBe("Nothing to show for 4 days \u00b7 Feb 26 to Mar 1");
  });

  it("shown-above lines name at most two titles", () => {
    const row = (count: number, under: string[]) => ({ shownAbove: { count, under } });
    expect([shownAboveText(row(0, [])), shownAboveText(row(1, ["Atlas"])), shownAboveText(row(2, ["Atlas", "Beacon"])), shownAboveText(row(4, ["A", "B", "C", "D"]))]).toEqual([
      "",
      "+1 shown under Atlas",
      "+2 shown under Atlas and Beacon",
      "+4 shown under A, B and 2 more",
    ]);
    expect(foldList([1, 2, 3, 4, 5, 6, 7], 5)).toEqual({ shown: [1, 2, 3, 4, 5], more: [6, 7] });
  });
});

describe("the stack", () => {
  it("an empty view is one day entry, today, and it is quiet", () => {
    expect(shape(briefingStack(served.view(), OWNERS, NOW, null))).toEqual(["2026-03-03 quiet"]);
    expect(shape(briefingStack(undefined, OWNERS, NOW, null))).toEqual(["2026-03-03 quiet"]);
  });

  it("facts today and yesterday are two day entries without a quiet one; three days back brings a quiet stretch", () => {
    const twoDays = served.view({ records: [topicWithFacts("t", [iso(3, 9), iso(2, 18)])] });
    expect(shape(briefingStack(twoDays, OWNERS, NOW, null))).toEqual(["2026-03-03", "2026-03-02"]);
    const gap = served.view({ records: [topicWithFacts("t", [iso(3, 9), iso(28, 10, 0, 1), iso(25, 10, 0, 1)])] });
    expect(shape(briefingStack(gap, OWNERS, NOW, null))).toEqual(["2026-03-03", "quiet 2026-03-01..2026-03-02 (2)", "2026-02-28", "quiet 2026-02-26..2026-02-27 (2)", "2026-02-25"]);
  });

  it("a fact asserted tomorrow by the mail's clock shows today", () => {
    const stack = briefingStack(served.view({ records: [topicWithFacts("t", [iso(4, 10)])] }), OWNERS, NOW, null);
    expect(shape(stack)).toEqual(["2026-03-03"]);
  });

  it("the briefing ready at 08:00 today splits 07:59 before and 08:00 after; ready yesterday, no split", () => {
    const v = served.view({ records: [topicWithFacts("t", [iso(3, 7, 59), iso(3, 8, 0)])] });
    const [today] = days(briefingStack(v, OWNERS, NOW, local(3, 8)));
    expect(today!.readyAt).toBe(local(3, 8));
    expect(today!.before.articles.flatMap((row) => row.claims.map((claim) => claim.text))).toEqual(["Fact 0 of t."]);
    expect(today!.after!.articles.flatMap((row) => row.claims.map((claim) => claim.text))).toEqual(["Fact 1 of t."]);
    const [unsplit] = days(briefingStack(v, OWNERS, NOW, local(2, 8)));
    expect([unsplit!.readyAt, unsplit!.after, unsplit!.before.articles[0]!.claims.map((claim) => claim.text)]).toEqual([null, null, ["Fact 1 of t.", "Fact 0 of t."]]);
  });

  it("a claim cited by a project's and a person's record shows under the project; the person's row counts it", () => {
    const shared = served.claim({ id: "c-shared", subject_slug: "atlas", predicate_kind: "due", value: "Friday", cited_ref: "m1" });
    const own = served.claim({ id: "c-own", subject_slug: "jane", predicate_kind: "works-on", value: "the deck" });
    const v = served.view({
      identities: [served.identity({ slug: "jane", label: "Jane Roe" })],
      projects: [served.project({ slug: "atlas", label: "Atlas" })],
      claims: [shared, own],
      records: [
        served.record({ slug: "jane", label: "Jane Roe", subject_kind: ["person"], claims: [served.recordFact({ claim_ref: "c-shared", asserted_at: iso(3, 9) }), served.recordFact({ claim_ref: "c-own", asserted_at: iso(3, 10) })] }),
        served.record({ slug: "atlas", label: "Atlas", subject_kind: ["project"], claims: [served.recordFact({ claim_ref: "c-shared", asserted_at: iso(3, 9) })] }),
      ],
    });
    const [today] = days(briefingStack(v, OWNERS, NOW, null));
    expect(today!.before.articles.map((row) => [row.slug, row.claims.map((claim) => claim.text), shownAboveText(row)])).toEqual([
      ["atlas", ["Atlas delivers Friday"], ""],
      ["jane", ["Jane Roe works on the deck"], "+1 shown under Atlas"],
    ]);

    const onlyShared = { ...v, records: [v.records[0], v.records[1]].map((r: any) => ({ ...r, claims: r.claims.filter((c: any) => c.claim_ref === "c-shared") })) };
    const [sharedDay] = days(briefingStack(onlyShared, OWNERS, NOW, null));
    expect(sharedDay!.before.articles.map((row) => row.slug)).toEqual(["atlas"]);
    expect(sharedDay!.before.touched.map((row) => [row.slug, row.title, row.claims.map((claim) => claim.claimRef)])).toEqual([["jane", "Jane Roe", ["c-shared"]]]);
  });

  it("a record fact without a claim id and with another record's words shows once", () => {
    const v = served.view({
      records: [
        served.record({ slug: "a", label: "A", subject_kind: ["topic"], claims: [served.recordFact({ asserted_at: iso(3, 9), value: "Budget approved.", via: "subject" })] }),
        served.record({ slug: "b", label: "B", subject_kind: ["topic"], claims: [served.recordFact({ asserted_at: iso(3, 9), value: "Budget approved.", via: "other" })] }),
        served.record({ slug: "c", label: "C", subject_kind: ["topic"], claims: [served.recordFact({ asserted_at: iso(3, 9), value: "Budget approved.", via: "subject" })] }),
      ],
    });
    const [today] = days(briefingStack(v, OWNERS, NOW, null));
    // "a" and "c" state it about their own subjects; "b" about another subject, so its words differ by subject.
    expect(today!.before.articles.map((row) => [row.slug, row.claims.length])).toEqual([["a", 1], ["b", 1], ["c", 1]]);
    const same = { ...v, records: v.records.map((r: any) => ({ ...r, claims: r.claims.map((c: any) => ({ ...c, via: "elsewhere" })) })) };
    const [sameDay] = days(briefingStack(same, OWNERS, NOW, null));
    expect([sameDay!.before.articles.map((row) => row.slug), sameDay!.before.touched.map((row) => row.slug)]).toEqual([["a"], ["b", "c"]]);
  });

  it("signature facts, automated senders, lists and merged records never show", () => {
    const facts = (slug: string) => [
      served.recordFact({ claim_ref: `${slug}-phone`, asserted_at: iso(3, 9), predicate_kind: "attribute", attribute_name: "phone", value: "+1 555" }),
      served.recordFact({ claim_ref: `${slug}-member`, asserted_at: iso(3, 9), predicate_kind: "member-of", object_slug: "acme", value: "" }),
      served.recordFact({ claim_ref: `${slug}-news`, asserted_at: iso(3, 9), predicate_kind: "attribute", attribute_name: "plan", value: "Moves to Berlin." }),
    ];
    const v = served.view({
      identities: [
        served.identity({ slug: "jane", label: "Jane" }),
        served.identity({ slug: "bot", label: "Bot", automated: true }),
        served.identity({ slug: "news", label: "News", list: true }),
      ],
      records: [
        served.record({ slug: "jane", subject_kind: ["person"], claims: facts("jane") }),
        served.record({ slug: "bot", subject_kind: ["person"], claims: facts("bot") }),
        served.record({ slug: "news", subject_kind: ["org"], claims: facts("news") }),
        served.record({ slug: "old", subject_kind: ["person"], adopted_by: "jane", claims: facts("old") }),
        served.record({ slug: "", subject_kind: ["person"], claims: facts("blank") }),
      ],
    });
    const [today] = days(briefingStack(v, OWNERS, NOW, null));
    expect(today!.before.articles.map((row) => [row.slug, row.claims.map((claim) => claim.claimRef)])).toEqual([["jane", ["jane-news"]]]);
  });

  it("commitments fall on their made day; one without made_at, open and due today, is still due today", () => {
    const v = served.view({
      commitments: [
        served.commitment({ id: "made", title: "Send deck", made_at: iso(2, 10) }),
        served.commitment({ id: "due", title: "Call Bo", due_date: "2026-03-03" }),
        served.commitment({ id: "late", title: "Pay", due_date: "2026-02-01" }),
        served.commitment({ id: "proposed", title: "Maybe", state: "proposed", due_date: "2026-03-03", committer: served.party("bo", "Bo"), to: served.party("kim", "Kim") }),
      ],
    });
    const [today, yesterday] = days(briefingStack(v, OWNERS, NOW, null));
    expect([today!.dueToday.map((row) => row.id), today!.overdue.map((row) => row.id), yesterday!.before.commitments.map((row) => row.id), yesterday!.dueToday]).toEqual([["due"], ["late"], ["made"], []]);
  });

  it("new people, and the newest ask of theirs the owner switched off", () => {
    const jane = served.identity({ slug: "jane", label: "Jane", correspondence: served.correspondence({ first_seen: iso(3, 9) }) });
    const v = served.view({
      identities: [
        jane,
        served.identity({ slug: "rina", label: "Rina", correspondence: served.correspondence({ first_seen: iso(3, 9) }) }),
        served.identity({ slug: "acme", entity_kind: "org", correspondence: served.correspondence({ first_seen: iso(3, 9) }) }),
        served.identity({ slug: "kim", label: "", correspondence: served.correspondence({ first_seen: iso(2, 9) }) }),
        served.identity({ slug: "quiet", label: "Quiet" }),
      ],
      commitments: [
        served.commitment({ id: "a1", title: "Older spam", state: "proposed", direction: "mine", correspondence: "spam", requester: served.party("jane", "Jane"), made_at: iso(1, 9) }),
        served.commitment({ id: "a2", title: "Newer spam", state: "proposed", direction: "mine", correspondence: "solicitation", requester: served.party("jane", "Jane"), made_at: iso(2, 9) }),
        served.commitment({ id: "a3", title: "Shown ask", state: "proposed", direction: "mine", correspondence: "known", requester: served.party("jane", "Jane"), made_at: iso(3, 9) }),
      ],
    });
    expect(collectPeople(v, OWNERS)).toEqual([
      { slug: "jane", label: "Jane", atMs: local(3, 9), ask: { title: "Newer spam", type: "solicitation" } },
      { slug: "kim", label: "kim", atMs: local(2, 9) },
    ]);
    const stack = briefingStack(v, OWNERS, NOW, null);
    expect(days(stack).map((day) => [day.key, day.before.people.map((p) => p.slug), day.before.commitments.map((row) => row.id)])).toEqual([
      ["2026-03-03", ["jane"], ["a3"]],
      ["2026-03-02", ["kim"], []],
    ]);
  });

  it("a selection holds only the items it names", () => {
    const v = served.view({
      records: [topicWithFacts("t", [iso(3, 9), iso(3, 10)])],
      identities: [served.identity({ slug: "jane", label: "Jane", correspondence: served.correspondence({ first_seen: iso(3, 9) }) })],
      commitments: [served.commitment({ id: "c1", made_at: iso(3, 9) }), served.commitment({ id: "c2", made_at: iso(3, 9) })],
    });
    const items = briefingItems(v, OWNERS);
    expect(items.claims.map((claim) => claimKeys(claim))).toEqual([
      ["t-0", "~t Fact 0 of t."],
      ["t-1", "~t Fact 1 of t."],
    ]);
    const [today] = days(briefingStack(v, OWNERS, NOW, null, { claims: new Set(["~t Fact 1 of t."]), commitments: new Set(["c2"]), people: new Set() }));
    expect([today!.before.articles.flatMap((row) => row.claims.map((claim) => claim.claimRef)), today!.before.commitments.map((row) => row.id), today!.before.people]).toEqual([["t-1"], ["c2"], []]);
  });

  it("a page of days shows up to the third non-quiet day and counts the later days as earlier", () => {
    const v = served.view({ records: [topicWithFacts("t", [iso(3, 9), iso(1, 9), iso(27, 9, 0, 1), iso(25, 9, 0, 1), iso(24, 9, 0, 1)])] });
    const stack = briefingStack(v, OWNERS, NOW, null);
    expect(stack).toHaveLength(8);
    const page = pageOfDays(stack, 3);
    expect([shape(page.shown), page.earlier]).toEqual([["2026-03-03", "quiet 2026-03-02..2026-03-02 (1)", "2026-03-01", "quiet 2026-02-28..2026-02-28 (1)", "2026-02-27"], 2]);
    expect([pageOfDays(stack, 9).shown.length, pageOfDays(stack, 9).earlier]).toEqual([8, 0]);
    // A quiet today is shown but not counted.
    const past = briefingStack(served.view({ records: [topicWithFacts("t", [iso(2, 9), iso(28, 9, 0, 1), iso(26, 9, 0, 1), iso(25, 9, 0, 1)])] }), OWNERS, NOW, null);
    const pastPage = pageOfDays(past, 3);
    expect([shape(pastPage.shown), pastPage.earlier]).toEqual([["2026-03-03 quiet", "2026-03-02", "quiet 2026-03-01..2026-03-01 (1)", "2026-02-28", "quiet 2026-02-27..2026-02-27 (1)", "2026-02-26"], 1]);
  });

  it("a reload that changes nothing keeps every day object on screen; a changed or new day is the new one", () => {
    const times = [iso(3, 9), iso(1, 9), iso(27, 9, 0, 1)];
    const stack = (facts: string[]) => briefingStack(served.view({ records: [topicWithFacts("t", facts)] }), OWNERS, NOW, null);
    const byKey = (entries: TimelineEntry[]) => new Map(entries.filter((entry): entry is DayEntry => entry.type === "day").map((entry) => [entry.day.key, entry]));
    const first = stack(times);
    const same = byKey(keepUnchangedDays(first, stack(times)));
    expect([...byKey(first)].every(([key, entry]) => same.get(key) === entry)).toBe(true);
    // One more fact on 1 March changes that day alone.
    const grown = stack([...times, iso(1, 10)]);
    const kept = keepUnchangedDays(first, grown);
    expect([...byKey(kept)].map(([key, entry]) => [key, entry === byKey(first).get(key) ? "kept" : entry === byKey(grown).get(key) ? "new" : "?"])).toEqual([
      ["2026-03-03", "kept"],
      ["2026-03-01", "new"],
      ["2026-02-27", "kept"],
    ]);
    expect(kept).toEqual(grown);
    expect(keepUnchangedDays(undefined, first)).toEqual(first);
  });
});

describe("needs you", () => {
  const ask = (id: string, fields: Record<string, unknown>) =>
    served.commitment({ id, state: "proposed", direction: "mine", committer: served.party("rina", "Rina"), requester: served.party("bo", "Bo"), ...(fields as object) });
  const v = served.view({
    commitments: [
      ask("undated-new", { made_at: iso(2, 9) }),
      ask("dated-late", { due_date: "2026-03-04" }),
      ask("late", { due_date: "2026-02-01" }),
      ask("dated-soon", { due_date: "2026-03-03" }),
      ask("undated-old", { made_at: iso(1, 9) }),
      ask("spam", { correspondence: "spam" }),
      served.commitment({ id: "open", due_date: "2026-03-01" }),
    ],
    identitySuggestions: [served.identitySuggestion({ key: "k", slugs: ["a", "b"] })],
  });

  it("asks of the owner: late first, then by due date, then the newest made", () => {
    expect(needsYou(v, OWNERS, NOW).asks.map((row) => row.id)).toEqual(["late", "dated-soon", "dated-late", "undated-new", "undated-old"]);
    expect(needsYouCount(v, OWNERS)).toBe(6);
  });
});
