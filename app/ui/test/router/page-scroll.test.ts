// @vitest-environment happy-dom
// A route change in the page's own router starts the new page at its top: the frame's
// scroller goes back to 0 (also when the screen stays mounted, as between two
// articles), and the focus moves to the main region without scrolling it.

import { flushPromises } from "@vue/test-utils";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { fixtureView } from "../support/main-page";
import { answerBasics, openStep } from "../support/onboarding-page";

const shell = new FakeShell().install();
const CLAIMS = { sub: "acct-1", email: "ann@example.com", org: null, iss: "https://cloud.test", aud: "quenth-gate", iat: 1, exp: 4102444800 };

beforeEach(() => {
  shell.reset();
  answerBasics(shell);
  shell
    .answer("kl_view", fixtureView())
    .answer("kl_actions", { actions: [] })
    .answer("sources_state", { sources: [] })
    .answer("channel_status", { connected: false });
  document.body.innerHTML = '<div id="app"></div>';
  localStorage.setItem("qw.claims.v1", JSON.stringify({ claims: CLAIMS, cachedAt: Date.now() }));
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

const scroller = () => document.querySelector<HTMLElement>(".shell-body");

describe("a route change", () => {
  it.each([
    ["to the account page", "/knowledge", "/user"],
    ["between two articles of one screen", "/knowledge/atlas", "/knowledge/beacon"],
  ])("%s starts at the top, with the focus on the main region", async (_, from, to) => {
    const { router } = await openStep(shell, from, { kv: [[["onboarding", "revealed"], true]] });
    expect(router.currentRoute.value.path).toBe(from);
    const before = scroller();
    expect(before).not.toBeNull();
    before!.scrollTop = 420;
    window.scrollTo({ top: 300 });
    const focus = vi.spyOn(HTMLElement.prototype, "focus");

    await router.push(to);
    await flushPromises();
    expect(router.currentRoute.value.path).toBe(to);
    expect(scroller()?.scrollTop).toBe(0);
    expect(window.scrollY).toBe(0);
    const at = focus.mock.contexts.lastIndexOf(document.getElementById("main"));
    expect(at).toBeGreaterThanOrEqual(0);
    expect(focus.mock.calls[at]).toEqual([{ preventScroll: true }]);
    focus.mockRestore();
  });
});
