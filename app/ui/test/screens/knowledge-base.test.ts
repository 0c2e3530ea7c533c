// @vitest-environment happy-dom
// The Knowledge Base screen over a served view with four people, an organisation and two
// tracked projects: kind filters in the query, search hits, the selection and the merge
// flow with its exact act payloads, stopping at the first refusal.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { beforeEach, describe, expect, it } from "vitest";
import { h } from "vue";
import KnowledgeBaseView from "../../src/screens/KnowledgeBaseView.vue";
import { answerMain, mountMain } from "../support/main-page";
import * as served from "../support/served";

const person = (slug: string, label: string, cites: string[]) =>
  served.subjectArticle({ slug, label, kinds: ["person"], elements: [served.element("paragraph", `${label} works here.`, cites)] });

function view() {
  return served.view({
    subjectArticles: [
      person("ann", "Ann Ames", ["c1"]),
      person("bob", "Bob Best", ["c1", "c2"]),
      person("cat", "Cat Cole", ["c1", "c2"]),
      person("dan", "Dan Dorn", ["c3"]),
      served.subjectArticle({ slug: "umbrella", label: "Umbrella", kinds: ["org"], elements: [served.element("paragraph", "A company.")] }),
      served.subjectArticle({ slug: "atlas", label: "Atlas", kinds: ["project"], elements: [served.element("paragraph", "The rollout plan.")] }),
    ],
    projects: [served.project({ slug: "atlas", label: "Atlas", claim_count: 3 }), served.project({ slug: "beacon", label: "Beacon", description: "Signals." })],
  });
}

const acts = () => shell.calls("kl_act").map((call) => call["act"]);

beforeEach(() => {
  shell.reset();
  answerMain(shell, view());
  document.body.innerHTML = '<div id="app"></div>';
});

const screen = (path = "/knowledge") => mountMain(() => h(KnowledgeBaseView), path);
const tick = async (wrapper: any, slug: string) => {
  await wrapper.find(`[data-kb-entry="${slug}"] [data-kb-select]`).setValue(true);
};

