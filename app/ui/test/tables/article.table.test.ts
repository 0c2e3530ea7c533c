import { describe, expect, it } from "vitest";
import { authoringAct, authoringOps, membershipSentence, provenanceLine, realmOf, strikeQuestion, wordingGroups, wordingTitle } from "../../src/lib/article-parts";
import { alsoInPlaces, embeddedBlocks, sentencePieces } from "../../src/lib/article-prose";
import { proseBlocks, type AliasRow } from "../../src/lib/knowledge";
import { networkMembershipOf } from "../../src/lib/network";
import * as served from "../support/served";

describe("also-in places of a claim", () => {
  const blocks = proseBlocks([
    served.element("paragraph", "Lead.", ["c1"]),
    served.element("heading", "Role"),
    served.element("paragraph", "Again.", ["c1"]),
    served.element("bullet", "One.", ["c2"]),
    served.element("bullet", "Two.", ["c1"]),
    served.element("heading", "Later"),
    served.element("paragraph", "Third.", ["c1"]),
  ]);
  const cases: [string, string, string[]][] = [
    ["0", "c1", ["under Role", "under Later"]],
    ["2", "c1", ["in the summary", "under Role", "under Later"]],
    ["5", "c1", ["in the summary", "under Role"]],
    ["3", "c2", []],
  ];
  for (const [slot, claim, places] of cases) it(`${claim} from slot ${slot}`, () => expect(alsoInPlaces(blocks, slot, claim)).toEqual(places));
});

describe("marked pieces of a lit sentence", () => {
  const terms = [{ text: "Atlas" }];
  const cases: [string, string[]][] = [
    ["The atlas plan.", ["The ", "[atlas]", " plan."]],
    ["Reatlas and 3atlas stay.", ["Reatlas and 3atlas stay."]],
    ["ATLAS-2 ships", ["[ATLAS]", "-2 ships"]],
    ["", [""]],
  ];
  for (const [text, pieces] of cases) {
    it(JSON.stringify(text), () => expect(sentencePieces(text, terms).map((piece) => (piece.marked ? `[${piece.text}]` : piece.text))).toEqual(pieces));
  }
});

describe("embedded blocks", () => {
  it("leave out a heading equal to the label and the lead paragraph", () => {
    const article = served.subjectArticle({
      slug: "jane",
      label: "Jane Roe",
      elements: [served.element("heading", " Jane Roe "), served.element("paragraph", "Lead."), served.element("paragraph", "Rest."), served.element("paragraph", "Lead.")],
    });
    expect(embeddedBlocks(article).map((block) => (block.kind === "list" ? "list" : block.text))).toEqual(["Rest.", "Lead."]);
  });
  it("keep a first heading that differs", () => {
    const article = served.subjectArticle({ slug: "j", label: "J", elements: [served.element("heading", "Role"), served.element("paragraph", "Lead.")] });
    expect(embeddedBlocks(article).map((block) => (block.kind === "list" ? "list" : block.text))).toEqual(["Role"]);
  });
});

