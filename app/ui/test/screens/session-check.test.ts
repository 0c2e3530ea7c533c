// @vitest-environment happy-dom
// An open account without claims in the page's router over FakeShell: the session check
// says why there are none and offers "Try again", goes on by itself once the cloud's
// token verifies, and leaves for the sign-in card when no session is stored.

import { flushPromises } from "@vue/test-utils";
import { SignJWT, exportJWK, generateKeyPair } from "jose";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { answerBasics, openStep } from "../support/onboarding-page";
import { installHttp, type HttpAnswer, type HttpRequest } from "../support/page-peer";

const shell = new FakeShell().install();
const CLOUD = "https://cloud.test";
const { privateKey, publicKey } = await generateKeyPair("ES256", { extractable: true });
const jwk = { ...(await exportJWK(publicKey)), kid: "k1", alg: "ES256", use: "sig" };

function goodToken(): Promise<string> {
  const now = Math.floor(Date.now() / 1000);
  return new SignJWT({ sub: "acct-1", email: "ann@example.com", org: null })
    .setProtectedHeader({ alg: "ES256", kid: "k1" })
    .setIssuer(CLOUD)
    .setAudience("quenth-gate")
    .setIssuedAt(now - 10)
    .setExpirationTime(now + 600)
    .sign(privateKey);
}

/** The cloud's token endpoint answers as `token` says at the moment of the request. */
function serveCloud(token: () => HttpAnswer | Promise<HttpAnswer>): HttpRequest[] {
  return installHttp(shell, (request) => {
    const path = new URL(request.url).pathname;
    if (path === "/api/auth/jwks") return { status: 200, body: { keys: [jwk] } };
    if (path === "/api/auth/token") return token();
    return { status: 404 };
  });
}

let unmount: (() => void) | undefined;

/** A revealed workspace of an open account, opened at `path` with no claims cached. */
async function open(path: string) {
  const opened = await openStep(shell, path, {
    kv: [[["onboarding", "revealed"], true]],
    before: async ({ account }) => {
      await account.waitForAccount(true);
    },
  });
  unmount = () => opened.wrapper.unmount();
  const check = () => opened.wrapper.find("[data-session-check]");
  await until(() => !check().exists() || check().attributes("data-session-reason") !== "checking");
  await flushPromises();
  return opened;
}

/** Waits for `done` while the token's signature check runs outside the microtask queue. */
async function until(done: () => boolean): Promise<void> {
  const end = performance.now() + 10_000;
  while (!done() && performance.now() < end) {
    await flushPromises();
    await new Promise((resolve) => setImmediate(resolve));
  }
}

const tokenRequests = (log: HttpRequest[]) => log.filter((request) => request.url.endsWith("/api/auth/token")).length;

beforeEach(() => {
  shell.reset();
  answerBasics(shell);
  shell.answer("account_ready", { id: "acct-1", email: "ann@example.com" });
  document.body.innerHTML = '<div id="app"></div>';
  localStorage.clear();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});

afterEach(() => {
  unmount?.();
  unmount = undefined;
  vi.useRealTimers();
});

describe("the session check", () => {
  it.each([
    ["the cloud does not answer", () => Promise.reject("transport: connection refused"), "unreachable", "The sign-in service did not answer. Check your internet connection."],
    ["the cloud refuses the session", () => ({ status: 401 }), "refused", "The sign-in service did not accept your session. It may have ended: try again, or sign in again."],
    [
      "the token does not verify",
      async () => ({ status: 200, body: { token: `${(await goodToken()).slice(0, -4)}AAAA` } }),
      "unverified",
      "The sign-in service's answer did not pass Zelto's security check, so Zelto did not use it.",
    ],
  ] as const)("when %s, shows the reason and Try again instead of the sign-in card", async (_, answer, reason, text) => {
    const log = serveCloud(answer as () => HttpAnswer);
    const { router, wrapper } = await open("/commitments");
    expect(router.currentRoute.value.fullPath).toBe("/session-check?to=/commitments");
    expect(wrapper.find("[data-signin]").exists()).toBe(false);
    expect(wrapper.find("[data-shell-frame]").exists()).toBe(false);
    expect(wrapper.find("[data-session-check]").attributes("data-session-reason")).toBe(reason);
    expect(wrapper.find("h1").text()).toBe("Zelto can't confirm your sign-in");
    expect(wrapper.find("[data-session-reason-text]").text()).toBe(text);
    expect(wrapper.find("[data-session-retry]").text()).toBe("Try again");
    expect(wrapper.find("[data-session-sign-in]").exists()).toBe(reason === "refused");

    // Try again asks once more and stays while the cloud still fails.
    const before = tokenRequests(log);
    await wrapper.find("[data-session-retry]").trigger("click");
    await until(() => tokenRequests(log) > before && wrapper.find("[data-session-retry]").text() === "Try again");
    expect(tokenRequests(log)).toBe(before + 1);
    expect(router.currentRoute.value.path).toBe("/session-check");
  });

  it("goes on to the page it was headed for by itself once the token verifies, without a reload", async () => {
    let working = false;
    const log = serveCloud(async () => (working ? { status: 200, body: { token: await goodToken() } } : { status: 503 }));
    const { router, wrapper, account } = await open("/commitments");
    const reload = vi.spyOn(account.pageLocation, "reload").mockImplementation(() => {});
    expect(wrapper.find("[data-session-check]").attributes("data-session-reason")).toBe("unreachable");

    // Nothing happens between the tries; the next one, a few seconds on, finds the cloud back.
    working = true;
    await flushPromises();
    expect(router.currentRoute.value.path).toBe("/session-check");
    const asked = tokenRequests(log);
    await vi.advanceTimersByTimeAsync(5_000);
    await until(() => router.currentRoute.value.path !== "/session-check");
    expect(tokenRequests(log)).toBe(asked + 1);
    expect(router.currentRoute.value.path).toBe("/commitments");
    expect(JSON.parse(localStorage.getItem("qw.claims.v1") ?? "null").claims.sub).toBe("acct-1");
    expect(reload).not.toHaveBeenCalled();
  });

  it("sends the account whose session is not stored to the sign-in card, as before", async () => {
    serveCloud(() => Promise.reject("credential_missing: session"));
    const { router, wrapper } = await open("/commitments");
    await flushPromises();
    expect(router.currentRoute.value.path).toBe("/login");
    expect(wrapper.find("[data-signin]").exists()).toBe(true);

    // Once the missing session is known, the guard sends there at once.
    await router.push("/knowledge");
    await flushPromises();
    expect(router.currentRoute.value.path).toBe("/login");
  });
});
