import { describe, expect, it } from "vitest";
import {
  askedText,
  askTypesOf,
  commitmentRows,
  correspondenceLabel,
  dueText,
  isDueToday,
  isShownAsk,
  isSwitchedOffAsk,
  KL_ASK_TYPES_DEFAULT,
  madeText,
  ownerReason,
  ownerSlugs,
  proposalSentence,
  stateLabel,
  stateTone,
  validDateOnly,
} from "../../src/lib/commitments";
import * as served from "../support/served";

// Noon of 3 March 2025, local time: the same calendar day in every zone the suite runs in.
const NOW = new Date(2025, 2, 3, 12).getTime();
const OWNERS = new Set(["rina"]);
const rina = served.party("rina", "Rina");
const bo = served.party("bo", "Bo");

function rowOf(fields: Record<string, unknown>, now = NOW) {
  const [row] = commitmentRows(served.view({ commitments: [served.commitment({ id: "c", ...(fields as object) })] }), OWNERS, now);
  return row!;
}

describe("due and late", () => {
  const cases: [string, Record<string, unknown>, { overdue: boolean; dueToday: boolean; due: string; tone: string; label: string }][] = [
    ["an open row due today", { due_date: "2025-03-03" }, { overdue: false, dueToday: true, due: "Mar 3", tone: "open", label: "Open" }],
    ["an open row a day late", { due_date: "2025-03-02" }, { overdue: true, dueToday: false, due: "Mar 2 \u00b7 1 day late", tone: "late", label: "Open \u00b7 late" }],
    ["an open row a month late", { due_date: "2025-01-31" }, { overdue: true, dueToday: false, due: "Jan 31 \u00b7 31 days late", tone: "late", label: "Open \u00b7 late" }],
    ["a done row past its date", { due_date: "2025-02-01", state: "done" }, { overdue: false, dueToday: false, due: "Feb 1", tone: "done", label: "Done" }],
    ["an impossible month shows the phrase", { due_date: "2025-13-01", raw_temporal: " by Friday " }, { overdue: false, dueToday: false, due: "by Friday", tone: "open", label: "Open" }],
    ["no date at all", { due_date: "2025-13-01" }, { overdue: false, dueToday: false, due: "no date", tone: "open", label: "Open" }],
    ["a declined row", { state: "declined", due_date: "2025-03-10" }, { overdue: false, dueToday: false, due: "Mar 10", tone: "declined", label: "Declined" }],
  ];
  for (const [name, fields, expected] of cases) {
    it(name, () => {
      const row = rowOf(fields);
      expect({ overdue: row.overdue, dueToday: isDueToday(row, NOW), due: dueText(row, NOW), tone: stateTone(row), label: stateLabel(row) }).toEqual(expected);
    });
  }

  it("rows sort late first, then dated, then the rest, keeping served order for equal keys", () => {
    const v = served.view({
      commitments: [
        served.commitment({ id: "none-1" }),
        served.commitment({ id: "later", due_date: "2025-04-01" }),
        served.commitment({ id: "late-2", due_date: "2025-02-20" }),
        served.commitment({ id: "none-2" }),
        served.commitment({ id: "sooner", due_date: "2025-03-05" }),
        served.commitment({ id: "late-1", due_date: "2025-01-02" }),
        served.commitment({ id: "done-old", due_date: "2025-01-01", state: "done" }),
      ],
    });
    expect(commitmentRows(v, OWNERS, NOW).map((row) => row.id)).toEqual(["late-1", "late-2", "done-old", "sooner", "later", "none-1", "none-2"]);
  });

  it("dates only", () => {
    const table: [string, boolean][] = [
      ["2024-02-29", true],
      ["2023-02-29", false],
      ["2025-02-30", false],
      ["0000-01-01", false],
      ["0001-01-01", true],
      ["2025-1-01", false],
      ["2025-01-01T00:00", false],
    ];
    expect(table.map(([text]) => validDateOnly(text))).toEqual(table.map(([, answer]) => answer));
  });

  it("made and asked dates", () => {
    expect(madeText({ made_at: "2025-03-03T09:00:00Z" })).toBe("Made Mar 3, 2025");
    expect(madeText({ made_at: "2025-03-03Tgarbage" })).toBe("Date made unknown");
    expect(madeText({ made_at: "2025-02-30" })).toBe("Date made unknown");
    expect(madeText({})).toBe("Date made unknown");
    expect(askedText({ made_at: "2025-01-09" }, NOW)).toBe("asked Jan 9");
    expect(askedText({ made_at: "2024-12-30T10:00:00Z" }, NOW)).toBe("asked Dec 30, 2024");
    expect(askedText({ made_at: "" }, NOW)).toBe("");
  });

  it("the owner's reason shows only when the owner set the state", () => {
    expect([ownerReason({ set_by: "owner", reason: " not mine " }), ownerReason({ set_by: "claim", reason: "x" })]).toEqual(["not mine", ""]);
    expect([correspondenceLabel("spam"), correspondenceLabel("other")]).toEqual(["Spam or phishing", "Type unknown"]);
  });
});

