import { describe, expect, it } from "vitest";
import {
  backfillRunRows,
  bulletEmails,
  bulletHref,
  citationNumbers,
  claimKindCounts,
  claimLinks,
  claimRows,
  claimsByMail,
  filterClaims,
  groundedFactCount,
  hundredths,
  leadParagraph,
  matchSpans,
  offerWords,
  openIdentityPairs,
  openProjectSuggestions,
  pairCountText,
  pairQuestion,
  projectAliases,
  proseBlocks,
  reviewItems,
  ruleWords,
  uncoveredClaimRefs,
  uncoveredFacts,
} from "../../src/lib/knowledge";
import * as served from "../support/served";

describe("project link words", () => {
  const cases: [string, Record<string, unknown>, string][] = [
    ["name-match", { matched: "Atlas", field: "cited_quote", kind: "term", confidence: 0.666 }, "name match on \u201cAtlas\u201d, its own term, in the cited quote (0.67)"],
    ["name-match", { matched: "Atlas", field: "subject_line", confidence: 1 }, "name match on \u201cAtlas\u201d in the mail\u2019s subject line"],
    ["name-match", { matched: "Atlas", field: "body", confidence: 0.5 }, "name match on \u201cAtlas\u201d in body (0.5)"],
    ["name-match", {}, "name match"],
    ["read/backfill", {}, "from the mail"],
    ["thread", {}, "inherited from the thread"],
    ["pair", {}, "with its paired claim"],
    ["authored", {}, "added by you"],
    ["judge-term/2", {}, "judged with the project card"],
    ["term", { term: "atlas" }, "shares the term \u201catlas\u201d with a direct claim"],
    ["term", {}, "shares a term with a direct claim"],
    ["manual/x", {}, "manual/x"],
  ];
  for (const [rule, basis, words] of cases) {
    it(`${rule} ${JSON.stringify(basis)}`, () => {
      expect(ruleWords(rule, basis)).toBe(words);
    });
  }

  it("hundredths drop trailing zeros", () => {
    expect([0.8, 0.666, 0.5, 1, 0.1 + 0.2, -0.001].map(hundredths)).toEqual(["0.8", "0.67", "0.5", "1", "0.3", "0"]);
  });

  it("a linked row keeps no rationale that names a ledger key, and says which claim it came through", () => {
    const v = served.view({
      identities: [served.identity({ slug: "jane", label: "Jane" })],
      claims: [
        served.claim({ id: "a", subject_slug: "jane", predicate_kind: "works-on", value: "Atlas", project: { slug: "atlas", label: "Atlas", evidence: { kind: "read", cited_ref: "", cited_quote: "q1", rationale: "see d2:claim:abc" }, rule: "read", basis: {} } }),
        served.claim({ id: "b", subject_slug: "jane", predicate_kind: "due", value: "Friday", project: { slug: "atlas", label: "Atlas", evidence: { kind: "thread", cited_ref: "", cited_quote: "", rationale: "same thread" }, rule: "thread", basis: { via_claim: "a" } } }),
        served.claim({ id: "c", subject_slug: "jane", value: "x" }),
      ],
    });
    expect(claimLinks(v).map(({ id, rule, ruleWords: words, linkQuote, linkRationale, viaClaim }) => ({ id, rule, words, linkQuote, linkRationale, viaClaim }))).toEqual([
      { id: "a", rule: "read", words: "from the mail", linkQuote: "q1", linkRationale: "", viaClaim: "" },
      { id: "b", rule: "thread", words: "inherited from the thread", linkQuote: "", linkRationale: "same thread", viaClaim: "Jane works on Atlas" },
    ]);
  });

  it("aliases read their kind and source", () => {
    const v = served.view({
      projects: [
        served.project({
          slug: "atlas",
          aliases: [
            { text: "ATL", kind: "term", source: "judge", confidence: 0.8 },
            { text: "Atlas One", kind: "name", source: "owner", confidence: 1 },
            { text: "A1", kind: "code", source: "import", confidence: null },
          ],
        }),
      ],
    });
    expect(projectAliases(v, "atlas").map((alias) => [alias.words, alias.confidenceWords])).toEqual([
      ["its own term, the engine found", "0.8"],
      ["another name, you added", ""],
      ["code, import", ""],
    ]);
  });
});

describe("bullet links", () => {
  const cases: [string, string | null][] = [
    ["Phone: 123 4567", "tel:1234567"],
    ["123 4567", null],
    ["+49 30 1234 5678", "tel:+493012345678"],
    ["(030) 123-4567", "tel:0301234567"],
    ["Mobile: 1234", null],
    ["Website: example.com/team", "https://example.com/team"],
    ["Website: see below", null],
    ["Write to jane@acme.test or see https://acme.test", "mailto:jane@acme.test"],
    ["Docs at HTTPS://acme.test/docs, then more", "HTTPS://acme.test/docs"],
    ["www.acme.test/about; ok", "https://www.acme.test/about"],
    ["Role: Lead", null],
    ["Nothing here", null],
  ];
  for (const [text, href] of cases) {
    it(JSON.stringify(text), () => {
      expect(bulletHref(text)).toBe(href);
    });
  }
});

