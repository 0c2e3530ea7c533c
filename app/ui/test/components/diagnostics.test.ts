// @vitest-environment happy-dom
// The Diagnostics tab and the claims pages over FakeShell and the fixture view: the
// ledger card's figures, the summaries, the set-aside notices, and the claims page's
// filters in the route query.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { h } from "vue";
import ClaimsView from "../../src/components/account/ClaimsView.vue";
import DiagnosticsPanel from "../../src/components/account/DiagnosticsPanel.vue";
import { answerMain, fixtureView, mountMain } from "../support/main-page";

beforeEach(() => {
  shell.reset();
  const served = fixtureView();
  served["notices"] = [
    { stage: "recognition", reason: "no-grounded-facts", subject: "merge:bo-chen:bo-c", detail: "" },
    { stage: "recognition", reason: "no-grounded-facts", subject: "network:owner", detail: "" },
  ];
  answerMain(shell, served);
  shell.answer("kl_health", { mode: "live" }).answer("kl_stats", { records: 12345, byType: { "entity-claim": 8, artifact: 1200 }, identities: 5 });
  document.body.innerHTML = '<div id="app"></div>';
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

describe("the diagnostics tab", () => {
  it("shows the ledger's figures grouped by the locale, the summaries and the set-aside group", async () => {
    const { wrapper } = await mountMain(() => h(DiagnosticsPanel), "/user?tab=diagnostics");
    expect(wrapper.find("[data-ledger-fact=records] dd").text()).toBe(new Intl.NumberFormat().format(12345));
    expect(wrapper.find("[data-ledger-fact=claims] dd").text()).toBe("8");
    expect(wrapper.findAll("[data-ledger-row]").map((row) => row.attributes("data-ledger-row"))).toEqual(["artifact", "entity-claim"]);
    expect(wrapper.find("[data-summary=claims] a").attributes("href")).toBe("/user/claims");
    expect(wrapper.find("[data-set-aside-group=no-grounded-facts]").text()).toBe("No grounded facts · 2Bo Chen and Bo C., Your own mailbox address");
  });

  it("reads statistics without byType as 0 record types and no rows", async () => {
    shell.answer("kl_stats", { records: 3, identities: 1 });
    const { wrapper } = await mountMain(() => h(DiagnosticsPanel), "/user?tab=diagnostics");
    expect(wrapper.find("[data-ledger-fact=types] dd").text()).toBe("0");
    expect(wrapper.findAll("[data-ledger-row]")).toEqual([]);
  });
});

describe("the claims page", () => {
  it("a kind that is no claim kind shows All pressed and every claim; blanks count as no search", async () => {
    const { wrapper, router } = await mountMain(() => h(ClaimsView), "/user/claims?kind=bogus");
    expect(wrapper.find("[data-claims-kind=all]").attributes("aria-pressed")).toBe("true");
    expect(wrapper.findAll("[data-claim]").length).toBe(8);
    await wrapper.find("[data-claims-search]").setValue("   ");
    await flushPromises();
    expect(router.currentRoute.value.query).toEqual({ kind: "bogus" });
    expect(wrapper.findAll("[data-claim]").length).toBe(8);
    expect(wrapper.find("[data-claims-meta]").text()).toMatch(/^8 claims from \d+ mails?$/);
    await wrapper.find("[data-claims-kind=attribute]").trigger("click");
    await flushPromises();
    expect(router.currentRoute.value.query).toEqual({ kind: "attribute" });
    expect(wrapper.find("[data-claims-meta]").text()).toBe("4 of 8 claims");
    await wrapper.find("[data-claims-page=backfill]").trigger("click");
    await flushPromises();
    expect(router.currentRoute.value.query).toEqual({ kind: "attribute", tab: "backfill" });
  });
});
