// @vitest-environment happy-dom
// The page's start-up over FakeShell with fake timers: the account wait and its
// waiting screen, the early ends, and the window chrome. Every test loads the page's
// modules afresh, as a document load does.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { installKv } from "../support/page-peer";

const shell = new FakeShell().install();

// The error-report SDK wraps the global timers, which fights the fake ones; its own
// tests cover it.
vi.mock("../../src/errors/reporting", () => ({ setupErrorReporting: () => {} }));

async function loadPage() {
  vi.resetModules();
  const { startPage } = await import("../../src/start/start-page");
  const { pageStartOptions } = await import("../../src/start/mount");
  const options = pageStartOptions();
  return { options, started: startPage(options) };
}

const ACCOUNT = { id: "acct-1", email: "ann@example.com" };

function delayedAccount(ms: number) {
  shell.on("account_ready", () => new Promise((resolve) => setTimeout(() => resolve(ACCOUNT), ms)));
}

const app = () => document.getElementById("app");
const waitShown = () => document.querySelector("[data-account-wait]") !== null;

beforeEach(() => {
  shell.reset();
  installKv(shell);
  shell.answer("context_get", { kind: "production", label: "Work" });
  shell.answer("keyring_status", { state: "available" });
  shell.answer("updater_state", { state: "idle" });
  shell.answer("get_app_version", { version: "0.6.2", build: "19" });
  document.body.innerHTML = '<div id="app"></div>';
  history.replaceState(null, "", "/");
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the account wait", () => {
  it.each([
    [300, []],
    [1000, [400, 500, 999]],
  ])("an account answer at %i ms shows the waiting screen at %j", async (answerAt, shownAt) => {
    vi.useFakeTimers({ now: 0 });
    delayedAccount(answerAt);
    const { started } = await loadPage();
    const seen: number[] = [];
    for (const at of [100, 399, 400, 500, 999]) {
      await vi.advanceTimersByTimeAsync(at - Date.now());
      if (waitShown()) seen.push(at);
    }
    await vi.advanceTimersByTimeAsync(Math.max(0, answerAt + 10 - Date.now()));
    await started;
    expect(seen).toEqual(shownAt);
    expect(waitShown()).toBe(false);
    expect(document.querySelector("[data-screen]")).not.toBeNull();
  });

  it("an account that could not be opened shows the reason alone and mounts no app", async () => {
    shell.fail("account_ready", "account_open_failed:  the stored session was not read: boom ");
    const { started } = await loadPage();
    await started;
    expect(document.querySelector("[data-account-failure-reason]")?.textContent).toBe("the stored session was not read: boom");
    expect(document.querySelector("[data-screen]")).toBeNull();
  });

  it("a locked keyring mounts the app on /keyring", async () => {
    shell.fail("account_ready", "keyring_unavailable: x");
    const { options, started } = await loadPage();
    await started;
    await options.page.router?.isReady();
    await vi.waitFor(() => expect(options.page.router?.currentRoute.value.path).toBe("/keyring"));
    expect(document.querySelector("[data-keyring-state]")?.getAttribute("data-keyring-state")).toBe("locked");
  });

  it("a page opened at /login#signout mounts without asking for the account", async () => {
    history.replaceState(null, "", "/login#signout");
    shell.answer("account_ready", ACCOUNT);
    const { options, started } = await loadPage();
    await started;
    expect(options.page.app).not.toBeNull();
    expect(shell.calls("account_ready")).toEqual([]);
  });

  it("a failed context read leaves its sentence as the whole text of the app element", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("context_get", "nope");
    const { started } = await loadPage();
    await started;
    expect(app()?.textContent).toBe("Zelto could not learn which context this window belongs to: nope");
  });
});

describe("applyWindowChrome", () => {
  it.each([
    ["a Mac in the shell", true, "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15", "overlay", 1],
    ["Linux in the shell", true, "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", null, 0],
    ["a Mac outside the shell", false, "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2)", null, 0],
  ])("%s", async (_, inShell, userAgent, chrome, strips) => {
    document.documentElement.removeAttribute("data-window-chrome");
    const { applyWindowChrome } = await import("../../src/start/window-chrome");
    expect(applyWindowChrome(document, inShell, userAgent)).toBe(chrome !== null);
    applyWindowChrome(document, inShell, userAgent);
    expect(document.documentElement.getAttribute("data-window-chrome")).toBe(chrome);
    expect(document.querySelectorAll("[data-window-drag]").length).toBe(strips);
    expect(document.body.firstElementChild?.classList.contains("window-drag")).toBe(strips === 1);
  });
});
