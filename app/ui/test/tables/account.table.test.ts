import { describe, expect, it } from "vitest";
import { aiChecking, aiInUseSentence, aiMode, aiPlace } from "../../src/lib/ai-panel";
import { askTypesAfter, askTypeRows, deleteConfirmed, mastheadSubline, profileSavedText, projectPanelRows, selectedTab, shownTabs, statusItems, tabQuery } from "../../src/lib/account-panels";
import { claimsQuery, claimsQueryWith, ledgerFacts, ledgerRows, setAsideGroups, subjectText } from "../../src/lib/diagnostics";
import type { ServedView } from "../../src/kl/types";

const view = (fields: Record<string, unknown>) => fields as unknown as ServedView;

describe("the account page's tabs", () => {
  const cases: [boolean, unknown, string][] = [
    [false, "sources", "sources"],
    [true, "sources", "profile"],
    [true, "account", "profile"],
    [true, "diagnostics", "diagnostics"],
    [false, undefined, "profile"],
    [false, ["preferences", "x"], "preferences"],
    [false, "bogus", "profile"],
  ];
  for (const [simulated, tab, shown] of cases) it(`${simulated ? "simulated" : "signed in"} ${JSON.stringify(tab)} → ${shown}`, () => expect(selectedTab(tab, shownTabs(simulated))).toBe(shown));

  it("lists the tabs of each context and keeps the other keys on a change", () => {
    expect(shownTabs(true).map((tab) => tab.label)).toEqual(["Profile", "Preferences", "Diagnostics"]);
    expect(shownTabs(false).map((tab) => tab.key)).toEqual(["profile", "sources", "preferences", "account", "diagnostics"]);
    expect(tabQuery({ tab: "sources", q: "x" }, "profile")).toEqual({ q: "x" });
    expect(tabQuery({ q: "x" }, "account")).toEqual({ q: "x", tab: "account" });
  });
});

describe("masthead and deletion", () => {
  const sublines: [unknown, unknown, string][] = [
    [" Lead ", "Acme", "Lead · Acme"],
    ["Acme", "Acme", "Acme"],
    ["", " Acme ", "Acme"],
    ["Lead", null, "Lead"],
    ["", "", ""],
  ];
  for (const [role, org, line] of sublines) it(`subline ${JSON.stringify([role, org])}`, () => expect(mastheadSubline(role, org)).toBe(line));

  const typed: [string, string, boolean][] = [
    [" ADA@example.com ", "ada@example.com", true],
    ["ada@example.com", " Ada@Example.com", true],
    ["ada@example.org", "ada@example.com", false],
    ["", "", false],
    ["  ", "  ", false],
  ];
  for (const [input, email, ok] of typed) it(`delete ${JSON.stringify(input)} for ${JSON.stringify(email)}`, () => expect(deleteConfirmed(input, email)).toBe(ok));
});

describe("the status strip", () => {
  const base = { klFailure: null, klStarting: false, health: { mode: "live" }, freshness: "", inShell: true, source: { watch: { id: "w" } }, pushConnected: true };
  const cases: [Record<string, unknown>, string[]][] = [
    [{}, ["is-live Runtime live", "is-live Push connected"]],
    [{ klFailure: "no ledger", health: null }, ["is-unavailable Runtime unavailable", "is-live Push connected"]],
    [{ klStarting: true }, ["is-starting Runtime starting", "is-live Push connected"]],
    [{ health: null, source: { watch: null } }, ["is-unknown Runtime unknown", "is-starting Push arming"]],
    [{ pushConnected: false, freshness: "Last sync just now · 3 new" }, ["is-live Runtime live", " Last sync just now · 3 new", "is-off Push reconnecting"]],
    [{ inShell: false }, ["is-live Runtime live"]],
    [{ source: null }, ["is-live Runtime live"]],
    [{ pushConnected: null }, ["is-live Runtime live"]],
  ];
  for (const [change, items] of cases) it(JSON.stringify(change), () => {
    expect(statusItems({ ...base, ...change } as Parameters<typeof statusItems>[0]).map((item) => `${item.state} ${item.text}`)).toEqual(items);
  });

  it("titles the runtime with the failure or the start", () => {
    expect(statusItems({ ...base, klFailure: "The ledger did not open." })[0]?.title).toBe("The ledger did not open.");
    expect(statusItems({ ...base, klStarting: true })[0]?.title).toBe("The knowledge layer is starting…");
  });
});

