import { describe, expect, it } from "vitest";
import { commitmentRows } from "../../src/lib/commitments";
import {
  counterpartyAssignLabel,
  counterpartyChangeLabel,
  committerChangeLabel,
  directionCounts,
  directionFilterOf,
  dueButtonLabel,
  dueDateAccepted,
  looseCitations,
  pencilLabel,
  pickerCandidates,
  pickerLabel,
  reassignFields,
  rowClaims,
  rowsOfState,
  stateCounts,
  stateFilterOf,
  stateKeyOfRow,
} from "../../src/lib/commitments-view";
import type { NetworkEntry } from "../../src/lib/network";
import { questionCountText, suggestionWhy, claimCountText, dismissQuestion } from "../../src/lib/review-cards";
import { ViewIndex } from "../../src/lib/user-facing";
import * as served from "../support/served";

const NOW = new Date(2025, 2, 3, 12).getTime();
const OWNERS = new Set(["rina"]);
const rina = served.party("rina", "Rina");
const bo = served.party("bo", "Bo");

const view = served.view({
  commitments: [
    served.commitment({ id: "late", committer: rina, to: bo, due_date: "2025-03-01" }),
    served.commitment({ id: "open", committer: bo, to: rina, direction: "theirs" }),
    served.commitment({ id: "ask", state: "proposed", committer: rina, requester: bo, to: bo, title: "Read it" }),
    served.commitment({ id: "done", state: "done", committer: bo, to: served.party("ann", "Ann") }),
    served.commitment({ id: "no", state: "declined", committer: rina, to: bo }),
  ],
});
const rows = commitmentRows(view, OWNERS, NOW);
const ids = (list: readonly Readonly<Record<string, unknown>>[]) => list.map((row) => row["id"]);

describe("commitment filters", () => {
  it("reads the query", () => {
    const states: [unknown, string][] = [["asks", "asks"], ["late", "late"], ["foo", "open"], [undefined, "open"], [["done", "x"], "done"]];
    for (const [value, key] of states) expect(stateFilterOf(value)).toBe(key);
    const directions: [unknown, string | null][] = [["all", null], ["theirs", "theirs"], ["bar", "mine"], [undefined, "mine"]];
    for (const [value, key] of directions) expect(directionFilterOf(value)).toBe(key);
  });

  it("keeps the rows of each state key and counts the chips", () => {
    expect(ids(rowsOfState(rows, "asks"))).toEqual(["ask"]);
    expect(ids(rowsOfState(rows, "open"))).toEqual(["late", "open"]);
    expect(ids(rowsOfState(rows, "late"))).toEqual(["late"]);
    expect(ids(rowsOfState(rows, "all"))).toEqual(["late", "open", "ask", "done", "no"]);
    expect(stateCounts(rows, "mine")).toEqual({ asks: 1, open: 1, late: 1, done: 0, declined: 1, all: 3 });
    expect(directionCounts(rows, "all")).toEqual({ theirs: 1, mine: 3, other: 1 });
    const keys = rows.map((row) => stateKeyOfRow(row));
    expect(keys).toEqual(["open", "open", "asks", "done", "declined"]);
    expect(stateKeyOfRow({ state: "odd" })).toBe("all");
  });

  it("accepts only a real calendar date from year 1", () => {
    const cases: [string, boolean][] = [["2025-02-28", true], ["2025-02-30", false], ["0000-01-01", false], ["0001-01-01", true], ["2024-02-29", true], ["2025-2-28", false], ["", false]];
    for (const [text, ok] of cases) expect(dueDateAccepted(text)).toBe(ok);
  });
});

