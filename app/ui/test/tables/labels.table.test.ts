import { describe, expect, it } from "vitest";
import { claimSentence, readsAsSentence } from "../../src/lib/claim-words";
import { involvedSubjects, subjectEvidence } from "../../src/lib/knowledge";
import { isOwnRecordFact } from "../../src/lib/own-record";
import {
  articleState,
  articleTitle,
  humanize,
  humanizeRef,
  kindsOf,
  mergeKindOf,
  ownerIdentity,
  readSubjectArticle,
  recordedBy,
  refLabel,
  trackedProjectArticles,
  trackedProjects,
  userArticles,
  viewProjects,
} from "../../src/lib/user-facing";
import * as served from "../support/served";

describe("identifiers and words", () => {
  const cases: [string, (text: string) => string, string, string][] = [
    ["humanizeRef", humanizeRef, "d2:person:jane-roe", "Jane Roe"],
    ["humanizeRef", humanizeRef, "d2:person:", "D2:person:"],
    ["humanizeRef", humanizeRef, "d2:topic:road__map  plan", "Road Map Plan"],
    ["humanizeRef", humanizeRef, "d2:x:---", "---"],
    ["humanizeRef", humanizeRef, "plain", "Plain"],
    ["humanize", humanize, "claimCount", "Claim Count"],
    ["humanize", humanize, "works-on", "Works On"],
    ["humanize", humanize, "", ""],
    ["humanize", humanize, "raw_content", "Raw Content"],
    ["humanize", humanize, "a1B2", "A1 B2"],
    ["humanize", humanize, "__", "__"],
  ];
  for (const [name, rule, input, expected] of cases) {
    it(`${name}(${JSON.stringify(input)}) reads ${JSON.stringify(expected)}`, () => {
      expect(rule(input)).toBe(expected);
    });
  }

  it("kinds keep the four known kinds, fold the rest into other, once each, in kind order", () => {
    expect(kindsOf(["person", "vendor", "person", "team"])).toEqual(["person", "other"]);
    expect(kindsOf(["topic", "authored", "project", 3])).toEqual(["project", "topic", "other"]);
    expect(kindsOf("person")).toEqual([]);
    expect(mergeKindOf(["org", "person"])).toBe("person");
    expect(mergeKindOf(["topic"])).toBeNull();
  });

  it("a sentence ends in a mark, closing quotes and brackets allowed after it", () => {
    const table: [string, boolean][] = [
      ["Signed the lease.", true],
      ["  Is it done?  ", true],
      ["He said “yes!”", true],
      ["(see the note.)]", true],
      ["March 3", false],
      ["", false],
    ];
    expect(table.map(([text]) => readsAsSentence(text))).toEqual(table.map(([, answer]) => answer));
  });
});

describe("titles", () => {
  const mailOnly = served.view({
    records: [served.record({ slug: "x", subject_kind: ["project"], sources: ["d2:note:1", "d2:artifact:m1", "d2:artifact:m2"] })],
    prospects: [served.prospect({ id: "d2:prospect:p", artifacts: [served.mail("d2:artifact:m1", "  Kickoff notes  "), served.mail("d2:artifact:m2", "Later")] })],
  });

  it("a project labelled with a ledger key falls through to the claims' subject labels, sorted by claim id", () => {
    const v = served.view({
      projects: [served.project({ slug: "x", label: "d2:project:x" })],
      records: [served.record({ slug: "x", label: "Record label", subject_kind: ["project"] })],
      claims: [
        served.claim({ id: "c-2", subject_slug: "x", subject_label: "Second by id" }),
        served.claim({ id: "c-1", subject_slug: "x", subject_label: "First by id" }),
        served.claim({ id: "c-0", subject_slug: "x", subject_label: "x" }),
      ],
    });
    // The record's own label is a later served label: it is not tried after a ledger key.
    expect(articleTitle(v, "x")).toBe("First by id");
  });

  it("then the first mail's label, then Untitled project for a project, else the humanised slug", () => {
    expect(articleTitle(mailOnly, "x")).toBe("Kickoff notes");
    const noMail = served.view({ records: [served.record({ slug: "x", subject_kind: ["project"], sources: ["d2:artifact:gone"] })] });
    expect(articleTitle(noMail, "x")).toBe("Untitled project");
    const articleOnly = served.view({ subjectArticles: [served.subjectArticle({ slug: "road-map", label: "d2:project:road-map", kinds: ["project"] })] });
    expect(articleTitle(articleOnly, "road-map")).toBe("Untitled project");
    const topic = served.view({ records: [served.record({ slug: "road-map", subject_kind: ["topic"] })] });
    expect(articleTitle(topic, "road-map")).toBe("Road Map");
  });

  it("of two claims labelling one subject, the one whose id sorts first wins in either served order", () => {
    const a = served.claim({ id: "b", subject_slug: "s", subject_label: "Bee" });
    const b = served.claim({ id: "a", subject_slug: "s", subject_label: "Ay" });
    expect([articleTitle(served.view({ claims: [a, b] }), "s"), articleTitle(served.view({ claims: [b, a] }), "s")]).toEqual(["Ay", "Ay"]);
  });

  it("the first non-empty served label wins: project, subject article, record, identity, authored title", () => {
    const v = served.view({
      subjectArticles: [served.subjectArticle({ slug: "s", label: "" })],
      records: [served.record({ slug: "s", label: "Record S" })],
      identities: [served.identity({ slug: "s", label: "Identity S" })],
    });
    expect(articleTitle(v, "s")).toBe("Record S");
    expect(articleTitle(undefined, "d2:person:jane-roe")).toBe("Jane Roe");
  });

  it("refLabel names identities, articles and prospects, and humanises other ledger keys", () => {
    const v = served.view({
      identities: [served.identity({ slug: "jane", id: "d2:identity:jane", label: "Jane Roe" })],
      subjectArticles: [served.subjectArticle({ slug: "atlas", label: "Atlas" })],
      articles: [served.article({ slug: "notes", title: "My notes" })],
      prospects: [served.prospect({ id: "d2:prospect:p1", name: "Prospect One" })],
    });
    expect(
      ["d2:identity:jane", "jane", "d2:article:atlas", "d2:subject-article:notes", "d2:prospect:p1", "d2:claim:big_one", "free text", ""].map((ref) =>
        refLabel(v, ref),
      ),
    ).toEqual(["Jane Roe", "Jane Roe", "Atlas", "My notes", "Prospect One", "Big One", "free text", ""]);
  });

  it("authored articles without a readable label are not the owner's articles", () => {
    const v = served.view({
      articles: [served.article({ slug: "a", title: "A" }), served.article({ slug: "d2:article:x" }), served.article({ slug: "", title: "" }), served.article({ slug: "b" })],
    });
    expect(userArticles(v).map((article) => article.slug)).toEqual(["a", "b"]);
  });
});