describe("ask types", () => {
  const cases: [unknown, string, boolean, string[]][] = [
    [undefined, "spam", true, ["my-organization", "known", "outside-organization", "personal", "institution", "automated", "group", "spam"]],
    [["spam", "known"], "my-organization", true, ["my-organization", "known", "spam"]],
    [["known", "personal"], "known", false, ["personal"]],
    [[], "recruiting", true, ["recruiting"]],
  ];
  for (const [served, type, on, sent] of cases) it(`${JSON.stringify(served)} ${type} ${on}`, () => expect(askTypesAfter(view(served === undefined ? {} : { askTypes: served }), type, on)).toEqual(sent));

  it("lists ten rows in the fixed order with the default seven on", () => {
    const rows = askTypeRows(view({}));
    expect(rows.map((row) => row.on)).toEqual([true, true, true, true, true, true, true, false, false, false]);
    expect(rows[9]).toEqual({ type: "spam", label: "Spam or phishing", description: "A message that deceives, or that nobody asked for and no business sent", on: false });
  });
});

describe("the projects panel's rows", () => {
  const served = view({
    projects: [
      { slug: "atlas", label: "Atlas", description: "Launch", status: "tracked", claim_count: 1, linked_count: 0 },
      { slug: "beacon", label: "Beacon", status: "tracked", claim_count: 2, linked_count: 3 },
      { slug: "old", label: "Old", status: "untracked" },
    ],
  });
  it("applies renames and untracks, then adds what is not served yet", () => {
    const rows = projectPanelRows(served, {
      renamed: new Map([["atlas", { label: "Atlas 2", description: "" }]]),
      untracked: new Set(["beacon"]),
      added: [{ slug: "atlas", label: "dup" }, { slug: "q3-pricing", label: "Q3 pricing", description: "", claim_count: 0, linked_count: 0 }],
    });
    expect(rows).toEqual([
      { slug: "atlas", label: "Atlas 2", description: "", count: "1 claim" },
      { slug: "q3-pricing", label: "Q3 pricing", description: "", count: "0 claims" },
    ]);
    expect(projectPanelRows(served, { renamed: new Map(), untracked: new Set(), added: [] }).map((row) => row.count)).toEqual(["1 claim", "5 claims"]);
  });

  it("words the profile save by the reconciliation", () => {
    expect(["deferred", "no-handle", "sent", "unchanged"].map(profileSavedText)).toEqual(["Saved; the engine learns it when it starts", "Saved; sign in to teach the engine", "Saved", "Saved"]);
  });
});

describe("the AI panel", () => {
  const modes: [boolean, boolean, boolean | null, string, boolean][] = [
    [true, true, true, "own", false],
    [true, true, false, "account", false],
    [true, true, null, "account", true],
    [true, false, null, "account", false],
    [false, true, true, "account", false],
  ];
  for (const [configured, own, stored, mode, checking] of modes) it(`${configured} ${own} ${stored}`, () => {
    expect(aiMode(configured, own, stored)).toBe(mode);
    expect(aiChecking(configured, own, stored)).toBe(checking);
  });

  it("names the place and the key hint", () => {
    expect([aiPlace("anthropic", "", ""), aiPlace("bedrock", "", ""), aiPlace("bedrock", "eu-west-1", ""), aiPlace("openai_compatible", "", "gpu.lan:8000")]).toEqual([
      "Anthropic",
      "AWS Bedrock in your region",
      "AWS Bedrock in eu-west-1",
      "your server at gpu.lan:8000",
    ]);
    expect(aiInUseSentence("Claude Haiku 4.5", "Anthropic", false)).toBe("Zelto reads your mail with Claude Haiku 4.5 on Anthropic. Enter a new key below to replace it.");
    expect(aiInUseSentence("Qwen3.8-27B", "your server at 127.0.0.1:8000", true)).toBe("Zelto reads your mail with Qwen3.8-27B on your server at 127.0.0.1:8000.");
  });
});

