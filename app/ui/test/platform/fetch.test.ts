// HTTP through the program: the streaming answer of `platform_fetch` and credentialFetch.

import { beforeEach, describe, expect, it } from "vitest";
import { FakeShell } from "../support/fake-shell";

const shell = new FakeShell().install();
const { platform } = await import("../../src/platform/platform");
const { credentialFetch } = await import("../../src/platform/fetch");

beforeEach(() => shell.reset());

const bytes = (text: string) => [...new TextEncoder().encode(text)];
const started = (headers: unknown, status = 200) => ({ event: "started", data: { status, headers } });
const chunk = (text: string) => ({ event: "chunk", data: { bytes: bytes(text) } });
const finished = { event: "finished" };

async function outcome(promise: Promise<Response>): Promise<unknown> {
  try {
    const response = await promise;
    try {
      return { status: response.status, type: response.headers.get("content-type"), body: await response.text() };
    } catch (error) {
      return { status: response.status, bodyFailed: describeError(error) };
    }
  } catch (error) {
    return { failed: describeError(error) };
  }
}

function describeError(error: unknown): unknown {
  const { name, message, code } = error as { name: string; message: string; code?: string };
  return code === undefined ? [name, message] : [name, code, message];
}

describe("a request with a credential", () => {
  const cases: [string, unknown[], { value: unknown } | { error: unknown } | undefined, unknown][] = [
    ["header pairs and two chunks", [started([["content-type", "application/json"], ["x-a", "1"]]), chunk('{"a":'), chunk("1}"), finished], undefined, { status: 200, type: "application/json", body: '{"a":1}' }],
    ["headers as a plain object", [started({ "Content-Type": "text/plain" }, 201), chunk("ok"), finished], undefined, { status: 201, type: "text/plain", body: "ok" }],
    ["a chunk before started", [chunk("x"), started([]), finished], undefined, { failed: ["PlatformError", "transport", "protocol violation: chunk before started"] }],
    ["finished before started", [finished], undefined, { failed: ["PlatformError", "transport", "protocol violation: finished before started"] }],
    ["an error before started", [{ event: "error", data: { message: "connection refused" } }], undefined, { failed: ["PlatformError", "transport", "connection refused"] }],
    ["an error after started", [started([]), chunk("par"), { event: "error", data: { message: "reset" } }], undefined, { status: 200, bodyFailed: ["PlatformError", "transport", "reset"] }],
    ["a refused command", [], { error: "url_not_allowed: no key goes over plain http to http://x.test/" }, { failed: ["PlatformError", "url_not_allowed", "url_not_allowed: no key goes over plain http to http://x.test/"] }],
    ["a command failing after started", [started([]), chunk("a")], { error: "transport: cut" }, { status: 200, bodyFailed: ["PlatformError", "transport", "transport: cut"] }],
    ["events after finished", [started([]), chunk("a"), finished, chunk("b"), { event: "error", data: { message: "late" } }], undefined, { status: 200, type: null, body: "a" }],
  ];
  it.each(cases)("%s", async (_, messages, then, expected) => {
    shell.script("platform_fetch", messages, then);
    expect(await outcome(platform.fetch({ url: "https://x.test/me", credential: "session" }))).toEqual(expected);
  });

  it("sends the request with a channel of its own and closes it at the end", async () => {
    shell.script("platform_fetch", [started([]), finished]);
    await (await platform.fetch({ url: "https://x.test/a", credential: "ai", method: "POST", headers: { "x-b": "2" }, body: "{}" })).text();
    shell.script("platform_fetch", [started([]), finished]);
    await (await platform.fetch({ url: "https://x.test/b", credential: "ai_probe" })).text();
    expect(shell.calls("platform_fetch")).toEqual([
      { req: { url: "https://x.test/a", method: "POST", headers: { "x-b": "2" }, credential: "ai", body: "{}" }, onEvent: { __zeltoChannel: 1 } },
      { req: { url: "https://x.test/b", method: "GET", headers: {}, credential: "ai_probe" }, onEvent: { __zeltoChannel: 2 } },
    ]);
    expect(shell.channels.map((channel) => channel.closed)).toEqual([true, true]);
  });
});

describe("a request without a credential", () => {
  it("goes to the shell's HTTP plug-in", async () => {
    shell.on("plugin:http|fetch", () => new Response("models", { status: 200 }));
    const response = await platform.fetch({ url: "http://localhost:11434/v1/models", headers: { accept: "application/json" } });
    expect(await response.text()).toBe("models");
    expect(shell.log).toEqual([{ cmd: "plugin:http|fetch", args: { url: "http://localhost:11434/v1/models", method: "GET", headers: { accept: "application/json" }, body: null } }]);
  });
});

describe("credentialFetch", () => {
  it("turns fetch arguments into a request with the credential", async () => {
    shell.script("platform_fetch", [started([]), chunk("t"), finished]);
    const send = credentialFetch("session");
    const response = await send(new URL("https://cloud.test/api/auth/token"), { method: "POST", headers: new Headers({ "Content-Type": "application/json" }), body: '{"x":1}' });
    expect(await response.text()).toBe("t");
    expect(shell.calls("platform_fetch")[0]?.["req"]).toEqual({ url: "https://cloud.test/api/auth/token", method: "POST", headers: { "content-type": "application/json" }, body: '{"x":1}', credential: "session" });
  });

  it("rejects at once for a signal already aborted, without a call", async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(credentialFetch("ai")("https://x.test/", { signal: controller.signal })).rejects.toMatchObject({ name: "AbortError", message: "Aborted" });
    expect(shell.log).toEqual([]);
  });

  it("settles only the page's promise on an abort; the program's transfer runs on", async () => {
    let channel: import("../support/fake-shell").FakeChannel | undefined;
    shell.on("platform_fetch", (_, given) => {
      channel = given;
      return null;
    });
    const controller = new AbortController();
    const pending = credentialFetch("ai")("https://x.test/", { signal: controller.signal });
    await new Promise((resolve) => setTimeout(resolve, 0));
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    expect(channel?.closed).toBe(false);
    channel?.send(started([]));
    channel?.send(finished);
    expect(shell.calls("platform_fetch")).toHaveLength(1);
  });
});
