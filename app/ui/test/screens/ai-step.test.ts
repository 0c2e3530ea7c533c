// @vitest-environment happy-dom
// The AI provider step: the key test of the provider form (fake timers; the hosted
// provider answered through the program's fetch, a local server by a Node http server
// on 127.0.0.1), the account's AI service, and saving an own key that a later
// reconcile leaves in place.

import { flushPromises } from "@vue/test-utils";
import { createServer, request as httpRequest, type IncomingHttpHeaders } from "node:http";
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { answerBasics, openStep } from "../support/onboarding-page";
import { installHttp, type HttpAnswer, type HttpRequest } from "../support/page-peer";

const shell = new FakeShell().install();
const CLOUD = "https://cloud.test";
const AI_STEP = ["onboarding", "step", "ai"];

// The local model server: lists the model and answers a chat without thinking.
const seenByServer: IncomingHttpHeaders[] = [];
const server = createServer((request, response) => {
  seenByServer.push(request.headers);
  response.setHeader("content-type", "application/json");
  if (request.url === "/v1/models") response.end(JSON.stringify({ data: [{ id: "qwen3.8-27b-instruct" }] }));
  else response.end(JSON.stringify({ choices: [{ message: { content: "OK" }, finish_reason: "stop" }] }));
});
await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
const serverPort = (server.address() as { port: number }).port;
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

type Answerer = (request: HttpRequest) => HttpAnswer | Promise<HttpAnswer>;
let anthropic: Answerer;
let requests: HttpRequest[] = [];
const secrets = new Map<string, { credential: unknown; meta: Record<string, unknown> }>();

function serve(): void {
  requests = installHttp(shell, async (request) => {
    const url = new URL(request.url);
    if (url.hostname === "api.anthropic.com") return anthropic(request);
    if (url.hostname === "127.0.0.1") return forward(request);
    if (url.pathname === "/me/ai-credential") return { status: 200, body: { relay_token: "relay-1", endpoint: "https://relay.cloud.test/v1" } };
    return { status: 404 };
  });
}

/** The page's request to the local model server, sent on as it came. */
function forward(request: HttpRequest): Promise<HttpAnswer> {
  const url = new URL(request.url);
  return new Promise((resolve, reject) => {
    const out = httpRequest({ host: "127.0.0.1", port: Number(url.port), path: url.pathname, method: request.method, headers: request.headers }, (response) => {
      let body = "";
      response.on("data", (chunk) => (body += chunk));
      response.on("end", () => resolve({ status: response.statusCode ?? 0, body }));
    });
    out.on("error", reject);
    if (request.body !== null) out.write(request.body);
    out.end();
  });
}

const probes = () => requests.filter((request) => request.url.endsWith("/v1/messages"));

