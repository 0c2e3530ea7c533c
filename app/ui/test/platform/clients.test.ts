// The sources and agent clients and the page's configuration and version, over FakeShell.

import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";

const shell = new FakeShell().install();
const sources = await import("../../src/platform/sources");
const agent = await import("../../src/platform/agent");
const config = await import("../../src/platform/config");

beforeEach(() => {
  shell.reset();
  vi.useRealTimers();
});

const source = (id: string, state: string) => ({ id, kind: "gmail", credential: { state } });

describe("the sources client", () => {
  it("sends the optional fields only when given, and never a look-back to a sync", async () => {
    for (const cmd of ["sources_register", "sources_sync", "sources_cancel", "sources_forget"]) shell.answer(cmd, { runId: "r1", credential: { state: "missing" } });
    await sources.registerSource("gmail");
    await sources.registerSource("gmail", { lookbackDays: 30, userName: "Ann" });
    await sources.syncSource("gmail", "first-build");
    await sources.syncSource("gmail", "retry", [{ label: "atlas" }]);
    await sources.cancelSourceRun("gmail");
    await sources.forgetSource("gmail");
    expect(shell.log).toEqual([
      { cmd: "sources_register", args: { kind: "gmail" } },
      { cmd: "sources_register", args: { kind: "gmail", lookbackDays: 30, userName: "Ann" } },
      { cmd: "sources_sync", args: { id: "gmail", reason: "first-build" } },
      { cmd: "sources_sync", args: { id: "gmail", reason: "retry", projects: [{ label: "atlas" }] } },
      { cmd: "sources_cancel", args: { id: "gmail" } },
      { cmd: "sources_forget", args: { id: "gmail" } },
    ]);
  });

  it("stamps a usable connection beside the ones stored, and passes errors on unmapped", async () => {
    vi.useFakeTimers({ now: new Date("2026-12-19T08:00:00.000Z"), toFake: ["Date"] });
    shell.answer("sources_register", source("gmail", "ok")).answer("kv_get", { imap: { connectedAt: "2026-01-01T00:00:00.000Z" } }).answer("kv_set", null);
    expect(await sources.connectSource("gmail", { userName: "Ann" })).toEqual({ state: source("gmail", "ok"), connectedAt: "2026-12-19T08:00:00.000Z" });
    expect(shell.calls("kv_set")).toEqual([
      { key: ["tenant", "connected-sources"], value: { imap: { connectedAt: "2026-01-01T00:00:00.000Z" }, gmail: { connectedAt: "2026-12-19T08:00:00.000Z" } } },
    ]);
    shell.answer("sources_register", source("gmail", "missing"));
    expect(await sources.connectSource("gmail")).toEqual({ state: source("gmail", "missing") });
    const notAnswered = { kind: "source-not-answered", reason: "timeout" };
    shell.fail("sources_register", notAnswered);
    const error = await sources.connectSource("gmail").catch((e: unknown) => e);
    expect([error, sources.isSourceNotAnswered(error)]).toEqual([notAnswered, true]);
  });

  it.each([
    ["a usable gmail first", [source("imap", "ok"), source("gmail", "ok")], "gmail"],
    ["any usable one over gmail", [source("gmail", "expired"), source("imap", "ok")], "imap"],
    ["gmail when none is usable", [source("imap", "missing"), source("gmail", "expired")], "gmail"],
    ["the first otherwise", [source("imap", "missing"), source("pop", "missing")], "imap"],
    ["none", [], undefined],
  ])("preferredSource: %s", (_, list, id) => {
    expect(sources.preferredSource({ sources: list as never })?.id).toBe(id);
  });

  it("passes only source events whose sources are a list", async () => {
    const seen: unknown[] = [];
    await sources.onSourcesEvent((answer) => seen.push(answer));
    shell.emit("sources-event", { sources: "no" });
    shell.emit("sources-event", { sources: [] });
    expect(seen).toEqual([{ sources: [] }]);
  });
});

describe("the agent client", () => {
  it("asks the program and passes its answer and events unchanged", async () => {
    const status = { enabled: true, running: true, signed_in: true, exe_path: "/x", socket_path: "/s", clients: [] };
    shell.answer("agent_status", status).answer("agent_set_enabled", status).fail("agent_install_codex", "the Codex app is not installed");
    expect(await agent.agentStatus()).toEqual(status);
    expect(await agent.setAgentEnabled(false)).toEqual(status);
    await expect(agent.installCodex()).rejects.toBe("the Codex app is not installed");
    const seen: unknown[] = [];
    await agent.onAgentEvent((payload) => seen.push(payload));
    shell.emit("agent-event", status);
    expect([shell.calls("agent_set_enabled"), seen]).toEqual([[{ enabled: false }], [status]]);
  });
});

describe("the page's configuration and version", () => {
  it.each([
    ["a full answer", { cloudAuthUrl: "https://cloud.test//", pushTopic: "  topic ", ingestLookbackDays: 14 }, { cloudAuthUrl: "https://cloud.test", pushTopic: "topic", ingestLookbackDays: 14 }],
    ["a blank topic and a fractional look-back", { cloudAuthUrl: "https://cloud.test", pushTopic: "  ", ingestLookbackDays: 2.5 }, { cloudAuthUrl: "https://cloud.test", pushTopic: null, ingestLookbackDays: 7 }],
  ])("loadAppConfig with %s", async (_, answer, expected) => {
    shell.answer("get_app_config", answer);
    expect(await config.loadAppConfig()).toEqual(expected);
  });

  it("fails without a cloud URL, and appConfig forgets a failed load", async () => {
    shell.fail("get_app_config", "boom");
    await expect(config.loadAppConfig()).rejects.toThrow("cloud auth URL is not configured");
    shell.answer("get_app_config", { cloudAuthUrl: "" });
    await expect(config.appConfig()).rejects.toThrow("cloud auth URL is not configured");
    shell.answer("get_app_config", { cloudAuthUrl: "https://cloud.test/" });
    const first = await config.appConfig();
    expect(await config.appConfig()).toBe(first);
    expect([first.cloudAuthUrl, shell.calls("get_app_config").length]).toEqual(["https://cloud.test", 3]);
  });

  it.each([
    ["a version record", { answer: { version: "1.4.0", build: "3" } }, "v1.4.0 (build 3)"],
    ["the program's own", { answer: { version: "0.6.2", build: "19" } }, "v0.6.2 (build 19)"],
    ["a failed call", { error: "command get_app_version not found" }, "vdev"],
    ["a malformed answer", { answer: { version: 1 } }, "vdev"],
  ])("appVersionLabel of %s", async (_, outcome, label) => {
    if ("answer" in outcome) shell.answer("get_app_version", outcome.answer);
    else shell.fail("get_app_version", outcome.error);
    expect(config.appVersionLabel(await config.appVersion())).toBe(label);
  });

  it("only logs a link that could not be opened", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("open_external", "refused: only https URLs may be opened");
    await config.openExternalLink("http://x.test/");
    expect(logged.mock.calls[0]?.[0]).toBe("Could not open http://x.test/ in the browser:");
    expect(logged.mock.calls[0]?.[1]).toMatchObject({ code: "transport", message: "refused: only https URLs may be opened" });
    logged.mockRestore();
  });
});