describe("article prose", () => {
  const article = served.subjectArticle({
    slug: "atlas",
    label: "Atlas",
    elements: [
      served.element("heading", "About", ["H"]),
      served.element("paragraph", "   "),
      served.element("paragraph", "Atlas ships.", ["B"], [{ text: "Atlas", claim_refs: ["B"] }, { text: "ships.", claim_refs: ["A", "B"] }]),
      served.element("bullet", "Mail jane@acme.test", ["A"]),
      served.element("bullet", "Phone: 030 1234"),
      served.element("paragraph", "Done.", []),
      served.element("bullet", "Again jane@acme.test"),
    ],
    uncovered: ["C", "B"],
  });

  it("numbers citations by first citation, then the uncovered refs", () => {
    expect([...citationNumbers(article).entries()]).toEqual([["B", 1], ["A", 2], ["C", 3]]);
    expect([...citationNumbers(article, ["Z"]).entries()]).toEqual([["B", 1], ["A", 2], ["Z", 3]]);
  });

  it("groups bullets into lists that keep their element indexes", () => {
    expect(proseBlocks(article.elements as unknown[]).map((block) => (block.kind === "list" ? `list@${block.index}:${block.items.map((item) => `${item.index}=${item.href}`).join("|")}` : `${block.kind}@${block.index}`))).toEqual([
      "heading@0",
      "paragraph@1",
      "paragraph@2",
      "list@3:3=mailto:jane@acme.test|4=tel:0301234",
      "paragraph@5",
      "list@6:6=mailto:jane@acme.test",
    ]);
  });

  it("lead paragraph and mail addresses of bullets", () => {
    expect(leadParagraph(article)).toBe("Atlas ships.");
    expect(bulletEmails(article)).toEqual(["jane@acme.test"]);
    expect(leadParagraph(served.subjectArticle({ slug: "x" }))).toBeNull();
  });

  it("marks phrases outside words, longest first, without overlaps", () => {
    expect(matchSpans("Atlas and atlas-two, not Fatlas; ATLAS TWO", [{ text: " atlas " }, { text: "Atlas two" }, { text: "" }])).toEqual([
      { start: 0, end: 5, phrase: "atlas" },
      { start: 10, end: 15, phrase: "atlas" },
      { start: 33, end: 42, phrase: "Atlas two" },
    ]);
    expect(matchSpans("Жété l'été", [{ text: "été" }])).toEqual([{ start: 7, end: 10, phrase: "été" }]);
  });

  it("uncovered refs and their facts come from the article, the record and the claims", () => {
    const v = served.view({
      identities: [served.identity({ slug: "jane", label: "Jane Roe" })],
      records: [
        served.record({ slug: "atlas", claims: [served.recordFact({ claim_ref: "D", predicate_kind: "works-on", value: "", object_slug: "jane" }), served.recordFact({ claim_ref: "A" })] }),
        served.record({ slug: "other", claims: [served.recordFact({ claim_ref: "D", predicate_kind: "attribute", attribute_name: "budget", value: { amount: 3 } })] }),
      ],
      claims: [served.claim({ id: "E", subject_slug: "atlas", subject_label: "Atlas", predicate_kind: "due", value: "Friday" }), served.claim({ id: "B", subject_slug: "atlas" })],
    });
    expect(uncoveredClaimRefs(v, article)).toEqual(["C", "D", "E"]);
    expect(uncoveredFacts(v, article)).toEqual([
      { key: "D", label: "Budget", value: '{"amount":3}' },
      { key: "E", label: "Fact", value: "Atlas delivers Friday" },
    ]);
    expect(uncoveredFacts(v, null)).toEqual([]);
  });

  it("grounded facts carry a quote and a span of two numbers", () => {
    expect(groundedFactCount(served.article({ slug: "a", facts: [{ quote: "q", span: [1, 4] }, { quote: "", span: [1, 2] }, { quote: "q", span: [1] }, { quote: "q", span: [1, "2"] }] }))).toBe(1);
  });
});

