// The AI provider probe against loopback fake servers (an OpenAI-compatible one and an
// Anthropic-style one, Node http servers on 127.0.0.1), the address rules and the
// account AI-service reconcile.

import { createServer, request as httpRequest, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { installHttp, installKv, type HttpRequest } from "../support/page-peer";

const shell = new FakeShell().install();
const { testProvider, saveProvider, reconcileAccountAi } = await import("../../src/ai/connection");
const { isLocalNetwork, parseAddress } = await import("../../src/ai/address");

type Route = (req: IncomingMessage, body: string, res: ServerResponse) => void;

async function startServer(route: { current: Route }): Promise<{ server: Server; port: number }> {
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => route.current(req, body, res));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, port: (server.address() as AddressInfo).port };
}

const openAiRoute = { current: (() => {}) as Route };
const anthropicRoute = { current: (() => {}) as Route };
const openAi = await startServer(openAiRoute);
const anthropic = await startServer(anthropicRoute);
const held: ServerResponse[] = [];

afterAll(async () => {
  for (const res of held) res.destroy();
  await Promise.all([openAi.server, anthropic.server].map((server) => new Promise((resolve) => server.close(resolve))));
});

function json(res: ServerResponse, status: number, body: unknown) {
  res.writeHead(status, { "content-type": "application/json" });
  res.end(JSON.stringify(body));
}

/** Forwards the page's HTTP to the fake servers; Anthropic's public host lands on the Anthropic-style one. */
function forward(request: HttpRequest): Promise<{ status: number; body: string }> {
  const url = new URL(request.url);
  const port = url.hostname === "api.anthropic.com" ? anthropic.port : Number(url.port);
  return new Promise((resolve, reject) => {
    const out = httpRequest({ host: "127.0.0.1", port, path: url.pathname, method: request.method, headers: request.headers }, (res) => {
      let body = "";
      res.on("data", (chunk) => (body += chunk));
      res.on("end", () => resolve({ status: res.statusCode ?? 0, body }));
    });
    out.on("error", reject);
    if (request.body !== null) out.write(request.body);
    out.end();
  });
}

let requests: HttpRequest[];
let secrets: Map<string, { credential: unknown; meta: Record<string, unknown> }>;

beforeEach(() => {
  shell.reset();
  installKv(shell);
  requests = installHttp(shell, forward);
  secrets = new Map();
  shell.on("secret_set", (args) => void secrets.set(String(args["name"]), { credential: args["credential"], meta: args["meta"] as Record<string, unknown> }));
  shell.on("secret_delete", (args) => void secrets.delete(String(args["name"])));
  shell.on("secret_status", (args) => {
    const secret = secrets.get(String(args["name"]));
    return secret === undefined ? { configured: false } : { configured: true, meta: secret.meta };
  });
  shell.answer("runtime_reconfigure", null);
  shell.answer("get_app_config", { cloudAuthUrl: `http://127.0.0.1:${anthropic.port}` });
});

afterEach(() => {
  vi.useRealTimers();
});

const local = (path = "/v1") => ({ provider: "openai_compatible" as const, apiKey: "", baseUrl: `http://127.0.0.1:${openAi.port}${path}` });
const thinking = { choices: [{ message: { content: "<think>hmm</think>OK" }, finish_reason: "stop" }] };
const plain = { choices: [{ message: { content: "OK" }, finish_reason: "stop" }] };

function openAiServer(chat: (body: Record<string, unknown>) => unknown, models: unknown = { data: [{ id: "llama-3" }, { id: "Qwen3.8-Instruct-27B-Q4" }] }) {
  openAiRoute.current = (req, body, res) => {
    if (req.url === "/v1/models") json(res, 200, models);
    else json(res, 200, chat(JSON.parse(body)));
  };
}

