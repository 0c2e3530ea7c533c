// @vitest-environment happy-dom
// The Network screen over a served view of 20 close people in one organisation, 15 less
// close in another and two far ungrouped correspondents: list mode, opening an
// organisation, its roster, and adding a contact with the exact act payload.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { beforeEach, describe, expect, it } from "vitest";
import { h } from "vue";
import NetworkView from "../../src/screens/NetworkView.vue";
import { answerMain, mountMain } from "../support/main-page";
import * as served from "../support/served";

const person = (slug: string, threads: number, correspondent = true) =>
  served.identity({ slug, label: slug.toUpperCase(), handles: [`${slug}@x.test`], correspondence: served.correspondence({ threads, correspondent }) });
const org = (slug: string, members: string[]) =>
  served.identity({ slug, label: `Org ${slug}`, entity_kind: "org", contains: members.map((m) => `d2:identity:${m}`) });

function view() {
  const near = Array.from({ length: 20 }, (_, i) => `n${String(i).padStart(2, "0")}`);
  const big = Array.from({ length: 15 }, (_, i) => `b${String(i).padStart(2, "0")}`);
  return served.view({
    identities: [
      org("near", near),
      org("big", big),
      ...near.map((slug, i) => person(slug, 500 - i)),
      ...big.map((slug, i) => person(slug, 100 - i)),
      person("far1", 2),
      person("far2", 1),
      person("stranger", 0, false),
    ] as never,
  });
}

const acts = () => shell.calls("kl_act").map((call) => call["act"]);

beforeEach(() => {
  shell.reset();
  answerMain(shell, view());
  document.body.innerHTML = '<div id="app"></div>';
});

const screen = () => mountMain(() => h(NetworkView), "/network");

describe("the Network view", () => {
  it("list mode lists every correspondent, also those outside the closest set", async () => {
    const { wrapper } = await screen();
    expect(wrapper.find("[data-network-heading]").text()).toBe("People around you");
    await wrapper.find("[data-network-mode=list]").trigger("click");
    const listed = wrapper.findAll("[data-network-person]").map((entry) => entry.text());
    expect(listed).toHaveLength(37);
    expect(listed).toContain("FAR2");
    expect(listed).not.toContain("STRANGER");
    expect(wrapper.find("[data-network-mode=list]").attributes("aria-pressed")).toBe("true");
  });

  it("opening an organisation without the selection selects its first node; its roster shows 12 and 3 more", async () => {
    const { wrapper } = await screen();
    expect(wrapper.find("[data-network-name]").text()).toBe("N00");
    await wrapper.find(".network-map__more-orgs").trigger("click");
    expect(wrapper.find("[data-network-heading]").text()).toBe("More organizations");
    expect(wrapper.find("[data-network-hint]").text()).toBe("These organizations have no one in your closest set.");
    expect(wrapper.findAll("[data-network-org]").map((button) => button.text())).toEqual(["Org big"]);
    expect(wrapper.find("[data-network-ungrouped]").exists()).toBe(true);
    await wrapper.find("[data-network-org]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-network-heading]").text()).toBe("Org big");
    expect(wrapper.find("[data-network-name]").text()).toBe("B00");
    const roster = wrapper.find("[data-network-roster]");
    expect(roster.text()).toContain("In your Network · 15");
    expect(roster.findAll("[data-network-roster-entry]")).toHaveLength(12);
    expect(roster.find("[data-network-roster-hidden]").text()).toBe("3 more. Type a name to find them.");
    await roster.find("[data-network-roster-find]").setValue("b1");
    expect(wrapper.findAll("[data-network-roster-entry]")).toHaveLength(5);
    await wrapper.find("[data-network-back]").trigger("click");
    expect(wrapper.find("[data-network-heading]").text()).toBe("People around you");
  });

  it("Add someone: a choice already in the Network is plain text; another joins and is announced", async () => {
    shell.on("kl_act", () => ({ outputs: { slug: "stranger" } }));
    const { wrapper } = await screen();
    await wrapper.find("[data-network-add]").trigger("click");
    expect(document.activeElement).toBe(wrapper.find("[data-network-add-search]").element);
    await wrapper.find("[data-network-add-search]").setValue("far1");
    expect(wrapper.find('[data-network-choice="far1"]').text()).toBe("FAR1 · Already in your Network");
    expect(wrapper.find('[data-network-choice="far1"] button').exists()).toBe(false);
    await wrapper.find("[data-network-add-search]").setValue("strang");
    const button = wrapper.find('[data-network-choice="stranger"] button');
    await button.trigger("click");
    await button.trigger("click");
    await flushPromises();
    expect(acts()).toEqual([{ act: "join-network", slug: "stranger" }]);
    expect(wrapper.find("[data-network-add-said]").text()).toBe("STRANGER is in your Network.");
    expect((wrapper.find("[data-network-add-search]").element as HTMLInputElement).value).toBe("");
    await wrapper.find("[data-network-add-search]").setValue("zzz");
    expect(wrapper.find("[data-network-add-none]").text()).toBe("No contact matches that.");
  });
});
