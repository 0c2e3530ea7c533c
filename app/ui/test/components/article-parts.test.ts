// @vitest-environment happy-dom
// An article's prose and the parts around it over the fixture view: panels per slot,
// also-in places, term marks on hover, the embedded profile, and the side parts' acts
// with their exact payloads from the invoke log.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { h } from "vue";
import ArticleAuthoring from "../../src/components/article/ArticleAuthoring.vue";
import NetworkMembership from "../../src/components/article/NetworkMembership.vue";
import ProjectWordings from "../../src/components/article/ProjectWordings.vue";
import ProvenanceChip from "../../src/components/article/ProvenanceChip.vue";
import RealmBadge from "../../src/components/article/RealmBadge.vue";
import SubjectProfile from "../../src/components/article/SubjectProfile.vue";
import { readSubjectArticle } from "../../src/lib/user-facing";
import { useShellStore } from "../../src/stores/shell";
import { answerMain, fixtureView, mountMain } from "../support/main-page";
import * as served from "../support/served";

type View = Record<string, any>;

const WORKS = "d2:claim:jane-works";
const MEMBER = "d2:claim:jane-member";
const PHONE = "d2:claim:jane-phone";

function view(): View {
  const out = fixtureView() as View;
  const jane = out.subjectArticles.find((article: View) => article.slug === "jane-roe");
  jane.elements = [
    served.element("paragraph", "Jane Roe leads Atlas.", [WORKS]),
    served.element("heading", "Role"),
    served.element("paragraph", "She leads the atlas rollout. Reatlas stays.", [WORKS, MEMBER], [
      { text: "She leads the atlas rollout.", claim_refs: [WORKS] },
      { text: "Reatlas and Atlas2 stay.", claim_refs: [MEMBER] },
    ]),
    served.element("bullet", "jane@umbrella.test", [PHONE]),
  ];
  out.claims.find((claim: View) => claim.id === WORKS).terms = [{ text: "atlas", normalized: "atlas", weight: "strong" }];
  return out;
}

const acts = () => shell.calls("kl_act").map((call) => call["act"]);
const jane = () => readSubjectArticle(useShellStore().klView?.subjectArticles?.find((article: View) => article.slug === "jane-roe"));

beforeEach(() => {
  shell.reset();
  answerMain(shell, view());
  document.body.innerHTML = '<div id="app"></div>';
});

const prose = () => mountMain(() => h(SubjectProfile, { article: jane(), view: useShellStore().klView }));
const mark = (wrapper: any, slot: string, claim: string) => wrapper.find(`[data-cite-element="${slot}"] [data-cite-mark][data-claim-id="${claim}"]`);

