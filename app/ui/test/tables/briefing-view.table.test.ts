import { describe, expect, it } from "vitest";
import { briefingInventory, briefingNote, clockTimeOf, followUpBusy, freshItems, inventorySet, isEmptyWorkspace, syncEndedLine, syncFinishedAt } from "../../src/lib/briefing-view";
import * as served from "../support/served";

const OWNERS = new Set(["rina"]);
const rina = served.identity({ slug: "rina", label: "Rina", user: true });

function viewWith(facts: { ref: string; value: string }[]) {
  return served.view({
    identities: [rina],
    records: [
      served.record({
        slug: "atlas",
        subject_kind: ["project"],
        claims: facts.map((fact) => served.recordFact({ claim_ref: fact.ref, asserted_at: "2026-03-03T10:00:00Z", value: fact.value, predicate_kind: "attribute" })),
      }),
    ],
    commitments: [
      served.commitment({ id: "ask", state: "proposed", direction: "mine", committer: served.party("rina", "Rina"), requester: served.party("bo", "Bo"), correspondence: "known" }),
      served.commitment({ id: "spam", state: "proposed", direction: "mine", committer: served.party("rina", "Rina"), requester: served.party("x", "X"), correspondence: "spam" }),
      served.commitment({ id: "open", committer: served.party("rina", "Rina") }),
    ],
    identitySuggestions: [served.identitySuggestion({ key: "p1", slugs: ["a", "b"], labels: ["A", "B"] })],
  });
}

describe("the briefing inventory", () => {
  it("holds facts once, asks apart from switched-off asks, and review keys", () => {
    const inventory = briefingInventory(viewWith([{ ref: "", value: "Starts in May." }, { ref: "", value: "Starts in May." }]), OWNERS);
    expect(inventory.claims.map((claim) => claim.text)).toEqual(["Starts in May."]);
    expect(inventory.commitments).toEqual([
      { id: "ask", ask: true },
      { id: "open", ask: false },
    ]);
    expect(inventory.switchedOffAsks).toEqual(["spam"]);
    expect(inventory.review).toEqual(["pair:p1"]);
    const set = inventorySet(inventory);
    expect([...set.commitments]).toEqual(["ask", "open", "spam"]);
    expect([...set.claims]).toEqual(["~atlas Starts in May."]);
  });

  it("nothing is fresh before anything was seen; new items are, except switched-off asks", () => {
    const before = briefingInventory(viewWith([{ ref: "", value: "Starts in May." }]), OWNERS);
    const seen = inventorySet({ ...before, commitments: [], switchedOffAsks: [] });
    const after = briefingInventory(viewWith([{ ref: "", value: "Starts in May." }, { ref: "", value: "Ends in June." }]), OWNERS);
    expect(freshItems(after, null, null, false).claimCount).toBe(0);
    const fresh = freshItems(after, inventorySet(after), seen, false);
    expect(fresh.claimCount).toBe(1);
    expect([...fresh.asks]).toEqual(["ask"]);
    expect([...fresh.commitments]).toEqual(["open"]);
    expect(briefingNote(fresh, "")).toBe("Since you last looked: 1 new fact, 1 new commitment, 1 new ask.");
    expect(briefingNote(fresh, "2:55pm")).toBe("Sync finished at 2:55pm. 1 new fact, 1 new commitment, 1 new ask.");
    // While settling only what was shown counts.
    const settling = freshItems(after, inventorySet(before), seen, true);
    expect(settling.claimCount).toBe(0);
    expect([...settling.asks]).toEqual(["ask"]);
  });

  it("counts the note's parts in number", () => {
    const many = { claims: new Set(["a"]), commitments: new Set(["c", "d"]), asks: new Set<string>(), review: new Set(["r"]), people: new Set(["p", "q"]), claimCount: 3 };
    expect(briefingNote(many, "")).toBe("Since you last looked: 3 new facts, 2 new commitments, 1 new Review question, 2 new people.");
    const none = { claims: new Set<string>(), commitments: new Set<string>(), asks: new Set<string>(), review: new Set<string>(), people: new Set<string>(), claimCount: 0 };
    expect(briefingNote(none, "9:00am")).toBe("");
  });
});

describe("sync lines", () => {
  it("reads an ended run", () => {
    const at = new Date(2026, 2, 3, 14, 5).toISOString();
    const cases: [unknown, string][] = [
      [{ outcome: "ok", endedAt: at }, ""],
      [{ endedAt: at }, ""],
      [{ outcome: "failed", error: " Boom. ", endedAt: at }, "The sync failed at 2:05pm: Boom. The briefing shows what it has."],
      [{ outcome: "failed", error: "Gone..", endedAt: at }, "The sync failed at 2:05pm: Gone.. The briefing shows what it has."],
      [{ outcome: "failed", endedAt: "later" }, "The sync failed. The briefing shows what it has."],
      [{ outcome: "cancelled", endedAt: at }, "The sync stopped at 2:05pm, before it ended. The briefing shows what it has."],
      [{ outcome: "cancelled" }, "The sync stopped, before it ended. The briefing shows what it has."],
      [null, ""],
    ];
    for (const [run, line] of cases) expect(syncEndedLine(run)).toBe(line);
    expect(syncFinishedAt({ outcome: "ok", endedAt: at })).toBe("2:05pm");
    expect(syncFinishedAt({ outcome: "failed", endedAt: at })).toBe("");
    expect(clockTimeOf(new Date(2026, 2, 3, 0, 7).getTime())).toBe("12:07am");
    expect(clockTimeOf("")).toBe("");
  });

  it("tells busy follow-up work", () => {
    const cases: [unknown, boolean][] = [
      [{ followUp: { phase: "idle", queued: 0 } }, false],
      [{ followUp: { phase: "idle", queued: 2 } }, true],
      [{ followUp: { phase: "linking", queued: 0 } }, true],
      [{ followUp: { phase: "linking", queued: 0, failure: { phase: "linking", message: "x", at: "" } } }, false],
    ];
    for (const [health, busy] of cases) expect(followUpBusy(health)).toBe(busy);
  });

  it("tells an empty workspace", () => {
    expect(isEmptyWorkspace(served.view(), OWNERS)).toBe(true);
    expect(isEmptyWorkspace(served.view({ identities: [rina] }), OWNERS)).toBe(false);
    expect(isEmptyWorkspace(served.view({ projectSuggestions: [served.projectSuggestion({ key: "s" })] }), OWNERS)).toBe(false);
  });
});