describe("the OpenAI-compatible probe", () => {
  it("names the server when it has no matching model", async () => {
    openAiServer(() => plain, { data: [{ id: "qwen3.8-7b" }, { id: 27 }] });
    expect(await testProvider(local())).toEqual({ ok: false, error: `Your server at 127.0.0.1:${openAi.port} has no Qwen3.8-27B model. Install it (step 1), then test again.` });
  });

  it("fails when the thinking persists with reasoning_effort none", async () => {
    openAiServer(() => thinking);
    expect(await testProvider(local())).toEqual({ ok: false, error: "Zelto cannot turn off the model's thinking on this server. Update the server software and test again." });
    expect(requests.map((request) => new URL(request.url).pathname)).toEqual(["/v1/models", "/v1/chat/completions", "/v1/chat/completions"]);
  });

  it("saves thinking_off reasoning_effort when reasoning_effort none stops the thinking", async () => {
    openAiServer((body) => (body["reasoning_effort"] === "none" ? plain : thinking));
    const probe = await testProvider(local("/v1/"));
    expect(probe).toMatchObject({ ok: true, model: "Qwen3.8-Instruct-27B-Q4", reasoningEffortNone: true });
    expect(await saveProvider(local("/v1/"), probe)).toEqual({ valid: true });
    expect(secrets.get("ai")).toEqual({
      credential: { kind: "bearer", token: "" },
      meta: { provider: "openai_compatible", endpoint: `http://127.0.0.1:${openAi.port}/v1`, model: "Qwen3.8-Instruct-27B-Q4", thinking_off: "reasoning_effort" },
    });
    // A server on this computer is probed with the plain fetch, with no stored credential.
    expect(requests.every((request) => request.credential === undefined)).toBe(true);
  });

  it("gives up on a server that takes 16 seconds after 15", async () => {
    openAiRoute.current = (_req, _body, res) => void held.push(res);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const probe = testProvider(local());
    await vi.advanceTimersByTimeAsync(16_000);
    expect(await probe).toEqual({ ok: false, error: `127.0.0.1:${openAi.port} did not answer in 15 seconds.` });
  });
});

describe("saving an own provider", () => {
  it("marks it as the open account's own choice, so a later reconcile leaves it", async () => {
    const account = await import("../../src/session/account");
    shell.answer("account_ready", { id: "acct-1", email: "ann@example.com" });
    await account.waitForAccount(true);
    anthropicRoute.current = (_req, _body, res) => json(res, 200, {});
    const input = { provider: "bedrock" as const, apiKey: "k", region: "eu-west-1" };
    expect(await saveProvider(input, { ok: true, model: "anthropic.claude-haiku-4-5", ms: 3 })).toEqual({ valid: true });
    expect(shell.calls("kv_set")).toEqual([{ key: ["ai", "source"], value: { source: "own", sub: "acct-1" } }]);
    expect(secrets.get("ai")?.meta).toEqual({ provider: "bedrock", endpoint: "https://bedrock-runtime.eu-west-1.amazonaws.com/anthropic", model: "anthropic.claude-haiku-4-5", region: "eu-west-1" });
    const claims = { sub: "acct-1", email: "ann@example.com", org: null, iss: "x", aud: "quenth-gate", iat: 1, exp: 2 };
    expect(await reconcileAccountAi(claims)).toEqual({ action: "unchanged" });
    expect(requests).toEqual([]);
  });
});

