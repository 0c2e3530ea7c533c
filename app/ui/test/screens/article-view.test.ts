// @vitest-environment happy-dom
// The article page over the fixture view and small served views: the redirect of a merged
// slug, the project lines, the involved chips, which sections each state shows, and the
// authoring act with its refusal.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { beforeEach, describe, expect, it } from "vitest";
import { defineComponent, h } from "vue";
import { useRoute } from "vue-router";
import ArticleView from "../../src/screens/ArticleView.vue";
import { answerMain, fixtureView, mountMain } from "../support/main-page";
import * as served from "../support/served";


// The page as the route table mounts it: the slug from the path.
const Routed = defineComponent({
  setup() {
    const route = useRoute();
    return () => h(ArticleView, { slug: route.path.replace(/^\/knowledge\//, "") });
  },
});

const page = (slug: string, view: unknown = fixtureView()) => {
  answerMain(shell, view);
  return mountMain(() => h(Routed), `/knowledge/${slug}`);
};

const involving = (count: number) =>
  served.view({
    records: [
      served.record({
        slug: "zed",
        label: "Zed",
        subject_kind: ["person"],
        involves: Array.from({ length: count }, (_, i) => ({ slug: `p${i}`, via: ["mail"] })),
      }),
      served.record({ slug: "yan", label: "Yan", subject_kind: ["person"], involves: [{ slug: "p0", via: ["mail"] }] }),
    ],
  });

beforeEach(() => {
  shell.reset();
  document.body.innerHTML = '<div id="app"></div>';
});

describe("the article page", () => {
  it("a merged slug replaces the route by the surviving one and draws no card of its own", async () => {
    const { wrapper, router } = await page("bo-c");
    expect(router.currentRoute.value.path).toBe("/knowledge/bo-chen");
    expect(wrapper.find("[data-article-state]").attributes("data-article-state")).toBe("record");
    expect(wrapper.find("[data-article-title]").text()).toBe("Bo Chen");
    expect(wrapper.find("[data-frame-subtitle]").text()).toBe("Knowledge Base · Person");
  });

  it("an untracked project shows the Track line; a tracked one does not", async () => {
    const view = (status: string) => served.view({ projects: [served.project({ slug: "dial", label: "Dial", status, description: "Phones." })] });
    const untracked = await page("dial", view("proposed"));
    expect(untracked.wrapper.find("[data-project-untracked]").text()).toBe("Zelto found this program in your mail. Track it from Review to give it a page of its own.");
    expect(untracked.wrapper.find("[data-project-description]").text()).toBe("Phones.");
    expect(untracked.wrapper.find("[data-wordings-none]").text()).toBe("its title alone");
    untracked.wrapper.unmount();
    const tracked = await page("dial", view("tracked"));
    expect(tracked.wrapper.find("[data-project-untracked]").exists()).toBe(false);
  });

  it("8 involved rows show no more button; 9 show \"+1 more\", which shows all until the slug changes", async () => {
    const eight = await page("zed", involving(8));
    expect(eight.wrapper.findAll("[data-involved-chip]")).toHaveLength(8);
    expect(eight.wrapper.find("[data-involved-more]").exists()).toBe(false);
    eight.wrapper.unmount();
    const nine = await page("zed", involving(9));
    expect(nine.wrapper.find("[data-involved-more]").text()).toBe("+1 more");
    await nine.wrapper.find("[data-involved-more]").trigger("click");
    expect(nine.wrapper.findAll("[data-involved-chip]")).toHaveLength(9);
    expect(nine.wrapper.find("[data-involved-chip]").text()).toBe("P0 same mail");
    await nine.router.push("/knowledge/yan");
    await nine.router.push("/knowledge/zed");
    await flushPromises();
    expect(nine.wrapper.findAll("[data-involved-chip]")).toHaveLength(8);
  });

  it("an identity page shows reach but no \"Involved with\"", async () => {
    const view = served.view({ identities: [served.identity({ slug: "kim", label: "Kim", handles: ["kim@x.test", "+1 555"] })] });
    const { wrapper } = await page("kim", view);
    expect(wrapper.find("[data-article-state]").attributes("data-article-state")).toBe("identity");
    expect(wrapper.find("[data-article-reach]").findAll("li").map((li) => li.text())).toEqual(["kim@x.test", "+1 555"]);
    expect(wrapper.find("[data-article-reach] a").attributes("href")).toBe("mailto:kim@x.test");
    expect(wrapper.find("[data-article-involved]").exists()).toBe(false);
  });

  it("a subject page shows neither Evidence nor Reach", async () => {
    const { wrapper } = await page("jane-roe");
    expect(wrapper.find("[data-article-state]").attributes("data-article-state")).toBe("subject");
    expect(wrapper.find("[data-article-prose]").exists()).toBe(true);
    expect(wrapper.find("[data-article-evidence]").exists()).toBe(false);
    expect(wrapper.find("[data-article-reach]").exists()).toBe(false);
    expect(wrapper.find("[data-reached-from]").text()).toBe("Also reached from Network");
  });

  it("a record page lists its evidence; a missing slug says nothing is written", async () => {
    const record = await page("bo-chen");
    expect(record.wrapper.find("[data-article-evidence]").exists()).toBe(true);
    expect(record.wrapper.find("[data-article-no-profile]").text()).toBe("Zelto has not written a profile yet.");
    record.wrapper.unmount();
    const missing = await page("nobody");
    expect(missing.wrapper.find("[data-empty-kind]").text()).toBe("Nothing is written about this yet.");
    expect(missing.wrapper.find("[data-article-state]").exists()).toBe(false);
  });

  it("an authored article's act, its refusal text, grounding and badge", async () => {
    const { wrapper } = await page("rollout-notes");
    shell.fail("kl_act", { kind: "rejected", message: "" });
    expect(wrapper.find("[data-article-authorship]").text()).toBe("Human-authored");
    expect(wrapper.find("[data-provenance-source]").text()).toBe("d2:artifact:kickoff · [10–24]");
    await wrapper.find("[data-authoring-op=author-article-claim]").trigger("click");
    await wrapper.find("[data-authoring-field=value]").setValue("Jane owns it.");
    await wrapper.find("[data-authoring-form]").trigger("submit");
    await flushPromises();
    expect(shell.calls("kl_act").map((call) => call["act"])).toEqual([{ act: "author-article-claim", target_article: "rollout-notes", value: "Jane owns it." }]);
    expect(wrapper.find("[data-article-error]").text()).toBe("That action was refused.");
  });
});
