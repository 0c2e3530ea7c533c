// @vitest-environment happy-dom
// The page outside the program: the browser preview's platform and the clients' answers there.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { hasShell, invokeCommand } from "../../src/platform/shell";
import { FakeShell } from "../support/fake-shell";
import { platform, credentialHeader } from "../../src/platform/platform";
import { kl } from "../../src/platform/kl";
import { agentStatus } from "../../src/platform/agent";
import { appVersion, appVersionLabel } from "../../src/platform/config";

const sent: { url: string; headers: Record<string, string> }[] = [];

beforeEach(() => {
  sessionStorage.clear();
  sent.length = 0;
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    sent.push({ url, headers: Object.fromEntries(new Headers(init.headers)) });
    return new Response("ok");
  });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.unstubAllEnvs();
  vi.useRealTimers();
});

const failure = (promise: Promise<unknown>) =>
  promise.then(
    () => "resolved",
    (error: { name: string; code?: string; kind?: string; message: string }) => [error.name, error.code ?? error.kind, error.message],
  );

describe("the browser preview", () => {
  it("has no shell, and the program's parts answer as absent", async () => {
    expect(hasShell).toBe(false);
    expect(await failure(kl.view())).toEqual(["KlError", "unreachable", "the knowledge layer runs inside the desktop app"]);
    expect(appVersionLabel(await appVersion())).toBe("vdev");
    expect(await agentStatus()).toEqual({ enabled: false, running: false, signed_in: false, exe_path: "", socket_path: "", clients: [] });
    expect(await platform.accountReady()).toBeNull();
    expect(await platform.autostartStatus()).toEqual({ supported: false, enabled: false });
    expect(await failure(platform.setAutostart(true))).toEqual(["PlatformError", "not_ready", "autostart requires the desktop app"]);
    expect(await failure(platform.startLogin("signin"))).toEqual([
      "PlatformError",
      "not_ready",
      "the desktop sign-in flow needs the Zelto app — a browser preview has no loopback listener to finish it",
    ]);
  });

  it("stays without a shell that appears after the page has loaded", async () => {
    const late = new FakeShell().install().answer("kl_stats", {});
    try {
      await expect(invokeCommand("kl_stats")).rejects.toBe("not_ready: kl_stats needs the Zelto app");
      expect([hasShell, late.log]).toEqual([false, []]);
    } finally {
      late.uninstall();
    }
  });

  it("keeps development secrets in the tab and adds their header to a fetch", async () => {
    await platform.secrets.set("ai", { kind: "bearer", token: "k1", header: "x-api-key", scheme: "" }, { provider: "p" });
    expect(await platform.secrets.status("ai")).toEqual({ configured: true, meta: { provider: "p" } });
    expect(JSON.parse(sessionStorage.getItem("qw.dev.secrets.v1") ?? "{}")).toHaveProperty("ai");
    await platform.fetch({ url: "https://model.test/v1", credential: "ai" });
    expect(sent).toEqual([{ url: "https://model.test/v1", headers: { "x-api-key": "k1" } }]);
    await platform.secrets.delete("ai");
    expect(await platform.secrets.status("ai")).toEqual({ configured: false });
    expect(await failure(platform.fetch({ url: "https://model.test/v1", credential: "ai" }))).toEqual(["PlatformError", "credential_missing", 'no stored credential "ai"']);
  });

  it("in a built page, stores no secret and sends no credentialed request", async () => {
    vi.stubEnv("DEV", false);
    expect(await failure(platform.secrets.set("session", { kind: "bearer", token: "t" }))).toEqual(["PlatformError", "not_ready", "no storage for web secrets"]);
    expect(await platform.secrets.status("session")).toEqual({ configured: false });
    expect(await failure(platform.fetch({ url: "https://cloud.test/me", credential: "session" }))).toEqual(["PlatformError", "credential_missing", 'no stored credential "session"']);
    expect([sessionStorage.length, sent.length]).toEqual([0, 0]);
  });

  it.each([
    ["the defaults", { kind: "bearer", token: "t" }, ["Authorization", "Bearer t"]],
    ["a header and a scheme", { kind: "bearer", token: "t", header: "x-key", scheme: "Token" }, ["x-key", "Token t"]],
    ["an empty scheme", { kind: "bearer", token: "t", scheme: "" }, ["Authorization", "t"]],
    ["an empty token", { kind: "bearer", token: "" }, undefined],
  ] as const)("a credential with %s", (_, credential, header) => {
    expect(credentialHeader(credential)).toEqual(header);
  });

  it("forgets a store entry once it has expired", async () => {
    vi.useFakeTimers({ now: 1_000_000, toFake: ["Date"] });
    await platform.store.set(["a", "b"], { v: 1 }, { expireInMs: 500 });
    await platform.store.set(["c"], "kept");
    expect(await platform.store.get(["a", "b"])).toEqual({ v: 1 });
    vi.setSystemTime(1_000_500);
    expect([await platform.store.get(["a", "b"]), await platform.store.get(["c"])]).toEqual([null, "kept"]);
    expect(Object.keys(JSON.parse(sessionStorage.getItem("qw.dev.store.v1") ?? "{}"))).toEqual(['["c"]']);
  });
});