beforeEach(() => {
  shell.reset();
  answerBasics(shell, CLOUD);
  secrets.clear();
  shell
    .on("secret_set", (args) => void secrets.set(String(args["name"]), { credential: args["credential"], meta: args["meta"] as Record<string, unknown> }))
    .on("secret_delete", (args) => void secrets.delete(String(args["name"])))
    .on("secret_status", (args) => {
      const secret = secrets.get(String(args["name"]));
      return secret === undefined ? { configured: false } : { configured: true, meta: secret.meta };
    })
    .answer("runtime_reconfigure", null);
  anthropic = () => ({ status: 200, body: { id: "msg" } });
  serve();
  document.body.innerHTML = '<div id="app"></div>';
  localStorage.clear();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const fakeTimers = () => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
const testLine = (wrapper: { find(selector: string): { text(): string } }) => wrapper.find("[data-ai-test]").text();

describe("the provider form's key test", () => {
  it("tests once, 800 ms after the last keystroke, and shows the time in seconds", async () => {
    fakeTimers();
    anthropic = () => new Promise((resolve) => setTimeout(() => resolve({ status: 200, body: {} }), 1234));
    const { wrapper } = await openStep(shell, "/setup/ai");
    const key = wrapper.find("[data-ai-key]");
    let typed = "";
    for (const character of "sk-ant-1") {
      typed += character;
      await key.setValue(typed);
      await vi.advanceTimersByTimeAsync(300);
    }
    await vi.advanceTimersByTimeAsync(499);
    expect(probes()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(probes()).toHaveLength(1);
    expect(testLine(wrapper)).toBe("Testing…");
    await vi.advanceTimersByTimeAsync(1234);
    expect(testLine(wrapper)).toBe("Works: Claude Haiku 4.5 answered in 1.2 s.");
    expect(probes()).toHaveLength(1);
    expect(wrapper.find("[data-ai-save]").attributes("disabled")).toBeUndefined();
  });

  it("keeps one key per provider and tests the restored key again", async () => {
    fakeTimers();
    const { wrapper } = await openStep(shell, "/setup/ai");
    await wrapper.find("[data-ai-key]").setValue("sk-ant-1");
    await vi.advanceTimersByTimeAsync(800);
    expect(probes()).toHaveLength(1);
    await wrapper.find("[data-ai-card=bedrock] input").setValue(true);
    expect((wrapper.find("[data-ai-key]").element as HTMLInputElement).value).toBe("");
    expect(wrapper.find("[data-ai-save]").attributes("disabled")).toBe("");
    await wrapper.find("[data-ai-card=anthropic] input").setValue(true);
    expect((wrapper.find("[data-ai-key]").element as HTMLInputElement).value).toBe("sk-ant-1");
    await vi.advanceTimersByTimeAsync(800);
    expect(probes()).toHaveLength(2);
  });

  it("after a failure, Test again tests at once", async () => {
    fakeTimers();
    anthropic = () => ({ status: 401, body: {} });
    const { wrapper } = await openStep(shell, "/setup/ai");
    await wrapper.find("[data-ai-key]").setValue("sk-bad");
    await vi.advanceTimersByTimeAsync(800);
    expect(testLine(wrapper)).toBe("The provider refused the key. Check the key and try again.");
    anthropic = () => ({ status: 200, body: {} });
    await wrapper.find("[data-ai-test-again]").trigger("click");
    await vi.advanceTimersByTimeAsync(0);
    expect(probes()).toHaveLength(2);
    expect(testLine(wrapper)).toMatch(/^Works: Claude Haiku 4\.5 answered in \d\.\d s\.$/);
  });

  it("drops the answer of an older test", async () => {
    fakeTimers();
    let releaseFirst: (answer: HttpAnswer) => void = () => {};
    anthropic = () => new Promise((resolve) => (releaseFirst = resolve));
    const { wrapper } = await openStep(shell, "/setup/ai");
    await wrapper.find("[data-ai-key]").setValue("sk-1");
    await vi.advanceTimersByTimeAsync(800);
    const first = releaseFirst;
    anthropic = () => ({ status: 401, body: {} });
    await wrapper.find("[data-ai-key]").setValue("sk-12");
    await vi.advanceTimersByTimeAsync(800);
    expect(testLine(wrapper)).toBe("The provider refused the key. Check the key and try again.");
    first({ status: 200, body: {} });
    await vi.advanceTimersByTimeAsync(0);
    expect(testLine(wrapper)).toBe("The provider refused the key. Check the key and try again.");
    expect(wrapper.find("[data-ai-save]").attributes("disabled")).toBe("");
  });

  it("a server on this computer needs no key: the field is disabled and no key is sent", async () => {
    const { wrapper } = await openStep(shell, "/setup/ai");
    await wrapper.find("[data-ai-card=openai_compatible] input").setValue(true);
    await wrapper.find("[data-ai-address]").setValue(`http://127.0.0.1:${serverPort}/v1`);
    expect(wrapper.find("[data-ai-key]").attributes("disabled")).toBe("");
    expect(wrapper.find("[data-ai-key-hint]").text()).toBe("Not needed for a server on this computer");
    await vi.waitFor(() => expect(testLine(wrapper)).toMatch(/^Works: Qwen3\.8-27B answered in/), { timeout: 5000 });
    expect(seenByServer.length).toBeGreaterThan(0);
    expect(seenByServer.every((headers) => headers.authorization === undefined)).toBe(true);
    expect(wrapper.find("[data-ai-model]").text()).toContain("Qwen3.8-27B · found as qwen3.8-27b-instruct");
    expect(wrapper.find("[data-ai-privacy]").text()).toContain(`Zelto sends your mail only to your server at 127.0.0.1:${serverPort}. QuenthWorks never sees it.`);
  });

  it("an address with a problem shows it under the field and tests nothing", async () => {
    fakeTimers();
    const { wrapper } = await openStep(shell, "/setup/ai");
    await wrapper.find("[data-ai-card=openai_compatible] input").setValue(true);
    await wrapper.find("[data-ai-address]").setValue("http://models.example.com/v1");
    await vi.advanceTimersByTimeAsync(2000);
    expect(wrapper.find("[data-ai-address-problem]").text()).toBe("Use https for a server on the internet.");
    expect(requests.filter((request) => !request.url.startsWith(CLOUD))).toEqual([]);
    expect(wrapper.find("[data-ai-save]").attributes("disabled")).toBe("");
  });
});

describe("the AI step's two screens", () => {
  const claims = { sub: "acct-1", email: "ann@example.com", org: null, iss: CLOUD, aud: "quenth-gate", iat: 1, exp: 2 };

  it("with claims, connects the account's AI service once by itself and stores the company provider", async () => {
    localStorage.setItem("qw.claims.v1", JSON.stringify({ claims, cachedAt: Date.now() }));
    const { wrapper, router, kv } = await openStep(shell, "/setup/ai");
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe("/setup/sources"));
    expect(requests.filter((request) => request.url.endsWith("/me/ai-credential"))).toHaveLength(1);
    expect(kv.get(AI_STEP)).toEqual({ ai_provider: "company", ai_validated: true });
    expect(secrets.get("ai")?.meta["provider"]).toBe("company");
    wrapper.unmount();
  });

  it("Save & continue keeps the own key through a later reconcile, also without claims", async () => {
    fakeTimers();
    const { wrapper, router, kv, account } = await openStep(shell, "/setup/ai", {
      before: ({ account: session }) => {
        session.accountState.value.account = { id: "acct-1", email: "ann@example.com" };
      },
    });
    await wrapper.find("[data-ai-key]").setValue("sk-ant-own");
    await vi.advanceTimersByTimeAsync(800);
    await wrapper.find("[data-ai-save]").trigger("click");
    await vi.advanceTimersByTimeAsync(0);
    await flushPromises();
    expect(router.currentRoute.value.path).toBe("/setup/sources");
    expect(kv.get(AI_STEP)).toEqual({ ai_provider: "anthropic", ai_validated: true });
    expect(kv.get(["ai", "source"])).toEqual({ source: "own", sub: "acct-1" });
    expect(account.currentAccount()?.id).toBe("acct-1");

    const { reconcileAccountAi } = await import("../../src/ai/connection");
    expect(await reconcileAccountAi(claims, () => Date.now())).toEqual({ action: "unchanged" });
    expect(secrets.get("ai")).toEqual({
      credential: { kind: "bearer", token: "sk-ant-own", header: "x-api-key", scheme: "" },
      meta: { provider: "anthropic", endpoint: "https://api.anthropic.com", model: "claude-haiku-4-5" },
    });
    expect(requests.filter((request) => request.url.endsWith("/me/ai-credential"))).toHaveLength(0);
  });
});