describe("claim sentences", () => {
  const v = served.view({
    identities: [served.identity({ slug: "jane", label: "Jane Roe" }), served.identity({ slug: "acme", label: "Acme", entity_kind: "org" })],
  });
  const cases: [string, Record<string, unknown>, string][] = [
    ["an attributed sentence stands alone", { attribution: "Jane", value: " Signed the lease. " }, "Signed the lease."],
    ["an attributed phrase is labelled", { attribution: "Jane", value: "March 3", predicate_kind: "due" }, "Jane Roe \u00b7 Due: March 3"],
    ["an attribute without a name reads detail", { predicate_kind: "attribute", attribute_name: "phone", attributes: {}, value: "123" }, "Jane Roe \u00b7 detail: 123"],
    ["an attribute with its name", { predicate_kind: "attribute", attributes: { name: "role" }, value: "Lead " }, "Jane Roe \u00b7 role: Lead "],
    ["an affiliation names its object", { predicate_kind: "member-of", object_slug: "acme" }, "Jane Roe is a member of Acme"],
    ["an unknown kind is its own word", { predicate_kind: "likes", value: "tea" }, "Jane Roe likes tea"],
  ];
  for (const [name, fields, expected] of cases) {
    it(name, () => {
      expect(claimSentence(v, served.claim({ id: "c", subject_slug: "jane", ...(fields as object) }))).toBe(expected);
    });
  }
  it("without a subject slug the served subject label speaks", () => {
    expect(claimSentence(v, served.claim({ id: "c", subject_label: "Someone", predicate_kind: "works-on", value: "Atlas" }))).toBe("Someone works on Atlas");
  });
});

describe("pages", () => {
  const v = served.view({
    subjectArticles: [served.subjectArticle({ slug: "atlas", label: "Atlas", kinds: ["project", "x"], elements: [served.element("heading", "H"), { kind: "odd", text: "P", claim_refs: [1, "c"] }, { kind: "bullet" }] })],
    projects: [served.project({ slug: "beacon", label: "Beacon" })],
    articles: [served.article({ slug: "diary", title: "Diary" })],
    records: [
      served.record({ slug: "merged", adopted_by: "jane" }),
      served.record({ slug: "self", adopted_by: "self", subject_kind: [] }),
      served.record({ slug: "topic", subject_kind: ["topic"] }),
    ],
    identities: [served.identity({ slug: "acme", entity_kind: "org" }), served.identity({ slug: "bot", entity_kind: "service" })],
  });

  it("each slug opens its kind of page, in the order of the states", () => {
    const states = ["atlas", "beacon", "diary", "merged", "self", "topic", "acme", "bot", "nothing", ""].map((slug) => {
      const state = articleState(v, slug);
      return state.state === "redirect" ? `redirect:${state.to}` : "kinds" in state ? `${state.state}:${state.kinds.join(",")}` : state.state;
    });
    expect(states).toEqual(["subject:project,other", "project:project", "authored", "redirect:jane", "record:other", "record:topic", "identity:org", "identity:other", "missing", "missing"]);
    expect(articleState(null, "atlas")).toEqual({ state: "missing" });
  });

  it("a subject article is read with its elements normalised and its label defaulting to the slug", () => {
    expect(readSubjectArticle(served.subjectArticle({ slug: "s", elements: [served.element("bullet", "B", [], [{ text: "One." }, { text: 2 }, "x"])], uncovered: ["u", 7] }))).toEqual({
      id: "d2:subject-article:s",
      slug: "s",
      label: "s",
      elements: [{ kind: "bullet", text: "B", claim_refs: [], sentences: [{ text: "One.", claim_refs: [] }] }],
      uncovered: ["u", "7"],
    });
  });
});