describe("the ledger card", () => {
  it("counts types and orders rows by count, then name", () => {
    const stats = { records: 12345, byType: { "entity-claim": 40, artifact: 80, identity: 40, note: 3 }, identities: 9 };
    expect(ledgerFacts(stats)).toEqual({ records: 12345, recordTypes: 4, identities: 9, claims: 40 });
    expect(ledgerRows(stats)).toEqual([
      { type: "artifact", count: 80, percent: 100 },
      { type: "entity-claim", count: 40, percent: 50 },
      { type: "identity", count: 40, percent: 50 },
      { type: "note", count: 3, percent: 4 },
    ]);
  });

  it("reads statistics without byType as 0 types and no rows, and none as not read", () => {
    expect(ledgerFacts({ records: 2, identities: 1 })).toEqual({ records: 2, recordTypes: 0, identities: 1, claims: 0 });
    expect(ledgerRows({ records: 2 })).toEqual([]);
    expect(ledgerFacts(null)).toBeNull();
  });
});

describe("set-aside notices", () => {
  const served = view({
    identities: [
      { slug: "ann-lee", label: "Ann Lee" },
      { slug: "a-lee", label: "A. Lee" },
    ],
    prospects: [{ id: "p1", artifacts: [{ id: "d2:artifact:m1", label: "Kickoff notes" }] }],
    notices: [],
  });
  const subjects: [string, string][] = [
    ["merge:ann-lee:a-lee", "Ann Lee and A. Lee"],
    ["network:owner", "Your own mailbox address"],
    ["identity:ann-lee", "ann-lee"],
    ["claim:d2:artifact:m1", "Kickoff notes"],
    ["claim:d2:artifact:unknown", ""],
    ["row:abc:def", "abc"],
    ["batch-7f3", "7f3"],
    ["d2:person:jane-roe", "Jane Roe"],
    ["loose:part", "loose"],
    ["", ""],
  ];
  for (const [subject, text] of subjects) it(`${JSON.stringify(subject)} → ${JSON.stringify(text)}`, () => expect(subjectText(served, subject)).toBe(text));

  it("groups by reason with at most five distinct examples, by count then label", () => {
    const notices = [
      ...Array.from({ length: 7 }, (_, i) => ({ reason: "out-of-realm", subject: `row:s${i}` })),
      { reason: "no-grounded-facts", subject: "row:a" },
      { reason: "no-grounded-facts", subject: "row:a" },
      { reason: "weird-thing", subject: "" },
      { reason: "  ", subject: "row:x" },
      { reason: "malformed-output", subject: "row:b" },
    ];
    expect(setAsideGroups(view({ ...served, notices }))).toEqual([
      { reason: "out-of-realm", label: "Out of realm", count: 7, examples: ["s0", "s1", "s2", "s3", "s4"] },
      { reason: "no-grounded-facts", label: "No grounded facts", count: 2, examples: ["a"] },
      { reason: "malformed-output", label: "No usable AI answer", count: 1, examples: ["b"] },
      { reason: "weird-thing", label: "Weird Thing", count: 1, examples: [] },
    ]);
  });
});

describe("the claims pages' query", () => {
  const cases: [Record<string, unknown>, Record<string, unknown>][] = [
    [{ kind: "bogus" }, { tab: "claims", kind: "all", q: "", project: "", rule: "" }],
    [{ tab: "links", kind: "due", q: "  atlas " }, { tab: "links", kind: "due", q: "atlas", project: "", rule: "" }],
    [{ tab: "other", q: "   " }, { tab: "claims", kind: "all", q: "", project: "", rule: "" }],
  ];
  for (const [query, read] of cases) it(JSON.stringify(query), () => expect(claimsQuery(query)).toEqual(read));

  it("removes default and empty values and keeps the other keys", () => {
    expect(claimsQueryWith({ tab: "links", kind: "due", x: "1" }, { tab: "claims", kind: "all" })).toEqual({ x: "1" });
    expect(claimsQueryWith({ q: "old" }, { q: "  " })).toEqual({});
    expect(claimsQueryWith({}, { project: "atlas", rule: "read" })).toEqual({ project: "atlas", rule: "read" });
  });
});