describe("article prose", () => {
  it("two paragraphs keep two panels open; closing one leaves the other and refocuses its mark", async () => {
    const { wrapper } = await prose();
    await mark(wrapper, "0", WORKS).trigger("click");
    await mark(wrapper, "2", MEMBER).trigger("click");
    await flushPromises();
    expect(wrapper.findAll("[data-claim-panel]").map((panel) => panel.attributes("data-claim-panel"))).toEqual([WORKS, MEMBER]);
    expect(wrapper.find('[data-cite-element="0"]').classes()).toContain("is-open");
    expect(mark(wrapper, "0", WORKS).attributes("aria-controls")).toBe("cite-panel-jane-roe-0");
    await wrapper.find(`[data-cite-element="0"] [data-claim-panel]`).trigger("keydown", { key: "Escape" });
    await flushPromises();
    expect(wrapper.findAll("[data-claim-panel]").map((panel) => panel.attributes("data-claim-panel"))).toEqual([MEMBER]);
    expect(document.activeElement).toBe(mark(wrapper, "0", WORKS).element);
    await mark(wrapper, "2", MEMBER).trigger("click");
    expect(wrapper.find("[data-claim-panel]").exists()).toBe(false);
  });

  it("the also-in places: \"under Role\" from the summary, \"in the summary\" from under Role", async () => {
    const { wrapper } = await prose();
    await mark(wrapper, "0", WORKS).trigger("click");
    expect(wrapper.find('[data-cite-element="0"] [data-claim-also]').text()).toContain("under Role");
    await mark(wrapper, "2", WORKS).trigger("click");
    expect(wrapper.find('[data-cite-element="2"] [data-claim-also]').text()).toContain("in the summary");
  });

  it("hovering a mark lights its sentence and marks the term only where it starts a word", async () => {
    const { wrapper } = await prose();
    await mark(wrapper, "2", WORKS).trigger("pointerenter");
    const sentences = wrapper.findAll('[data-cite-element="2"] [data-sentence]');
    expect(sentences[0]!.classes()).toContain("is-lit");
    expect(sentences[0]!.findAll("[data-term-mark]").map((term) => term.text())).toEqual(["atlas"]);
    expect(sentences[1]!.classes()).not.toContain("is-lit");
    await mark(wrapper, "2", WORKS).trigger("pointerleave");
    expect(wrapper.find("[data-term-mark]").exists()).toBe(false);
  });

  it("a bullet with a mail address and one sentence is a mail link with its marks", async () => {
    const { wrapper } = await prose();
    const item = wrapper.find('[data-cite-element="3"] li');
    expect(item.find("[data-prose-link]").attributes("href")).toBe("mailto:jane@umbrella.test");
    expect(item.find("[data-cite-mark]").attributes("data-claim-id")).toBe(PHONE);
  });

  it("the tail lists uncovered facts, and none shows without them", async () => {
    const atlas = () => readSubjectArticle(useShellStore().klView?.subjectArticles?.[0]);
    const { wrapper } = await mountMain(() => h(SubjectProfile, { article: atlas(), view: useShellStore().klView }));
    expect(wrapper.find("[data-prose-tail-heading]").text()).toBe("Not on this page yet");
    expect(wrapper.findAll("[data-tail-row]").length).toBeGreaterThan(0);
    const none = readSubjectArticle(served.subjectArticle({ slug: "x", elements: [served.element("paragraph", "P.")], uncovered: ["d2:claim:nowhere"] }));
    const other = await mountMain(() => h(SubjectProfile, { article: none, view: useShellStore().klView }));
    expect(other.wrapper.find("[data-prose-tail-heading]").exists()).toBe(false);
  });

  it("embedded, a heading equal to the label and the lead paragraph are left out, with no marks", async () => {
    const article = readSubjectArticle(
      served.subjectArticle({ slug: "jane-roe", label: "Jane Roe", elements: [served.element("heading", "Jane Roe"), served.element("paragraph", "Lead.", [WORKS]), served.element("paragraph", "More.", [WORKS])] }),
    );
    const { wrapper } = await mountMain(() => h(SubjectProfile, { article, view: useShellStore().klView, embedded: true }));
    expect(wrapper.find("[data-subject-profile-embedded]").text()).toBe("More.");
    expect(wrapper.find("[data-cite-mark]").exists()).toBe(false);
  });
});