describe("the Anthropic probe", () => {
  it.each([
    [401, { error: { message: "bad" } }, "The provider refused the key. Check the key and try again."],
    [403, { error: { message: `${"x".repeat(300)}.` } }, `The provider refused the request: ${"x".repeat(199)}…. Check the key and the model access for Claude Haiku 4.5.`],
    [404, {}, "This Anthropic account cannot use Claude Haiku 4.5. Check the account and test again."],
    [529, { message: "Overloaded." }, "The provider answered with HTTP 529: Overloaded."],
  ])("status %i", async (status, body, error) => {
    anthropicRoute.current = (_req, _body, res) => json(res, status, body);
    expect(await testProvider({ provider: "anthropic", apiKey: " sk-1 " })).toEqual({ ok: false, error });
    expect(requests.map((request) => request.credential)).toEqual(["ai_probe"]);
    expect(secrets.has("ai_probe")).toBe(false);
  });

  it("stores the probe key bare in x-api-key and deletes it after a success", async () => {
    let seen: IncomingMessage | undefined;
    anthropicRoute.current = (req, _body, res) => {
      seen = req;
      json(res, 200, { id: "msg" });
    };
    expect(await testProvider({ provider: "anthropic", apiKey: " sk-1 " })).toMatchObject({ ok: true, model: "claude-haiku-4-5" });
    expect(shell.calls("secret_set")[0]).toEqual({ name: "ai_probe", credential: { kind: "bearer", token: "sk-1", header: "x-api-key", scheme: "" }, meta: { provider: "anthropic", endpoint: "https://api.anthropic.com" } });
    expect(seen?.headers["anthropic-version"]).toBe("2023-06-01");
    expect(shell.calls("secret_delete")).toEqual([{ name: "ai_probe" }]);
  });
});

describe("isLocalNetwork", () => {
  it.each([
    ["http://192.168.4.7:11434", true],
    ["http://modelbox:8080", true],
    ["http://nas.home.arpa", true],
    ["http://[fd12::1]", true],
    ["http://[fe80::2]", true],
    ["http://[::ffff:c0a8:0101]", true],
    ["http://100.64.0.9", true],
    ["http://[2001:db8::1]", false],
    ["https://api.example.com", false],
    ["http://172.32.0.1", false],
  ])("%s is local: %s", (address, localOne) => {
    expect(isLocalNetwork(parseAddress(address) as URL)).toBe(localOne);
  });
});

describe("reconcileAccountAi", () => {
  const NOW = 1_800_000_000_000;
  const claims = { sub: "acct-1", email: "ann@example.com", org: null, iss: "x", aud: "quenth-gate", iat: 1, exp: 2 };
  const relay = () => {
    anthropicRoute.current = (req, _body, res) => (req.url === "/me/ai-credential" ? json(res, 200, { relay_token: "relay-1", endpoint: "https://relay.example.com/v1" }) : json(res, 404, {}));
  };

  it.each([
    [59, { action: "unchanged" }],
    [61, { action: "connected" }],
  ])("an account credential minted %i minutes ago", async (minutes, action) => {
    relay();
    secrets.set("ai", { credential: {}, meta: { provider: "company", endpoint: "relay", minted_at: String(NOW - minutes * 60_000), sub: "acct-1" } });
    expect(await reconcileAccountAi(claims, () => NOW)).toEqual(action);
    if (minutes === 61) {
      expect(secrets.get("ai")).toEqual({ credential: { kind: "bearer", token: "relay-1" }, meta: { provider: "company", endpoint: "relay.example.com", minted_at: String(NOW), sub: "acct-1" } });
      expect(requests.map((request) => [new URL(request.url).pathname, request.credential])).toEqual([["/me/ai-credential", "session"]]);
    }
  });

  it("leaves an unmarked own provider alone and never asks for the account credential", async () => {
    relay();
    secrets.set("ai", { credential: {}, meta: { provider: "openai_compatible", endpoint: "http://modelbox:8080", model: "q" } });
    expect(await reconcileAccountAi(claims, () => NOW)).toEqual({ action: "unchanged" });
    expect(requests).toEqual([]);
  });

  it.each([
    ["missing", undefined],
    ["an unsupported provider", { provider: "gemini" }],
    ["another account's credential", { provider: "company", minted_at: String(NOW), sub: "acct-2" }],
  ])("connects the account service when the stored credential is %s", async (_, meta) => {
    relay();
    if (meta !== undefined) secrets.set("ai", { credential: {}, meta });
    expect(await reconcileAccountAi(claims, () => NOW)).toEqual({ action: "connected" });
  });
});