describe("side-part rules", () => {
  it("realm entries; a missing member is not a member", () => {
    const view = served.view({ realm: [{ unit_ref: "d2:article:a", realm: "work", status: "in" }, { unit_ref: "d2:article:b", realm: "", status: "out", member: true }] });
    expect(realmOf(view, "d2:article:a")).toEqual({ realm: "work", status: "in", member: false });
    expect(realmOf(view, "d2:article:b")?.member).toBe(true);
    expect(realmOf(view, "d2:article:c")).toBeNull();
  });

  const lines: [string, unknown, string][] = [
    ["authored with actor", { authored: true, actor: "Rina", span: [12, 40] }, "authored · Rina · [12–40]"],
    ["authored without actor", { authored: true, actor: 3 }, "authored"],
    ["source file, three-number span", { source_file: "mail.eml", span: [1, 2, 3] }, "mail.eml"],
    ["nothing", {}, "—"],
    ["a span of texts", { span: ["1", "2"] }, "—"],
  ];
  for (const [name, fact, source] of lines) it(`provenance: ${name}`, () => expect(provenanceLine(fact).source).toBe(source));

  const alias = (text: string, kind: string, extra: Partial<AliasRow> = {}): AliasRow => ({ text, kind, words: "a name, you added", confidenceWords: "", ...extra });
  it("wording groups", () => {
    const none = wordingGroups([], new Set());
    expect([none.names, none.terms, none.showNames]).toEqual([[], [], true]);
    const onlyTerms = wordingGroups([alias("atl", "term")], new Set());
    expect([onlyTerms.showNames, onlyTerms.termsPrefix]).toEqual([false, "Its own term"]);
    const struck = wordingGroups([alias("A", "name"), alias("t1", "term"), alias("t2", "term")], new Set(["A"]));
    expect([struck.names.length, struck.showNames, struck.termsPrefix]).toEqual([0, false, "Its own terms"]);
    expect(wordingTitle(alias("A", "name", { cited_quote: "aka A" }))).toBe("“aka A”");
    expect(wordingTitle(alias("A", "name", { source: "owner" }))).toBe("You added this");
    expect(wordingTitle(alias("A", "name"))).toBe("a name, you added");
    expect(strikeQuestion(alias("atl", "term"), "Atlas")).toBe("Stop treating “atl” as Atlas's own term? Facts that reached it through that word alone are taken off.");
    expect(strikeQuestion(alias("AT", "name"), "Atlas")).toBe("Stop calling Atlas “AT”? Facts that reached it through that name alone are taken off.");
  });

  const sentences: [Parameters<typeof membershipSentence>[0], string][] = [
    [{ inNetwork: true, authored: true, automated: false, list: false }, "You put this contact in your Network."],
    [{ inNetwork: true, authored: false, automated: true, list: false }, "Your answered mail puts this contact in your Network. Zelto keeps a service off the map."],
    [{ inNetwork: true, authored: false, automated: false, list: true }, "Your answered mail puts this contact in your Network. Zelto keeps a list off the map."],
    [{ inNetwork: false, authored: true, automated: true, list: false }, "You took this contact out of your Network."],
    [{ inNetwork: false, authored: false, automated: true, list: false }, "This address reads as a service. Zelto keeps a service off the map."],
    [{ inNetwork: false, authored: false, automated: false, list: true }, "This address is a mailing list. Zelto keeps a list off the map."],
    [{ inNetwork: false, authored: false, automated: false, list: false }, "No answered thread holds this contact yet."],
  ];
  for (const [flags, text] of sentences) it(text, () => expect(membershipSentence(flags)).toBe(text));

  it("membership follows merges to the surviving identity", () => {
    const view = served.view({
      identities: [
        served.identity({ slug: "bo-c", label: "Bo C.", adopted_by: "d2:identity:bo-chen" }),
        served.identity({ slug: "bo-chen", label: "Bo Chen", correspondence: served.correspondence({ correspondent: true, threads: 2 }) }),
      ],
    });
    const read = networkMembershipOf(view, "bo-c");
    expect([read?.slug, read?.label, read?.inNetwork, read?.evidence]).toEqual(["bo-chen", "Bo Chen", true, "2 threads"]);
    expect(networkMembershipOf(view, "nobody")).toBeNull();
  });

  it("authoring operations and their acts", () => {
    expect(authoringOps(true).map((op) => op.label)).toEqual(["Override prose", "Author a claim"]);
    const [create] = authoringOps(false);
    expect(authoringAct(create!, "", { title: "T" })).toEqual({ act: "create-article", title: "T", slug: "", tldr: "", prose: "" });
    expect(authoringAct(authoringOps(true)[1]!, "plan", {})).toEqual({ act: "author-article-claim", target_article: "plan", value: "" });
  });
});
