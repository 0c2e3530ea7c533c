// @vitest-environment happy-dom
// The capability screen over the fixture view and a served catalogue: which list a route
// shows, the detail's shapes and connections, and the forms' exact act payloads.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { beforeEach, describe, expect, it } from "vitest";
import { h, ref } from "vue";
import CapabilityView from "../../src/screens/CapabilityView.vue";
import { answerMain, fixtureView, mountMain } from "../support/main-page";

type View = Record<string, any>;

const CATALOGUE = {
  capability: "kl",
  operations: [
    { name: "create-person", intent: "add a person", inputs: ["label", "notes"], outputs: [] },
    { name: "edit-identity", intent: "edit", inputs: ["target_id", "label", "rationale?"], outputs: [] },
    { name: "tag-identity", intent: "tag", inputs: ["identity_ref", "other_ref", "tag"], outputs: [] },
  ],
};

function view(): View {
  const served = fixtureView() as View;
  served.meetings = [{ id: "m1", title: "Standup" }];
  served.people = [];
  served.identities.push({ id: true, slug: "flagged", label: "Flagged", shapes: [], chips: ["a", 2, true] });
  return served;
}

const acts = () => shell.calls("kl_act").map((call) => call["act"]);

beforeEach(() => {
  shell.reset();
  answerMain(shell, view());
  shell.answer("kl_actions", CATALOGUE);
  document.body.innerHTML = '<div id="app"></div>';
});

const screen = (route: string) => mountMain(() => h(CapabilityView, { route }));

describe("the capability list", () => {
  it("an unlisted route is empty even when the view holds items", async () => {
    const { wrapper } = await screen("meetings");
    expect(wrapper.find("[data-empty-kind]").text()).toBe("No meetings yet.");
    expect(wrapper.find("[data-cap-item]").exists()).toBe(false);
    expect(wrapper.find("[data-frame-title]").text()).toBe("Meetings");
  });

  it("\"people\" offers New Person from create-person; its form sends the typed values in input order", async () => {
    const { wrapper } = await screen("people");
    const create = wrapper.find("[data-cap-create]");
    expect(create.text()).toBe("New Person");
    await create.trigger("click");
    expect(wrapper.find("[data-cap-form] h2").text()).toBe("Create Person");
    expect(wrapper.find("textarea[data-cap-input=notes]").attributes("rows")).toBe("3");
    await wrapper.find("input[data-cap-input=label]").setValue("Ada");
    await wrapper.find("[data-cap-form]").trigger("submit");
    await flushPromises();
    expect(acts()).toEqual([{ act: "create-person", label: "Ada", notes: "" }]);
    expect(wrapper.find("[data-cap-form]").exists()).toBe(false);
    expect(wrapper.find("[data-cap-list]").exists()).toBe(true);
  });

  it("a refused act keeps the form with its values and shows the error, else \"Action failed.\"", async () => {
    shell.fail("kl_act", { kind: "refused", message: "That label is taken." });
    const { wrapper } = await screen("people");
    await wrapper.find("[data-cap-create]").trigger("click");
    await wrapper.find("input[data-cap-input=label]").setValue("Ada");
    await wrapper.find("[data-cap-form]").trigger("submit");
    await flushPromises();
    expect(wrapper.find("[data-cap-error]").text()).not.toBe("");
    expect((wrapper.find("input[data-cap-input=label]").element as HTMLInputElement).value).toBe("Ada");
  });
});

describe("the capability detail", () => {
  it("chips, the em dash, connections strongest first and the item operations", async () => {
    const { wrapper } = await screen("identities");
    await wrapper.find('[data-cap-item="d2:identity:jane-roe"]').trigger("keydown", { key: "Enter" });
    const detail = wrapper.find("[data-cap-detail]");
    expect(detail.find("[data-cap-title]").text()).toBe("Jane Roe");
    expect(detail.find("[data-cap-field=contains]").text()).toBe("Contains: —");
    const rows = detail.findAll("[data-cap-connection]").map((row) => row.text());
    expect(rows).toHaveLength(2);
    expect(rows[0]).toContain("80% ");
    expect(rows[1]).toContain("60% ");
    expect(detail.findAll("[data-cap-op]").map((button) => button.text())).toEqual(["Edit Identity", "Tag Identity"]);
    await detail.find("[data-cap-back]").trigger("click");
    expect(wrapper.find("[data-cap-list]").exists()).toBe(true);
  });

  it("an item whose first reference is true sends \"\" in every reference input", async () => {
    const { wrapper } = await screen("identities");
    const card = wrapper.findAll("[data-cap-item]").find((item) => item.text().startsWith("Flagged"));
    await card!.trigger("click");
    expect(wrapper.findAll("[data-cap-chip]").map((chip) => chip.text())).toEqual(["a", "2", "true"]);
    await wrapper.find("[data-cap-op=tag-identity]").trigger("click");
    expect(wrapper.find("input[data-cap-input=identity_ref]").attributes("type")).toBe("hidden");
    await wrapper.find("input[data-cap-input=tag]").setValue("vip");
    await wrapper.find("[data-cap-form]").trigger("submit");
    await flushPromises();
    expect(acts()).toEqual([{ act: "tag-identity", identity_ref: "", other_ref: "", tag: "vip" }]);
  });

  it("an edit fills target_id from the item and keeps an optional input's name", async () => {
    const { wrapper } = await screen("identities");
    await wrapper.find('[data-cap-item="d2:identity:jane-roe"]').trigger("click");
    await wrapper.find("[data-cap-op=edit-identity]").trigger("click");
    await wrapper.find("[data-cap-form]").trigger("submit");
    await flushPromises();
    expect(acts()).toEqual([{ act: "edit-identity", target_id: "d2:identity:jane-roe", label: "", "rationale?": "" }]);
  });

  it("a change of route clears the selection", async () => {
    const route = ref("identities");
    const { wrapper } = await mountMain(() => h(CapabilityView, { route: route.value }));
    await wrapper.find('[data-cap-item="d2:identity:jane-roe"]').trigger("click");
    expect(wrapper.find("[data-cap-detail]").exists()).toBe(true);
    route.value = "records";
    await flushPromises();
    route.value = "identities";
    await flushPromises();
    expect(wrapper.find("[data-cap-detail]").exists()).toBe(false);
    expect(wrapper.find("[data-cap-list]").exists()).toBe(true);
  });
});
