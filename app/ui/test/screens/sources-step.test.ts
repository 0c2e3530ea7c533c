// @vitest-environment happy-dom
// The mail source step over FakeShell: registering the Gmail source, Google sign-in
// again when only that mends the access, the program's sign-in events, and the ticker.

import { flushPromises } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import records from "../fixtures/run-records.json";
import { FakeShell } from "../support/fake-shell";
import { answerBasics, openStep } from "../support/onboarding-page";

const shell = new FakeShell().install();
const CLOUD = "https://cloud.test";

const source = (credential: string, extra: Record<string, unknown> = {}) => ({ ...records.source, credential: { state: credential }, ...extra });

/** sources_register answers each given credential state in turn, the last one from then on. */
function registerAnswers(...states: (string | { error: unknown })[]) {
  let call = 0;
  shell.on("sources_register", () => {
    const next = states[Math.min(call, states.length - 1)];
    call += 1;
    if (typeof next === "object") throw next.error;
    return source(next as string);
  });
}

beforeEach(() => {
  shell.reset();
  answerBasics(shell, CLOUD);
  shell.answer("auth_begin", null);
  document.body.innerHTML = '<div id="app"></div>';
  localStorage.clear();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

type Page = Awaited<ReturnType<typeof openStep>>;
const text = (page: Page, selector: string) => page.wrapper.find(selector).text();

async function click(page: Page, selector: string) {
  await page.wrapper.find(selector).trigger("click");
  await flushPromises();
}

describe("connecting Gmail", () => {
  it.each([
    ["a name entered in this session", { user_name: " Ann Lee " }, { kind: "gmail", userName: "Ann Lee" }],
    ["a blank name", { user_name: "   " }, { kind: "gmail" }],
    ["no identity entered in this session", null, { kind: "gmail" }],
  ])("with %s shows the mailbox size and tells the ticker", async (_name, identity, sent) => {
    registerAnswers("ok");
    const page = await openStep(shell, "/setup/sources");
    page.onboarding.useOnboardingStore(page.pinia).identityData = identity;
    expect(text(page, "[data-sources-sub]")).toBe("We show the mailbox size here. The next screen reads the last 7 days.");
    await click(page, "[data-source-connect]");
    expect(shell.calls("sources_register")).toEqual([sent]);
    expect(text(page, "[data-source-account]")).toBe("ann@example.com · 12345 messages");
    expect(text(page, "[data-source-pill]")).toBe("connected");
    expect(text(page, "[data-ticker-status]")).toBe("Connected · 12345 messages");
    expect(text(page, "[data-source-connect]")).toBe("Connected");
    expect(page.wrapper.find("[data-sources-continue]").attributes("disabled")).toBeUndefined();
    await click(page, "[data-sources-continue]");
    expect(page.router.currentRoute.value.path).toBe("/setup/build");
  });

  it("an expired access opens Google sign-in once on the click; the next sign-in reconnects by itself and opens nothing", async () => {
    registerAnswers("expired");
    const page = await openStep(shell, "/setup/sources");
    await click(page, "[data-source-connect]");
    expect(shell.calls("auth_begin")).toEqual([{ mode: "reconnect" }]);
    expect(text(page, "[data-source-note]")).toBe("Finish signing in with Google in your browser.");

    shell.emit("signed-in");
    await flushPromises();
    expect(shell.calls("sources_register")).toHaveLength(2);
    expect(shell.calls("auth_begin")).toHaveLength(1);
    expect(page.wrapper.find("[data-source-note]").exists()).toBe(false);
    expect(text(page, "[data-source-error]")).toBe("⚠ There is no working Google access for this mailbox. Sign in with Google again to reconnect it.");
    expect(text(page, "[data-source-connect]")).toBe("Connect Google");
    expect(page.wrapper.find("[data-source-connect]").attributes("data-gmail-action")).toBe("google-signin");
  });

  it("a missing Gmail permission opens sign-in and keeps the permission sentence", async () => {
    registerAnswers("permission-missing");
    const page = await openStep(shell, "/setup/sources");
    await click(page, "[data-source-connect]");
    expect(shell.calls("auth_begin")).toEqual([{ mode: "reconnect" }]);
    expect(text(page, "[data-source-error]")).toBe(
      "⚠ Google did not give Zelto permission to read your Gmail. Choose Connect Google, and on Google's page tick the box for Gmail.",
    );
  });

  it("another Google account names the owner's address", async () => {
    localStorage.setItem("qw.claims.v1", JSON.stringify({ claims: { sub: "acct-1", email: "ann@example.com", org: null, iss: CLOUD, aud: "quenth-gate", iat: 1, exp: 2 }, cachedAt: 0 }));
    registerAnswers("expired");
    const page = await openStep(shell, "/setup/sources");
    await click(page, "[data-source-connect]");
    shell.emit("google-account-mismatch");
    await flushPromises();
    expect(text(page, "[data-source-error]")).toBe("⚠ Use the Google account with the same address as your Zelto account (ann@example.com).");
    expect(page.wrapper.find("[data-source-note]").exists()).toBe(false);
  });

  it("a source that did not answer says so; a connection after an error leaves only the connected row", async () => {
    registerAnswers({ error: { kind: "source-not-answered", message: "timed out" } }, "ok");
    const page = await openStep(shell, "/setup/sources");
    await click(page, "[data-source-connect]");
    const sentence = "Google did not answer, so Gmail is not connected yet. Choose Reconnect to try again.";
    expect(text(page, "[data-source-error]")).toBe(`⚠ ${sentence}`);
    expect(text(page, "[data-source-connect]")).toBe("Reconnect");
    expect(text(page, "[data-ticker-status]")).toBe("Connection error");
    expect(page.wrapper.findAll("[data-ticker-row]").map((row) => row.text())).toEqual([`!⚠ ${sentence}`]);

    await click(page, "[data-source-connect]");
    const rows = page.wrapper.findAll("[data-ticker-row]");
    expect(rows).toHaveLength(1);
    expect(rows[0]?.classes()).toContain("ticker__row--connected");
    expect(rows[0]?.text()).toBe("✓● Gmail connected · read-only");
  });

  it("a credential state the page does not know leaves the source idle without an error", async () => {
    registerAnswers("revoked-somehow");
    const page = await openStep(shell, "/setup/sources");
    await click(page, "[data-source-connect]");
    expect(page.wrapper.find("[data-source-error]").exists()).toBe(false);
    expect(text(page, "[data-source-connect]")).toBe("Connect");
    expect(shell.calls("auth_begin")).toEqual([]);
  });
});