describe("relations and evidence", () => {
  const v = served.view({
    identities: [served.identity({ slug: "jane", label: "Jane Roe" }), served.identity({ slug: "acme", label: "Acme", entity_kind: "org" }), served.identity({ slug: "bo", label: "Bo" })],
    records: [
      served.record({
        slug: "jane",
        involves: [
          { slug: "acme", via: ["claim"] },
          { slug: "bo", via: ["claim", "edge"] },
          { slug: "tom", via: ["edge"] },
          { slug: "sam", via: [] },
          { slug: "kim", via: ["claim"] },
        ],
      }),
    ],
    claims: [
      served.claim({ id: "c1", subject_slug: "jane", predicate_kind: "attribute", object_slug: "kim" }),
      served.claim({ id: "c2", subject_slug: "jane", predicate_kind: "member-of", object_slug: "acme", cited_ref: "d2:artifact:m1", cited_quote: "Jane Roe <jane@acme.test>" }),
      served.claim({ id: "c3", subject_slug: "bo", holder: "jane", predicate_kind: "commits-to", object_slug: "bo", authored_by: { actor: "agent", agent: { name: "Desk", version: "1.2" } } }),
    ],
    prospects: [served.prospect({ id: "p", artifacts: [served.mail("d2:artifact:m1", "Intro")] })],
  });

  it("names how each involved subject is involved", () => {
    expect(involvedSubjects(v, "jane")).toEqual([
      { slug: "acme", label: "Acme", qualifier: "member" },
      { slug: "bo", label: "Bo", qualifier: "counterparty" },
      { slug: "tom", label: "Tom", qualifier: "connected" },
      { slug: "sam", label: "Sam", qualifier: "same mail" },
      { slug: "kim", label: "Kim", qualifier: "connected" },
    ]);
  });

  it("lists the claims about or held by the subject with their sources", () => {
    expect(subjectEvidence(v, "jane").map(({ id, source, onCommitments, recordedBy: by }) => [id, source, onCommitments, by])).toEqual([
      ["c1", "A cited mail", false, ""],
      ["c2", "Mail \u201cIntro\u201d \u00b7 From line", false, ""],
      ["c3", "A cited mail", true, "Recorded by Desk 1.2"],
    ]);
    expect(recordedBy({ authored_by: { actor: "owner" } })).toBe("");
  });

  it("a contact's signature and affiliation facts are its own record's", () => {
    const ids = new Set(["jane"]);
    const table: [Record<string, unknown>, string, boolean][] = [
      [{ predicate_kind: "attribute", attributes: { name: "phone" } }, "jane", true],
      [{ predicate_kind: "attribute", attribute_name: "location" }, "jane", true],
      [{ predicate_kind: "represents" }, "jane", true],
      [{ predicate_kind: "attribute", attributes: { name: "favourite" } }, "jane", false],
      [{ predicate_kind: "member-of" }, "atlas", false],
      [{ predicate_kind: "member-of" }, "", false],
    ];
    expect(table.map(([claim, slug]) => isOwnRecordFact(claim, slug, ids))).toEqual(table.map(([, , answer]) => answer));
  });
});

describe("shell selectors", () => {
  const v = served.view({
    projects: [served.project({ slug: "a", status: "tracked" }), served.project({ slug: "b", status: "proposed" }), served.project({ slug: "c" })],
    subjectArticles: [
      served.subjectArticle({ slug: "a", kinds: ["project"] }),
      served.subjectArticle({ slug: "b", kinds: ["project"] }),
      served.subjectArticle({ slug: "c", kinds: ["topic"] }),
    ],
  });
  it("tracked projects and their subject articles", () => {
    expect(viewProjects(v).map((p) => p.slug)).toEqual(["a", "b", "c"]);
    expect(trackedProjects(v).map((p) => p.slug)).toEqual(["a", "c"]);
    expect(trackedProjectArticles(v).map((p) => p.slug)).toEqual(["a"]);
    expect(viewProjects({ projects: "x" } as never)).toEqual([]);
  });
  it("the owner's identity takes the session's organisation and address when it lacks them", () => {
    expect(ownerIdentity({ name: "Rina", role: "Lead", org: "", email: "" }, { org: "Quenth", email: "rina@example.com" })).toEqual({
      name: "Rina",
      role: "Lead",
      org: "Quenth",
      email: "rina@example.com",
    });
    expect(ownerIdentity(null, null)).toEqual({ name: "", role: "", org: "", email: "" });
  });
});