describe("side parts", () => {
  it("a fact's span and quote; a three-number span adds no range", async () => {
    const { wrapper } = await mountMain(() => [
      h(ProvenanceChip, { fact: { text: "T", source_file: "mail.eml", span: [12, 40], quote: "q" } }),
      h(ProvenanceChip, { fact: { text: "T", source_file: "mail.eml", span: [1, 2, 3] } }),
    ]);
    const sources = wrapper.findAll("[data-provenance-source]").map((source) => source.text());
    expect(sources).toEqual(["mail.eml · [12–40]", "mail.eml"]);
    expect(wrapper.find("[data-provenance-quote]").text()).toBe("“q”");
  });

  it("a realm without member reads \"not a member\"", async () => {
    const { wrapper } = await mountMain(() => h(RealmBadge, { realm: { realm: "work", status: "proposed", member: false } }));
    expect(wrapper.find("[data-realm-badge]").text()).toBe("work proposed not a member");
    expect(wrapper.find("[data-realm-badge]").attributes("data-realm-status")).toBe("proposed");
  });

  it("a project with no wordings shows \"Also called\" and \"its title alone\"", async () => {
    const { wrapper } = await mountMain(() => h(ProjectWordings, { slug: "beacon", label: "Beacon" }));
    expect(wrapper.find("[data-wordings-names]").text()).toBe("Also called its title alone");
    expect(wrapper.find("[data-wordings-terms]").exists()).toBe(false);
  });

  it("striking a wording asks, hides it; adding the same text shows it again", async () => {
    const { wrapper } = await mountMain(() => h(ProjectWordings, { slug: "atlas", label: "Atlas" }));
    expect(wrapper.find("[data-wordings-terms]").text()).toContain("Its own term");
    expect(wrapper.find("[data-wordings-names]").exists()).toBe(false);
    await wrapper.find("[data-wording=ATL] [data-wording-strike]").trigger("click");
    await flushPromises();
    expect(document.querySelector("#confirm-box-question")?.textContent).toBe(
      "Stop treating “ATL” as Atlas's own term? Facts that reached it through that word alone are taken off.",
    );
    (document.querySelector("[data-confirm-ok]") as HTMLButtonElement).click();
    await flushPromises();
    expect(wrapper.find("[data-wording=ATL]").exists()).toBe(false);
    await wrapper.find("[data-wording-field]").setValue("  ATL ");
    await wrapper.find("[data-wording-add]").trigger("submit");
    await flushPromises();
    expect(acts()).toEqual([
      { act: "update-project", slug: "atlas", excluded_terms: ["ATL"] },
      { act: "update-project", slug: "atlas", aliases: ["ATL"] },
    ]);
    expect(wrapper.find("[data-wording=ATL]").exists()).toBe(true);
    expect((wrapper.find("[data-wording-field]").element as HTMLInputElement).value).toBe("");
  });

  it("a refused add shows its alert", async () => {
    shell.fail("kl_act", { kind: "refused", message: "" });
    const { wrapper } = await mountMain(() => h(ProjectWordings, { slug: "atlas", label: "Atlas" }));
    await wrapper.find("[data-wording-field]").setValue("Big A");
    await wrapper.find("[data-wording-add]").trigger("submit");
    await flushPromises();
    expect(wrapper.find("[data-wording-error]").text().startsWith("⚠ ")).toBe(true);
  });

  it("membership of a merged slug shows the survivor and follows the act's answered slug", async () => {
    shell.on("kl_act", () => ({ outputs: { slug: "bo-chen-2" } }));
    const after = view();
    const kept = { ...after.identities.find((entry: View) => entry.slug === "bo-chen"), id: "d2:identity:bo-chen-2", slug: "bo-chen-2" };
    kept.correspondence = { ...kept.correspondence, correspondent: true, authored: true };
    after.identities.push(kept);
    const { wrapper } = await mountMain(() => h(NetworkMembership, { slug: "bo-c" }));
    expect(wrapper.find("[data-membership-source]").exists()).toBe(true);
    const button = wrapper.find("[data-membership-button]");
    const label = button.text();
    shell.answer("kl_view", after);
    await button.trigger("click");
    await button.trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: label === "Add to Network" ? "join-network" : "leave-network", slug: "bo-chen" }]);
    expect(wrapper.find("[data-membership-source]").text()).toBe("You put this contact in your Network.");
    expect(wrapper.find("[data-membership-button]").text()).toBe("Remove from Network");
  });

  it("the owner's identity shows only its mail line", async () => {
    const { wrapper } = await mountMain(() => h(NetworkMembership, { slug: "rina" }));
    expect(wrapper.find("[data-membership-evidence]").text()).toBe("No mail on record yet.");
    expect(wrapper.find("[data-membership-button]").exists()).toBe(false);
  });

  it("\"Author a claim\" after \"Override prose\" opens an empty claim field", async () => {
    const sent = vi.fn();
    const { wrapper } = await mountMain(() => h(ArticleAuthoring, { article: { slug: "plan", article: "Old prose." }, onSubmit: sent }));
    await wrapper.find("[data-authoring-op=author-article-prose]").trigger("click");
    expect((wrapper.find("[data-authoring-field=value]").element as HTMLTextAreaElement).value).toBe("Old prose.");
    await wrapper.find("[data-authoring-op=author-article-claim]").trigger("click");
    expect((wrapper.find("[data-authoring-field=value]").element as HTMLTextAreaElement).value).toBe("");
    await wrapper.find("[data-authoring-field=value]").setValue("Jane owns it.");
    await wrapper.find("[data-authoring-form]").trigger("submit");
    expect(sent).toHaveBeenCalledWith({ act: "author-article-claim", target_article: "plan", value: "Jane owns it." });
    expect(wrapper.find("[data-authoring-form]").exists()).toBe(false);
  });
});
