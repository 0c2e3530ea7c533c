// `platform`, the events and the shared operations inside the program, over FakeShell.

import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";

const shell = new FakeShell().install();
const { hasShell, invokeCommand, listenEvent } = await import("../../src/platform/shell");
const { platform } = await import("../../src/platform/platform");
const { onPageEvent } = await import("../../src/platform/events");
const { PlatformError } = await import("../../src/platform/errors");

beforeEach(() => shell.reset());

async function failure(promise: Promise<unknown>): Promise<{ name: string; code: string; message: string }> {
  const error = await promise.then(
    () => expect.fail("resolved"),
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(PlatformError);
  const { name, code, message } = error as InstanceType<typeof PlatformError>;
  return { name, code, message };
}

describe("the shared operations", () => {
  it("finds the shell and passes arguments only when given", async () => {
    expect(hasShell).toBe(true);
    shell.answer("kl_stats", { records: 1 }).fail("kl_view", { kind: "starting" });
    expect(await invokeCommand("kl_stats")).toEqual({ records: 1 });
    await expect(invokeCommand("kl_view", { x: 1 })).rejects.toEqual({ kind: "starting" });
    expect(shell.log).toEqual([
      { cmd: "kl_stats", args: {} },
      { cmd: "kl_view", args: { x: 1 } },
    ]);
  });

  it("gives an event's handler the payload alone until it unsubscribes", async () => {
    const seen: unknown[] = [];
    const stop = await listenEvent("agent-event", (payload) => seen.push(payload));
    shell.emit("agent-event", { enabled: true });
    stop();
    shell.emit("agent-event", { enabled: false });
    expect(seen).toEqual([{ enabled: true }]);
  });
});

describe("the event table", () => {
  it.each([
    ["a numeric seq", { seq: 4, schema: "d2", key: "k" }, [{ seq: 4, schema: "d2", key: "k" }]],
    ["a seq in text", { seq: "4", schema: "d2", key: "k" }, []],
    ["no seq", { schema: "d2", key: "k" }, []],
    ["no key", { seq: 4, schema: "d2" }, []],
    ["no payload", null, []],
  ])("a kl-append with %s", async (_, payload, expected) => {
    const handler = vi.fn();
    platform.runtime.onAppend(handler);
    shell.emit("kl-append", payload);
    expect(handler.mock.calls.map(([notice]) => notice)).toEqual(expected);
  });

  it("calls briefing-ready and kl-resync handlers without a payload, and drops an unknown sync trigger", async () => {
    const calls: unknown[][] = [];
    await onPageEvent("briefing-ready", (...args) => calls.push(["briefing", ...args.filter((a) => a !== undefined)]));
    platform.runtime.onResync((...args: unknown[]) => calls.push(["resync", ...args]));
    await onPageEvent("sync-trigger", (trigger) => calls.push(["trigger", trigger]));
    shell.emit("briefing-ready", "2026-12-19");
    shell.emit("kl-resync");
    for (const kind of ["connected", "paused", "disconnected"]) shell.emit("sync-trigger", { kind, extra: 1 });
    expect(calls).toEqual([["briefing"], ["resync"], ["trigger", { kind: "connected" }], ["trigger", { kind: "disconnected" }]]);
  });

  it("unsubscribes at once, even before the subscription has settled", async () => {
    const handler = vi.fn();
    const stop = platform.onSignedIn(handler);
    expect(shell.listenerCount("signed-in")).toBe(1);
    stop();
    shell.emit("signed-in");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect([handler.mock.calls.length, shell.listenerCount("signed-in")]).toEqual([0, 0]);
  });
});

describe("platform in the program", () => {
  it.each([
    ["null", null, null],
    ["an account", { id: "u1", email: "a@b", extra: true }, { id: "u1", email: "a@b" }],
  ])("accountReady answering %s", async (_, answer, expected) => {
    shell.answer("account_ready", answer);
    expect(await platform.accountReady()).toEqual(expected);
  });

  it.each([
    ["an empty id", { id: "", email: "a@b" }],
    ["no email", { id: "u1" }],
    ["a text", "u1"],
  ])("accountReady answering %s fails", async (_, answer) => {
    shell.answer("account_ready", answer);
    expect(await failure(platform.accountReady())).toEqual({ name: "PlatformError", code: "transport", message: "account_ready answered an unexpected shape" });
  });

  it("maps the commands' failures", async () => {
    shell
      .fail("account_ready", "keyring_unavailable: the keyring is locked")
      .fail("secret_set", "keyring_unavailable: refused")
      .fail("runtime_start", { kind: "not-available-in-context", what: "the network", context: "sim", message: "m" })
      .fail("auth_begin", "cloud auth url not configured");
    expect(await failure(platform.accountReady())).toMatchObject({ code: "keyring_unavailable" });
    expect(await failure(platform.secrets.set("ai", { kind: "bearer", token: "t" }))).toMatchObject({ code: "keyring_unavailable" });
    expect(await failure(platform.runtime.start("ai"))).toMatchObject({ code: "transport", message: "m" });
    expect(await failure(platform.startLogin("signin"))).toMatchObject({ code: "transport", message: "cloud auth url not configured" });
  });

  it("wraps the store's failures under the scope sql", async () => {
    shell.fail("kv_set", "boom").fail("kv_get", { kind: "not-available-in-context", message: "Nobody is signed in." });
    expect(await failure(platform.store.set(["a"], 1))).toEqual({ name: "PlatformError", code: "store", message: "sql: boom" });
    expect(await failure(platform.store.get(["a"]))).toEqual({ name: "PlatformError", code: "store", message: "sql: Nobody is signed in." });
  });

  it("sends each operation's arguments as the program reads them", async () => {
    for (const cmd of ["kv_set", "kv_delete", "secret_set", "secret_delete", "runtime_start", "runtime_reconfigure", "open_external", "auth_begin", "autostart_set"]) shell.answer(cmd, null);
    shell.answer("kv_get", null).answer("secret_status", { configured: true, meta: { m: 1 } });
    expect(await platform.store.get(["onboarding", "step"])).toBeNull();
    await platform.store.set(["a", "b"], { v: [1] });
    await platform.store.set(["a"], "x", { expireInMs: 500 });
    await platform.store.delete(["a"]);
    await platform.secrets.set("ai", { kind: "bearer", token: "t", header: "x-api-key", scheme: "" });
    await platform.secrets.delete("ai_probe");
    expect(await platform.secrets.status("ai")).toEqual({ configured: true, meta: { m: 1 } });
    await platform.runtime.start("ai");
    await platform.runtime.reconfigure();
    await platform.openExternal("https://example.test/");
    await platform.startLogin("reconnect");
    await platform.setAutostart(true);
    expect(shell.log).toEqual([
      { cmd: "kv_get", args: { key: ["onboarding", "step"] } },
      { cmd: "kv_set", args: { key: ["a", "b"], value: { v: [1] } } },
      { cmd: "kv_set", args: { key: ["a"], value: "x", expireInMs: 500 } },
      { cmd: "kv_delete", args: { key: ["a"] } },
      { cmd: "secret_set", args: { name: "ai", credential: { kind: "bearer", token: "t", header: "x-api-key", scheme: "" }, meta: {} } },
      { cmd: "secret_delete", args: { name: "ai_probe" } },
      { cmd: "secret_status", args: { name: "ai" } },
      { cmd: "runtime_start", args: { credential: "ai" } },
      { cmd: "runtime_reconfigure", args: {} },
      { cmd: "open_external", args: { url: "https://example.test/" } },
      { cmd: "auth_begin", args: { mode: "reconnect" } },
      { cmd: "autostart_set", args: { enabled: true } },
    ]);
  });

  it.each([
    ["both true", { answer: { supported: true, enabled: true } }, { supported: true, enabled: true }],
    ["truthy values", { answer: { supported: 1, enabled: "yes" } }, { supported: false, enabled: false }],
    ["a failure", { error: { kind: "not-available-in-context", message: "m" } }, { supported: false, enabled: false }],
  ])("autostartStatus with %s", async (_, outcome, expected) => {
    if ("answer" in outcome) shell.answer("autostart_status", outcome.answer);
    else shell.fail("autostart_status", outcome.error);
    expect(await platform.autostartStatus()).toEqual(expected);
  });
});