describe("claim rows", () => {
  const v = served.view({
    identities: [served.identity({ slug: "jane", label: "Jane Roe" })],
    prospects: [served.prospect({ id: "p", artifacts: [served.mail("m1", " Kickoff ")] })],
    claims: [
      served.claim({ id: "1", subject_slug: "jane", predicate_kind: "due", value: "Friday", cited_ref: "m9", cited_quote: "by Friday" }),
      served.claim({ id: "2", subject_slug: "jane", predicate_kind: "member-of", object_slug: "acme", cited_ref: "m1", confidence: 0.9 }),
      served.claim({ id: "3", subject_slug: "jane", predicate_kind: "works-on", value: "Atlas", cited_ref: "m1" }),
      served.claim({ id: "4", subject_slug: "jane", predicate_kind: "likes", value: "tea", cited_ref: "m9" }),
    ],
    verdicts: [served.verdict({ id: "v", claim_ref: "3", project_slug: "atlas", rule: "judge-term", rationale: "generic" }), served.verdict({ id: "w", claim_ref: "3", verdict: "kept" })],
  });
  const rows = claimRows(v);

  it("groups by mail, known mails first, and counts known kinds", () => {
    expect(claimsByMail(rows).map((group) => [group.ref, group.title, group.fromMail, group.claims.map((row) => row.id)])).toEqual([
      ["m1", "Kickoff", true, ["2", "3"]],
      ["m9", "", false, ["1", "4"]],
    ]);
    expect(claimKindCounts(rows)).toEqual({ attribute: 0, "commits-to": 0, due: 1, "member-of": 1, represents: 0, "works-on": 1 });
    expect(rows.map((row) => row.declined.map((d) => `${d.projectSlug}:${d.projectLabel}`))).toEqual([[], [], ["atlas:Atlas"], []]);
    expect(rows.map((row) => row.confidence)).toEqual([null, 0.9, null, null]);
  });

  it("filters by kind and by words in the row", () => {
    expect(filterClaims(rows, { q: " FRIDAY ", kind: "all" }).map((row) => row.id)).toEqual(["1"]);
    expect(filterClaims(rows, { q: "kickoff", kind: "works-on" }).map((row) => row.id)).toEqual(["3"]);
    expect(filterClaims(rows, { q: "", kind: "due" }).map((row) => row.id)).toEqual(["1"]);
  });
});

describe("review", () => {
  const v = served.view({
    identities: [served.identity({ slug: "acme", entity_kind: "org" })],
    identitySuggestions: [
      served.identitySuggestion({ key: "k1", slugs: ["acme", "acme-inc"], labels: ["Acme"], status: "open" }),
      served.identitySuggestion({ key: "k2", slugs: ["a", "b"], labels: ["A", "B"], status: "dismissed" }),
      served.identitySuggestion({ key: "k3", slugs: ["c", "d"], labels: ["C", "D"], status: undefined }),
      served.identitySuggestion({ key: "", slugs: ["e", "f"] }),
      served.identitySuggestion({ key: "k5", slugs: ["g", ""] }),
      // The engine writes an empty status while a suggestion waits.
      served.identitySuggestion({ key: "k6", slugs: ["h", "i"], labels: ["H"], status: "" }),
    ],
    projectSuggestions: [
      served.projectSuggestion({ key: "s1", claim_count: 2 }),
      served.projectSuggestion({ key: "s2", claim_count: 5 }),
      served.projectSuggestion({ key: "s3", claim_count: 2 }),
      served.projectSuggestion({ key: "s4", claim_count: 9, status: "dismissed" }),
    ],
    conflicts: [{ conflict_ref: "x" }],
  });

  it("open pairs, their questions, and proposals by claim count", () => {
    const pairs = openIdentityPairs(v);
    expect(pairs.map((pair) => pairQuestion(pair, v))).toEqual(["Acme and acme-inc \u2014 same organization?", "C and D \u2014 same person?", "H and i \u2014 same person?"]);
    expect(openProjectSuggestions(v).map((s) => s.key)).toEqual(["s2", "s1", "s3"]);
    expect([pairCountText(1), pairCountText(3)]).toEqual(["1 pair to confirm", "3 pairs to confirm"]);
  });

  it("conflicts count only once the owner has written an article", () => {
    expect(reviewItems(v).total).toBe(6);
    expect(reviewItems({ ...v, articles: [served.article({ slug: "a", title: "A" })] }).total).toBe(7);
  });

  it("offer words need an offer, a confidence from 0 to 1 and both counts", () => {
    const base = { offered_for: "atlas", confidence: 0.72, counts: { inside: 1, outside: 4 } };
    expect(offerWords(base)).toEqual({ confidence: "0.72", counts: "in 1 thread of the program, 4 elsewhere" });
    expect(offerWords({ ...base, counts: { inside: 3, outside: 0 } })?.counts).toBe("in 3 threads of the program, 0 elsewhere");
    expect([offerWords({ ...base, confidence: 1.2 }), offerWords({ ...base, counts: { inside: 1 } }), offerWords({ ...base, offered_for: "" })]).toEqual([null, null, null]);
  });

  it("backfill runs newest first with their project's title", () => {
    const runs = served.view({ projects: [served.project({ slug: "atlas", label: "Atlas" })], backfillRuns: [{ id: "r1", project_slug: "atlas" }, { id: "r2", project_slug: "gone" }] });
    expect(backfillRunRows(runs).map((run) => [run.id, run.projectLabel])).toEqual([["r2", "Gone"], ["r1", "Atlas"]]);
  });
});