describe("the owner", () => {
  it("without a user identity, the owner's address finds the identity whatever its case and blanks", () => {
    const v = served.view({
      identities: [served.identity({ slug: "rina", handles: ["rina@example.com"] }), served.identity({ slug: "other", handles: ["x@example.com"] })],
    });
    expect([...ownerSlugs(v, " Rina@Example.COM ")]).toEqual(["rina"]);
    expect([...ownerSlugs(v, "  ")]).toEqual([]);
    const marked = served.view({ identities: [served.identity({ slug: "me", user: true }), served.identity({ slug: "rina", handles: ["rina@example.com"] })] });
    expect([...ownerSlugs(marked, "rina@example.com")]).toEqual(["me"]);
  });

  it("directions: the served one stands; else who delivers and who is owed", () => {
    const table: [Record<string, unknown>, string][] = [
      [{ direction: "other", committer: rina }, "other"],
      [{ direction: undefined, committer: rina, to: bo }, "mine"],
      [{ direction: undefined, committer: bo, to: rina }, "theirs"],
      [{ direction: undefined, committer: bo, to: served.party(undefined, "Someone") }, "other"],
    ];
    expect(table.map(([fields]) => rowOf(fields).direction)).toEqual(table.map(([, direction]) => direction));
  });

  it("the asker is the requester, else `to` for a row without an engine direction", () => {
    expect(rowOf({ requester: bo, direction: "mine", committer: rina }).asker).toEqual({ slug: "bo", label: "Bo", isOwner: false });
    expect(rowOf({ direction: undefined, committer: bo, to: rina }).asker).toEqual({ slug: "rina", label: "Rina", isOwner: true });
    expect(rowOf({ direction: "theirs", committer: bo, to: served.party("ann", "Ann"), requester: served.party("ann", "Ann") }).asker).toEqual({ slug: "ann", label: "Ann", isOwner: true });
    expect(rowOf({ direction: "mine" }).asker).toBeUndefined();
    expect(rowOf({ title: "", what: "Send the deck" }).title).toBe("Send the deck");
    expect(rowOf({ title: "Ship", what: "Old" }).title).toBe("Ship");
  });
});

describe("asks and proposals", () => {
  const ask = { state: "proposed", direction: "mine", committer: rina, requester: bo };

  it("a spam ask is off under the default types and shows once spam is on; an ask without a type always shows", () => {
    const spam = rowOf({ ...ask, correspondence: "spam" });
    const untyped = rowOf(ask);
    const defaults = askTypesOf(served.view({ askTypes: undefined }));
    expect(defaults).toEqual([...KL_ASK_TYPES_DEFAULT]);
    expect(askTypesOf({ askTypes: "spam" } as never)).toEqual([...KL_ASK_TYPES_DEFAULT]);
    expect([isShownAsk(spam, defaults), isSwitchedOffAsk(spam, defaults), isShownAsk(untyped, defaults)]).toEqual([false, true, true]);
    const withSpam = askTypesOf(served.view({ askTypes: [...KL_ASK_TYPES_DEFAULT, "spam"] }));
    expect([isShownAsk(spam, withSpam), isSwitchedOffAsk(spam, withSpam)]).toEqual([true, false]);
  });

  const cases: [string, Record<string, unknown>, string, string, unknown][] = [
    ["a conditional proposal to the owner", { state: "proposed", proposal_kind: "conditional", direction: "theirs", committer: bo, to: rina }, "waiting", "Conditional", null],
    ["an offer to the owner", { state: "proposed", proposal_kind: "offer", direction: "theirs", committer: bo, to: rina }, "waiting", "Offer", { subject: { label: "Bo", slug: "bo", you: false }, verb: "offers", object: { label: "Rina", slug: "rina", you: true } }],
    ["an ask of the owner", { ...ask }, "waiting", "Waits for your answer", { subject: { label: "Bo", slug: "bo", you: false }, verb: "asks", object: { label: "Rina", slug: "rina", you: true } }],
    ["the owner's ask of someone", { state: "proposed", direction: "theirs", committer: bo, to: rina, requester: rina }, "open", "Waits for Bo", { subject: { label: "Rina", slug: "rina", you: true }, verb: "ask", object: { label: "Bo", slug: "bo", you: false } }],
    ["an ask without an asker", { state: "proposed", direction: "other", committer: bo, to: served.party(undefined, "Kim") }, "open", "Waits for Bo", null],
  ];
  for (const [name, fields, tone, label, sentence] of cases) {
    it(name, () => {
      const row = rowOf(fields);
      expect([stateTone(row), stateLabel(row), proposalSentence(row)]).toEqual([tone, label, sentence]);
    });
  }
});
