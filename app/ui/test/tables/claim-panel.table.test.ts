import { describe, expect, it } from "vitest";
import { claimPanelRecord, claimTerms, isFromLine, linkMailTitle, missingQuoteNote, quotedHeader, quoteRange, sourceKindOf, splitMail } from "../../src/lib/claim-panel";
import * as served from "../support/served";

const marked = (text: string, range: { start: number; end: number } | null) => (range === null ? null : text.slice(range.start, range.end));

describe("splitting a mail", () => {
  it("reads headers up to an empty line, then the body", () => {
    const raw = "\n\nFrom: Ann <ann@x.org>\nSubject:Atlas\nX-Tag: a: b\n\nHello\nthe Atlas rollout is due.\n";
    const split = splitMail(raw, "atlas ROLLOUT\nis");
    expect(split.headers).toEqual([
      { name: "From", value: "Ann <ann@x.org>" },
      { name: "Subject", value: "Atlas" },
      { name: "X-Tag", value: "a: b" },
    ]);
    expect(split.body).toBe("Hello\nthe Atlas rollout is due.\n");
    expect(marked(split.body, split.range)).toBe("Atlas rollout is");
  });

  it("keeps header-like lines without an empty line after them as body", () => {
    const raw = "From: Ann\nSubject: Atlas\nHello there";
    expect(splitMail(raw, "")).toEqual({ headers: [], body: raw, range: null });
    expect(splitMail("From: Ann", "").headers).toEqual([]);
  });

  it("takes a CRLF mail's empty line as the end of the headers", () => {
    const split = splitMail("From: Ann\r\nSubject: A\r\n\r\nBody", "Body");
    expect(split.headers.map((header) => header.value)).toEqual(["Ann", "A"]);
    expect(split.body).toBe("Body");
  });

  const ranges: [string, string, string, string | null][] = [
    ["exact first occurrence", "a b a b", " a b ", "a b"],
    ["case and line breaks", "Due on\nFRIDAY (see notes)", "due on friday", "Due on\nFRIDAY"],
    ["words taken literally", "cost is $5 (net)", "$5  (net)", "$5 (net)"],
    ["a blank quote", "anything", "  ", null],
    ["no match", "anything", "nothing here", null],
  ];
  for (const [_name, text, quote, want] of ranges) it(`range: %s: ${JSON.stringify([_name, text, quote, want])}`, () => expect(marked(text, quoteRange(text, quote))).toBe(want));

  it("finds the header that holds the quote", () => {
    const headers = [
      { name: "From", value: "Ann <ann@x.org>" },
      { name: "To", value: "Bo <bo@x.org>" },
    ];
    expect(quotedHeader(headers, " Bo <bo@x.org> ")).toBe(1);
    expect(quotedHeader(headers, "")).toBe(-1);
  });

  it("notes where cited words sit when the mail lacks them", () => {
    expect(missingQuoteNote("another mail in this thread")).toBe("The cited words sit in another mail in this thread.");
    expect(missingQuoteNote("Kickoff")).toBe("The cited words sit in \u201cKickoff\u201d, another message in this thread.");
    expect(missingQuoteNote("")).toBe("The cited words were read from a different copy of this mail.");
  });
});

describe("the claim panel record", () => {
  const kinds: [string, string][] = [
    ["d2:note:n1", "note"],
    ["d2:meeting:m1", "meeting"],
    ["d2:artifact:a", "other"],
    ["", "other"],
  ];
  for (const [ref, kind] of kinds) it(`%s is a %s: ${JSON.stringify([ref, kind])}`, () => expect(sourceKindOf(ref)).toBe(kind));

  const froms: [string, boolean][] = [
    ["Ann Lee <ann@x.org>", true],
    ["write to <ann@x.org> please", true],
    ["<ann x@x.org>", false],
    ["<@x.org>", false],
    ["ann@x.org", false],
  ];
  for (const [quote, yes] of froms) it(`%j is a From line: %s: ${JSON.stringify([quote, yes])}`, () => expect(isFromLine(quote)).toBe(yes));

  const view = served.view({
    claims: [
      served.claim({
        id: "c1",
        predicate_kind: "due",
        cited_ref: "d2:artifact:a",
        cited_quote: "Atlas is due",
        terms: [{ text: "Atlas", normalized: "atlas", weight: "strong" }, { text: "", normalized: "" }, "x"],
        project: { slug: "atlas", label: "Atlas", evidence: { cited_ref: "d2:artifact:b", cited_quote: "q", rationale: "why" }, rule: "read/backfill", basis: {} },
      }),
      served.claim({ id: "c2", predicate_kind: "attribute", cited_ref: "d2:note:n", cited_quote: "Ann <ann@x.org>" }),
      served.claim({
        id: "c3",
        cited_ref: "d2:artifact:a",
        project: { slug: "atlas", label: "Atlas", evidence: { cited_ref: "d2:artifact:a" }, rule: "thread", basis: {} },
      }),
      served.claim({ id: "c4", cited_ref: "d2:artifact:a", project: { slug: "atlas", label: "Atlas", evidence: { cited_ref: "d2:artifact:zz" }, rule: "thread", basis: {} } }),
    ],
    prospects: [served.prospect({ id: "d2:prospect:p", artifacts: [served.mail("d2:artifact:a", "Kickoff"), served.mail("d2:artifact:b", "  Follow-up  ")] })],
  });

  it("builds the program row with the link mail's title", () => {
    const record = claimPanelRecord(view, "c1")!;
    expect(record.onProgram).toEqual({
      slug: "atlas",
      label: "Atlas",
      rule: "read/backfill",
      ruleWords: "from the mail",
      linkQuote: "q",
      linkRationale: "why",
      viaClaim: "",
      linkMailRef: "d2:artifact:b",
      linkMailTitle: "Follow-up",
    });
    expect([record.sourceKind, record.fromLine, record.onCommitments]).toEqual(["other", false, true]);
    expect(linkMailTitle(record)).toBe("Follow-up");
    expect(claimTerms(record.claim.terms)).toEqual([{ text: "Atlas", normalized: "atlas", weight: "strong" }]);
  });

  it("reads a note's From-line quote without a program", () => {
    const record = claimPanelRecord(view, "c2")!;
    expect([record.onProgram, record.sourceKind, record.fromLine, record.onCommitments]).toEqual([null, "note", true, false]);
    expect(linkMailTitle(record)).toBe("");
  });

  it("names no other mail for the claim's own mail, and a stand-in for an unknown one", () => {
    expect(linkMailTitle(claimPanelRecord(view, "c3"))).toBe("");
    expect(linkMailTitle(claimPanelRecord(view, "c4"))).toBe("another mail in this thread");
  });

  it("has no record for an unknown id or no view", () => {
    expect(claimPanelRecord(view, "nope")).toBeNull();
    expect(claimPanelRecord(null, "c1")).toBeNull();
  });
});