describe("the knowledge base", () => {
  it("a person and an organisation: \"Select items of one kind.\" and Merge disabled", async () => {
    const { wrapper } = await screen();
    await tick(wrapper, "ann");
    expect(wrapper.find("[data-selection-hint]").text()).toBe("Select two or more.");
    await tick(wrapper, "umbrella");
    expect(wrapper.find("[data-selection-count]").text()).toBe("2 selected");
    expect(wrapper.find("[data-selection-hint]").text()).toBe("Select items of one kind.");
    expect(wrapper.find("[data-merge-open]").attributes("disabled")).toBeDefined();
  });

  it("two projects, then People: the count names the hidden ones and Merge still works", async () => {
    const { wrapper, router } = await screen();
    await tick(wrapper, "atlas");
    await tick(wrapper, "beacon");
    await wrapper.find("[data-kind-chip=person]").trigger("click");
    await flushPromises();
    expect(router.currentRoute.value.query).toEqual({ kind: "person" });
    expect(wrapper.find("[data-kind-chip=person]").attributes("aria-pressed")).toBe("true");
    expect(wrapper.find("[data-selection-count]").text()).toBe("2 selected, 2 hidden by the filter");
    await wrapper.find("[data-merge-open]").trigger("click");
    expect(wrapper.find("[data-merge-title]").text()).toBe("Merge 2 projects");
    await wrapper.find("[data-merge-confirm]").trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "merge-project", keep: "atlas", fold: "beacon" }]);
    expect(router.currentRoute.value.path).toBe("/knowledge/atlas");
  });

  it("three people into a fourth, the second fold refused: one merged, the third never sent", async () => {
    shell.on("kl_act", (args) => {
      const act = args["act"] as Record<string, unknown>;
      if (act["synonym_slug"] === "ann") throw { kind: "rejected", message: "Ann is someone else." };
      return { outputs: {} };
    });
    const { wrapper } = await screen("/knowledge?kind=person");
    for (const slug of ["dan", "ann", "cat", "bob"]) await tick(wrapper, slug);
    await wrapper.find("[data-merge-open]").trigger("click");
    // Bob and Cat ground two claims each: the first of them in entry order is proposed.
    expect((wrapper.find('[data-merge-option="bob"] input').element as HTMLInputElement).checked).toBe(true);
    await wrapper.find('[data-merge-option="cat"] input').setValue(true);
    await wrapper.find("[data-merge-confirm]").trigger("click");
    await flushPromises();
    const sent = acts() as Record<string, unknown>[];
    expect(sent.map((act) => [act["act"], act["synonym_slug"], act["master_slug"]])).toEqual([
      ["merge-identity", "dan", "cat"],
      ["merge-identity", "ann", "cat"],
    ]);
    expect(sent[0]).toEqual({ act: "merge-identity", synonym_slug: "dan", master_slug: "cat", rationale: "Merged in the Knowledge Base." });
    expect(wrapper.find("[data-merge-sheet]").exists()).toBe(false);
    expect(wrapper.find("[data-merge-message]").text()).toBe("Merged Dan Dorn into Cat Cole. The knowledge layer would not merge Ann Ames: Ann is someone else.");
    expect(wrapper.findAll("[data-kb-select]").filter((box) => (box.element as HTMLInputElement).checked).map((box) => box.attributes("aria-label"))).toEqual([
      "Select Ann Ames",
      "Select Bob Best",
      "Select Cat Cole",
    ]);
  });

  it("a first refusal keeps the sheet open with its error", async () => {
    shell.fail("kl_act", { kind: "rejected", message: "No." });
    const { wrapper } = await screen();
    await tick(wrapper, "ann");
    await tick(wrapper, "bob");
    await wrapper.find("[data-merge-open]").trigger("click");
    await wrapper.find("[data-merge-confirm]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-merge-error]").text()).toBe("No.");
    expect(acts()).toHaveLength(1);
  });

  it("an unknown kind shows all entries with All pressed", async () => {
    const { wrapper } = await screen("/knowledge?kind=bogus");
    expect(wrapper.find("[data-kind-chip=all]").attributes("aria-pressed")).toBe("true");
    expect(wrapper.find("[data-kind-chip=all]").text()).toBe("All 7");
    expect(wrapper.findAll("[data-kb-entry]")).toHaveLength(7);
    expect(wrapper.find("[data-kind-chip=other]").exists()).toBe(false);
  });

  it("a title-only match shows the summary; a prose match a marked snippet", async () => {
    const { wrapper, router } = await screen();
    await wrapper.find("[data-kb-search]").setValue("  Umbrel ");
    await flushPromises();
    expect(router.currentRoute.value.query).toEqual({ q: "Umbrel" });
    expect((wrapper.find("[data-kb-search]").element as HTMLInputElement).value).toBe("  Umbrel ");
    const card = wrapper.find('[data-kb-entry="umbrella"]');
    expect(card.find("[data-kb-snippet]").exists()).toBe(false);
    expect(card.find("[data-kb-summary]").text()).toBe("A company.");
    await wrapper.find("[data-kb-search]").setValue("rollout");
    await flushPromises();
    expect(wrapper.findAll("[data-kb-entry]").map((entry) => entry.attributes("data-kb-entry"))).toEqual(["atlas"]);
    expect(wrapper.find("[data-kb-snippet] mark").text()).toBe("rollout");
  });

  it("a refused new article shows the create error", async () => {
    shell.fail("kl_act", { kind: "rejected", message: "" });
    const { wrapper } = await screen();
    await wrapper.find("[data-authoring-op=create-article]").trigger("click");
    await wrapper.find("[data-authoring-field=title]").setValue("Plan");
    await wrapper.find("[data-authoring-form]").trigger("submit");
    await flushPromises();
    expect(acts()).toEqual([{ act: "create-article", title: "Plan", slug: "", tldr: "", prose: "" }]);
    expect(wrapper.find("[data-create-error]").text()).toBe("Couldn’t create the article.");
  });
});
