import { describe, expect, it } from "vitest";
import { initialsOf } from "../../src/lib/network";
import { revealChips, revealName, revealTexts } from "../../src/lib/reveal";
import { accountDisplay, activeKey, briefingNavName, frameHeading, freshnessAnnounced, ownerInitials, sourceFreshness, updatedAgo } from "../../src/lib/shell-frame";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe("the frame's owner initials beside the map's", () => {
  const cases: [string, string, string, string][] = [
    // name, e-mail, frame, map
    ["Rina Vale Otto", "", "RV", "RO"],
    ["", "ann@example.com", "AE", "AN"],
    ["", "ann.lee@corp.example.com", "AL", "AN"],
    ["  ", "", "\u00b7\u00b7", "?"],
    ["émile zola", "", "ÉZ", "ÉZ"],
    ["Cher", "cher@x.org", "C", "CH"],
  ];
  for (const [name, email, frame, map] of cases) it(`%j / %j: ${JSON.stringify([name, email, frame, map])}`, () => {
    expect(ownerInitials(name, email)).toBe(frame);
    expect(initialsOf(name.trim() || email)).toBe(map);
  });
});

describe("account display", () => {
  const cases: [Record<string, unknown>, { display: string; role: string; initials: string; workspace: string }][] = [
    [{ name: "Rina Vale Otto", email: "rina@x.org", role: "", org: "Acme" }, { display: "Rina Vale Otto", role: "Acme", initials: "RV", workspace: "Rina\u2019s workspace" }],
    [{ name: "", email: "ann@example.com", role: "", org: "" }, { display: "ann@example.com", role: "", initials: "AE", workspace: "Your workspace" }],
    [{ name: " ", email: "", role: "Lead", org: "Acme" }, { display: "Your account", role: "Lead", initials: "\u00b7\u00b7", workspace: "Acme workspace" }],
    [{}, { display: "Your account", role: "", initials: "\u00b7\u00b7", workspace: "Your workspace" }],
  ];
  for (const [owner, shown] of cases) it(`%j: ${JSON.stringify([owner, shown])}`, () => {
    expect(accountDisplay(owner)).toEqual(shown);
  });
});

describe("active screen and heading", () => {
  const keys: [string, string][] = [
    ["/", "briefing"],
    ["/briefing", "briefing"],
    ["/knowledge/atlas", "knowledge"],
    ["/cap/records", "records"],
    ["/cap/network", "network"],
    ["/user/claims", "user"],
    ["/commitments?state=open", "commitments"],
  ];
  for (const [path, key] of keys) it(`%s is %s: ${JSON.stringify([path, key])}`, () => expect(activeKey(path)).toBe(key));

  it("takes a screen's own title, the account, the screen texts, else the key humanized", () => {
    expect(frameHeading("/commitments", "Atlas", undefined, {})).toEqual({ title: "Atlas", subtitle: "" });
    expect(frameHeading("/user", undefined, undefined, { name: "Rina Vale" })).toEqual({ title: "Rina Vale", subtitle: "Settings & status" });
    expect(frameHeading("/commitments", undefined, undefined, {})).toEqual({ title: "Commitments", subtitle: "Promises made over mail — who delivers what, by when." });
    expect(frameHeading("/cap/records", undefined, undefined, {})).toEqual({ title: "Records", subtitle: "" });
  });

  it("names the briefing item by its count in number", () => {
    expect(briefingNavName(0)).toBe("Briefing");
    expect(briefingNavName(1)).toBe("Briefing, 1 needs you");
    expect(briefingNavName(5)).toBe("Briefing, 5 need you");
  });
});

describe("ages and the freshness note", () => {
  const ages: [unknown, string][] = [
    [ago(59_000), "Updated just now"],
    [ago(-5_000), "Updated just now"],
    [ago(60_000), "Updated 1 min ago"],
    [ago(59 * 60_000 + 59_000), "Updated 59 min ago"],
    [ago(90 * 60_000), "Updated 1 hr ago"],
    [ago(50 * 3_600_000), "Updated 50 hr ago"],
    ["", ""],
    ["not a time", ""],
    [undefined, ""],
  ];
  for (const [time, text] of ages) it(`%j reads %j: ${JSON.stringify([time, text])}`, () => expect(updatedAgo(time, NOW)).toBe(text));

  const counts = { listed: 40, read: 12, accepted: 4, duplicates: 0, left: 28, skipped: 0, aiRead: 0, aiToRead: 0 };
  const source = (current: unknown, last: unknown) => ({ id: "gmail", lookbackDays: 7, current, last });
  const notes: [string, unknown, string][] = [
    ["no source", null, ""],
    ["no run", source(null, null), ""],
    ["a finished run", source(null, { outcome: "ok", endedAt: ago(90 * 60_000), startedAt: ago(100 * 60_000), counts }), "Last sync 1 hr ago · 4 new"],
    ["a run without an end", source(null, { outcome: "ok", startedAt: ago(5 * 60_000), counts }), "Last sync 5 min ago · 4 new"],
    ["a failed run", source(null, { outcome: "failed", error: "Token expired.", counts }), "Last sync failed · Token expired."],
    ["a failed run without error", source(null, { outcome: "failed", counts }), "Last sync failed · unknown reason"],
    ["a retry in progress", source({ reason: "retry", stage: "reading", counts }, null), "Reading your world — 12 of 40 emails · 28 left"],
    ["a scheduled run reading", source({ reason: "scheduled", stage: "reading", counts }, null), "Reading 12 of 40 emails"],
    ["a scheduled run listing", source({ reason: "scheduled", stage: "listing", counts: { ...counts, listed: 0 } }, null), "Syncing…"],
  ];
  for (const [_name, value, note] of notes) it(`%s: ${JSON.stringify([_name, value, note])}`, () => expect(sourceFreshness(value, NOW)).toBe(note));

  it("is not announced while a run is in progress", () => {
    expect(freshnessAnnounced(source({ stage: "reading" }, null))).toBe(false);
    expect(freshnessAnnounced(source(null, { outcome: "ok" }))).toBe(true);
  });
});

describe("reveal words", () => {
  it("greets by the trimmed name, else there", () => {
    expect(revealName({ userName: "  Ann " })).toBe("Ann");
    expect(revealName({ userName: "   " })).toBe("there");
    expect(revealName(null)).toBe("there");
  });
  it("makes a chip per capability in order", () => {
    expect(revealChips({ capabilities: [{ entity: "network", label: "People", count: 12 }, { entity: "projects", label: "Projects", count: "x" }, 3] })).toEqual([
      { label: "People", n: 12 },
      { label: "Projects", n: 0 },
    ]);
  });
  const texts: [string, string, string][] = [
    ["cancelled", "Build stopped", "Your workspace is started, Ann."],
    ["failed", "Construction finished offline", "Your workspace is set up, Ann."],
    ["ok", "Construction complete", "Your workspace is ready, Ann."],
    ["", "Construction complete", "Your workspace is ready, Ann."],
  ];
  for (const [outcome, eyebrow, heading] of texts) it(`%j: ${JSON.stringify([outcome, eyebrow, heading])}`, () => {
    const read = revealTexts(outcome, "Ann");
    expect([read.eyebrow, read.heading]).toEqual([eyebrow, heading]);
  });
});