describe("row control labels and the picker", () => {
  const [late, open, ask] = [rows[0]!, rows[1]!, rows[2]!];
  it("labels the controls", () => {
    expect(committerChangeLabel(late)).toBe("Change who delivers \u201c\u201d, now Rina");
    expect(counterpartyChangeLabel(open)).toBe("Change who \u201c\u201d is owed to, now you");
    expect(counterpartyAssignLabel(late)).toBe("Assign \u201cBo\u201d to a person or organization");
    expect(pencilLabel(ask, "committer")).toBe("Change who is asked \u201cRead it\u201d, now you");
    expect(pencilLabel(ask, "counterparty")).toBe("Change who asked \u201cRead it\u201d, now Bo");
    expect(dueButtonLabel(late)).toBe("Edit due date for \u201c\u201d");
    expect(dueButtonLabel(ask)).toBe("Set due date for \u201cRead it\u201d");
    expect(pickerLabel(ask, "committer")).toBe("Change who delivers \u201cRead it\u201d");
    expect(pickerLabel(ask, "counterparty")).toBe("Reassign \u201cRead it\u201d to someone on your Network");
  });

  it("offers persons for the one who delivers, and organisations too for the one owed", () => {
    const entry = (slug: string, kind: NetworkEntry["kind"]) => ({ id: slug, slug, label: slug.toUpperCase(), kind }) as NetworkEntry;
    const entries = [entry("bo", "person"), entry("ann", "person"), entry("acme", "org"), entry("misc", "other")];
    expect(pickerCandidates(entries, "committer", "bo", "").all.map((e) => e.slug)).toEqual(["ann"]);
    expect(pickerCandidates(entries, "counterparty", "bo", "").all.map((e) => e.slug)).toEqual(["ann", "acme"]);
    expect(pickerCandidates(entries, "counterparty", "", "cm").matching.map((e) => e.slug)).toEqual(["acme"]);
    expect(reassignFields(late, "committer", "ann")).toEqual({ group_id: "late", side: "committer", committer_slug: "ann" });
    expect(reassignFields(late, "counterparty", "acme")).toEqual({ group_id: "late", counterparty_slug: "acme" });
  });

  it("keeps the citations no claim of the row cites", () => {
    const sourced = served.view({
      claims: [served.claim({ id: "k1", cited_ref: "m1" })],
      commitments: [served.commitment({ id: "c", refs: ["k1"], citations: [{ ref: "m1", quote: "a" }, { ref: "m2", quote: "b" }] })],
    });
    expect(looseCitations(sourced, sourced.commitments[0])).toEqual([{ ref: "m2", quote: "b" }]);
  });

  it("a row's claims come in the view's order, every claim of a ref once, the same through one shared index", () => {
    const claims = [served.claim({ id: "k3", value: "first k3" }), served.claim({ id: "k1" }), served.claim({ id: "k9" }), served.claim({ id: "k3", value: "second k3" })];
    const rows = [served.commitment({ id: "a", refs: ["k1", "k3", "k3", 7, "nope"] }), served.commitment({ id: "b", refs: ["k9"] }), served.commitment({ id: "c" })];
    const v = served.view({ claims, commitments: rows });
    const shared = new ViewIndex(v);
    const expected = [[claims[0], claims[1], claims[3]], [claims[2]], []];
    expect(rows.map((row) => rowClaims(v, row))).toEqual(expected);
    expect(rows.map((row) => rowClaims(v, row, shared))).toEqual(expected);
  });
});

describe("review card texts", () => {
  it("words a suggestion", () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ offered_for: "atlas", confidence: 0.5, counts: { inside: 1, outside: 2 }, rationale: "r" }, "Zelto reads these words as a term of Atlas, and cannot decide alone"],
      [{ offered_for: "atlas", confidence: 1.2, counts: { inside: 1, outside: 2 }, rationale: "r" }, "a mail used these words for Atlas, and did not show they name it \u00b7 r"],
      [{ offered_for: "atlas", confidence: 0.5, counts: { inside: 1 } }, "a mail used these words for Atlas, and did not show they name it"],
      [{ evidence: "read", kind: "term" }, "a term, from the mail"],
      [{ evidence: "read" }, "a mail named it"],
      [{ evidence: "term-spread", kind: "code name" }, "a code name, one word through several threads"],
      [{ evidence: "term-spread" }, "one word runs through several threads"],
      [{ evidence: "Seen twice", rationale: "why" }, "Seen twice \u00b7 why"],
    ];
    for (const [fields, line] of cases) expect(suggestionWhy(fields, fields.offered_for ? "Atlas" : "")).toBe(line);
    expect(claimCountText(1)).toBe("1 claim");
    expect(claimCountText(4)).toBe("4 claims");
    expect(questionCountText(1)).toBe("1 question");
    expect(dismissQuestion("ATL", "")).toBe("Dismiss ATL? Zelto stops asking about it, however a later mail spells it.");
  });
});
