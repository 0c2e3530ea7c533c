// @vitest-environment happy-dom
// The claim panel over the fixture view: the program row on and off the program's page,
// the controls' acts (exact payloads from the invoke log), the confirmations, and the
// mail view's loading, marking and plain-text rendering.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { h } from "vue";
import ClaimPanel from "../../src/components/claims/ClaimPanel.vue";
import MailView from "../../src/components/claims/MailView.vue";
import { searchRequest } from "../../src/components/shell/search-request";
import { answerMain, fixtureView, mountMain } from "../support/main-page";

type View = Record<string, any>;

const CLAIM = "d2:claim:due-friday";
const KICKOFF = "d2:artifact:kickoff";

/** The fixture with terms on the claim and a second tracked program. */
function view(): View {
  const served = fixtureView() as View;
  const claim = served.claims.find((entry: View) => entry.id === CLAIM);
  claim.terms = [
    { text: "Atlas", normalized: "atlas", weight: "strong" },
    { text: "rollout", normalized: "rollout", weight: "generic" },
  ];
  served.projects.find((entry: View) => entry.slug === "beacon").status = "tracked";
  return served;
}

const acts = () => shell.calls("kl_act").map((call) => call["act"]);

beforeEach(() => {
  shell.reset();
  answerMain(shell, view());
  document.body.innerHTML = '<div id="app"></div>';
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const panel = (props: Record<string, unknown> = {}) => mountMain(() => h(ClaimPanel, { claimId: CLAIM, number: 2, ...props }));

describe("the claim panel", () => {
  it("on its program's page: no program link, remove and strike buttons, none for a generic term", async () => {
    const { wrapper } = await panel({ projectSlug: "atlas", projectLabel: "Atlas" });
    expect(wrapper.find("[data-claim-program]").text()).toContain("On this program");
    // The rule's words follow after a space, not glued to the program's words.
    expect(wrapper.find("[data-claim-program]").text()).toMatch(/^On this program \S/);
    expect(wrapper.find("[data-claim-program-link]").exists()).toBe(false);
    expect(wrapper.find("[data-claim-remove]").text()).toBe("Remove from Atlas");
    expect(wrapper.find("[data-term=atlas] [data-term-strike]").attributes("aria-label")).toBe("Strike Atlas from Atlas");
    expect(wrapper.find("[data-term=rollout] [data-term-strike]").exists()).toBe(false);
    expect(wrapper.find("[data-term=rollout]").attributes("title")).toBe("Two programs claim this word; it reaches nothing");
    expect(wrapper.find("[data-claim-read]").text()).toContain("Read from “Atlas kickoff”");
    expect(wrapper.find("[data-claim-also-commitments]").attributes("href")).toBe("/commitments");
  });

  it("on any other page: the program link and neither control", async () => {
    const { wrapper } = await panel();
    expect(wrapper.find("[data-claim-program]").text()).toContain("On a program");
    expect(wrapper.find("[data-claim-program-link]").attributes("href")).toBe("/knowledge/atlas");
    expect(wrapper.find("[data-claim-remove]").exists()).toBe(false);
    expect(wrapper.find("[data-term-strike]").exists()).toBe(false);
  });

  it("shows nothing for a claim the view does not hold", async () => {
    const { wrapper } = await panel({ claimId: "d2:claim:gone" });
    expect(wrapper.find("[data-claim-panel]").exists()).toBe(false);
  });

  it("Escape inside it closes it", async () => {
    const closed: unknown[] = [];
    const { wrapper } = await mountMain(() => h(ClaimPanel, { claimId: CLAIM, onClose: () => closed.push(1) }));
    await wrapper.find("[data-claim-panel]").trigger("keydown", { key: "Escape" });
    expect(closed).toEqual([1]);
  });
});

describe("the claim controls", () => {
  it("strikes a word after the confirmation, with the term's normalized form", async () => {
    const { wrapper } = await panel({ projectSlug: "atlas", projectLabel: "Atlas" });
    await wrapper.find("[data-term=atlas] [data-term-strike]").trigger("click");
    expect(wrapper.find("[data-confirm-box]").text()).toContain("Stop “Atlas” from reaching Atlas? Facts linked by that word alone are taken off.");
    expect(wrapper.find("[data-confirm-box]").text()).toContain("Strike this word?");
    await wrapper.find("[data-confirm-ok]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "update-project", slug: "atlas", excluded_terms: ["atlas"] }]);
    expect(shell.calls("kl_view").length).toBe(2);
  });

  it("cancelling a confirmation sends nothing and shows no error", async () => {
    const { wrapper } = await panel({ projectSlug: "atlas", projectLabel: "Atlas" });
    await wrapper.find("[data-claim-remove]").trigger("click");
    expect(wrapper.find("[data-confirm-box]").text()).toContain("Take this fact off Atlas? Zelto will not put it back on its own.");
    await wrapper.find("[data-confirm-cancel]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([]);
    expect(wrapper.find("[data-claim-error]").exists()).toBe(false);
    expect(wrapper.find("[data-confirm-box]").exists()).toBe(false);
  });

  it("removes the fact from the program, and shows a refusal as an alert", async () => {
    shell.fail("kl_act", { kind: "rejected", message: "" });
    const { wrapper } = await panel({ projectSlug: "atlas", projectLabel: "Atlas" });
    await wrapper.find("[data-claim-remove]").trigger("click");
    await wrapper.find("[data-confirm-ok]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "unlink-claim", claim: CLAIM, project: "atlas" }]);
    expect(wrapper.find("[data-claim-error]").attributes("role")).toBe("alert");
    expect(wrapper.find("[data-claim-error]").text()).toMatch(/^⚠ /);
  });

  it("adds the fact to another tracked program, one act while it runs", async () => {
    let release!: () => void;
    shell.on("kl_act", () => new Promise((resolve) => (release = () => resolve({ outputs: {} }))));
    const { wrapper } = await panel();
    await wrapper.find("[data-claim-add]").trigger("click");
    expect(wrapper.findAll("[data-claim-programs] button").map((button) => button.text())).toEqual(["Beacon"]);
    await wrapper.find("[data-claim-add-to=beacon]").trigger("click");
    (wrapper.find("[data-claim-add-to=beacon]").element as HTMLButtonElement).click();
    await flushPromises();
    expect(acts()).toEqual([{ act: "link-claim", claim: CLAIM, project: "beacon" }]);
    release();
    await flushPromises();
    expect(wrapper.find("[data-claim-programs]").exists()).toBe(false);
  });

  it("a term opens the search palette with the term", async () => {
    const { wrapper } = await panel();
    const before = searchRequest.value?.seq ?? 0;
    await wrapper.find("[data-term=atlas] [data-term-search]").trigger("click");
    expect(searchRequest.value).toEqual({ term: "Atlas", seq: before + 1 });
  });
});

describe("the mail view", () => {
  const mailOf = (raw: string) => ({ id: KICKOFF, prospect_ref: "d2:prospect:inbox", raw_content: raw, label: "Atlas kickoff" });
  const mailView = (props: Record<string, unknown> = {}) => mountMain(() => h(MailView, { mailRef: KICKOFF, quote: "atlas is DUE friday", ...props }));

  it("marks a quote that differs only in case and line breaks", async () => {
    shell.answer("kl_artifact", mailOf("From: Jane <jane@x.org>\nSubject: Kickoff\n\nHi all,\nAtlas is due\nFriday.\n"));
    const { wrapper } = await mailView();
    await wrapper.find("[data-mail-toggle]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-mail-toggle]").text()).toBe("Hide the mail");
    expect(wrapper.find("[data-mail-toggle]").attributes("aria-controls")).toBe(wrapper.find("[data-mail-box]").attributes("id"));
    expect(wrapper.findAll("[data-mail-headers] dt").map((dt) => dt.text())).toEqual(["From", "Subject"]);
    expect(wrapper.find("[data-mail-body] mark").text()).toBe("Atlas is due\nFriday");
    expect(wrapper.find("[data-mail-note]").exists()).toBe(false);
  });

  it("shows header-like first lines without an empty line after them as body", async () => {
    shell.answer("kl_artifact", mailOf("From: Jane\nSubject: Kickoff\nAtlas is due Friday."));
    const { wrapper } = await mailView();
    await wrapper.find("[data-mail-toggle]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-mail-headers]").exists()).toBe(false);
    expect(wrapper.find("[data-mail-body]").text()).toBe("From: Jane\nSubject: Kickoff\nAtlas is due Friday.");
  });

  it("renders markup in a mail body as literal text, links not made live", async () => {
    const raw = 'Hello <img src=x onerror=alert(1)> and <a href="https://evil.example">here</a>';
    shell.answer("kl_artifact", mailOf(raw));
    const { wrapper } = await mailView({ quote: "" });
    await wrapper.find("[data-mail-toggle]").trigger("click");
    await flushPromises();
    const body = wrapper.find("[data-mail-body]");
    expect(body.text()).toBe(raw);
    expect(body.find("img").exists()).toBe(false);
    expect(body.find("a").exists()).toBe(false);
  });

  it("two panels opening the same mail make one kl_artifact call", async () => {
    shell.answer("kl_artifact", mailOf("Atlas is due Friday"));
    const { wrapper } = await mountMain(() => [h(ClaimPanel, { claimId: CLAIM }), h(ClaimPanel, { claimId: "d2:claim:jane-works" })]);
    const toggles = wrapper.findAll("[data-mail-toggle]");
    expect(toggles.length).toBe(2);
    await toggles[0]!.trigger("click");
    await toggles[1]!.trigger("click");
    await flushPromises();
    expect(shell.calls("kl_artifact")).toEqual([{ id: KICKOFF }]);
    expect(wrapper.findAll("[data-mail-body]").length).toBe(2);
  });

  it("a failed read offers Try again, which reads again", async () => {
    shell.fail("kl_artifact", { kind: "unknown-artifact", message: "no such artifact" });
    const { wrapper } = await mailView();
    await wrapper.find("[data-mail-toggle]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-mail-error]").text()).toContain("Zelto could not read this mail.");
    expect(wrapper.find("[data-mail-error]").text()).not.toContain("not on the ledger");
    shell.answer("kl_artifact", mailOf("Atlas is due Friday"));
    await wrapper.find("[data-mail-retry]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-mail-body] mark").text()).toBe("Atlas is due Friday");
    expect(shell.calls("kl_artifact").length).toBe(2);
  });

  it("notes cited words that sit in another mail", async () => {
    shell.answer("kl_artifact", mailOf("Nothing cited here."));
    const { wrapper } = await mailView({ quoteMailTitle: "Budget for Atlas" });
    await wrapper.find("[data-mail-toggle]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-mail-note]").text()).toBe("The cited words sit in “Budget for Atlas”, another message in this thread.");
  });
});
