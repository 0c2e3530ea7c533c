// @vitest-environment happy-dom
// The Review screen: the passes only once the view holds an article, their exact
// commands, result lines and refusals.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { beforeEach, describe, expect, it } from "vitest";
import { h } from "vue";
import ReviewView from "../../src/screens/ReviewView.vue";
import { answerMain, fixtureView, mountMain } from "../support/main-page";

beforeEach(() => {
  shell.reset();
  document.body.innerHTML = '<div id="app"></div>';
});

const screen = () => mountMain(() => h(ReviewView), "/review");

describe("the Review view", () => {
  it("without an article: no pass buttons and no conflicts counted", async () => {
    const view = fixtureView() as Record<string, unknown>;
    view["articles"] = [];
    answerMain(shell, view);
    const { wrapper } = await screen();
    expect(wrapper.find("[data-review-actions]").exists()).toBe(false);
    expect(wrapper.find("[data-frame-title]").text()).toBe("Review");
    expect(wrapper.find("[data-conflict]").exists()).toBe(false);
  });

  it("an agent pass with two error records, withheld grant; a keyless re-check", async () => {
    answerMain(shell, fixtureView());
    shell.answer("kl_run_agent", { resolved: 1, abstained: 0, errors: [{ conflict_ref: "c1", error: "x" }, { conflict_ref: "c2", error: "y" }], agent: "a" });
    shell.fail("kl_refine", { kind: "keyless", message: "no key" });
    const { wrapper } = await screen();
    expect(wrapper.find("[data-conflict]").exists()).toBe(true);
    await wrapper.find("[data-review-withhold]").setValue(true);
    await wrapper.find("[data-review-agent]").trigger("click");
    await wrapper.find("[data-review-agent]").trigger("click");
    await flushPromises();
    expect(shell.calls("kl_run_agent")).toEqual([{ grant: false }]);
    expect(wrapper.find("[data-review-agent-line]").text()).toContain("Resolved 1 · abstained 0 · 2 error(s)");
    expect(wrapper.findAll("[data-review-agent-error]").map((span) => span.text())).toEqual(['{"conflict_ref":"c1","error":"x"}', '{"conflict_ref":"c2","error":"y"}']);
    await wrapper.find("[data-review-refine]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-review-refine-line]").text()).toBe("AI is offline (keyless mode).");
  });
});
