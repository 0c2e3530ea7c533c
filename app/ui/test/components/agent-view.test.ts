// @vitest-environment happy-dom
// The Agent access page over FakeShell: the status as the program serves it, the switch
// and its failures, the event, the instruction and the Codex command with their copies,
// the installers, and the connected tools' ages.

import { shell } from "../support/installed-shell";
import { flushPromises } from "@vue/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { h } from "vue";
import AgentView from "../../src/components/agent/AgentView.vue";
import type { AgentStatus } from "../../src/platform/records";
import { liveRegions } from "../../src/start/announcer";
import { answerMain, mountMain } from "../support/main-page";

// What the program's `agent_status_json` writes, byte for byte (its own test holds the same text).
const SERVED =
  '{"enabled":true,"running":true,"signed_in":true,"exe_path":"e","socket_path":"s","clients":[{"name":"claude","version":"1.0","last_call":"2024-01-15T10:00:00.000Z","calls_today":3}]}';

const status = (fields: Partial<AgentStatus> = {}): AgentStatus => ({
  enabled: true,
  running: true,
  signed_in: true,
  exe_path: "/opt/zelto/Zelto",
  socket_path: "/run/user/1000/zelto/agent.sock",
  clients: [],
  ...fields,
});

const writes: string[] = [];
function clipboard(accept: boolean): void {
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (text: string) => (accept ? void writes.push(text) : Promise.reject(new DOMException("denied", "NotAllowedError"))) },
  });
}

const open = async () => (await mountMain(() => h(AgentView), "/agent")).wrapper;

beforeEach(() => {
  shell.reset();
  answerMain(shell);
  writes.length = 0;
  clipboard(true);
  document.body.innerHTML = '<div id="app"></div>';
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the status", () => {
  it("reads the served record's fields in their order", async () => {
    const served = JSON.parse(SERVED) as AgentStatus;
    const typed: AgentStatus = { enabled: true, running: true, signed_in: true, exe_path: "e", socket_path: "s", clients: [{ name: "claude", version: "1.0", last_call: "2024-01-15T10:00:00.000Z", calls_today: 3 }] };
    expect(JSON.stringify(typed)).toBe(SERVED);
    shell.answer("agent_status", served);
    const wrapper = await open();
    expect(wrapper.find("[data-agent-state]").text()).toBe("On");
    expect(wrapper.find("[data-agent-count]").text()).toBe("1 tool connected");
    expect(wrapper.find("[data-agent-client='claude@1.0'] [data-calls-today]").text()).toBe("3");
  });

  it("disables the switch without a signed-in account, even when enabled", async () => {
    shell.answer("agent_status", status({ signed_in: false }));
    const wrapper = await open();
    expect(wrapper.find("[data-agent-switch]").attributes("aria-checked")).toBe("true");
    expect(wrapper.find("[data-agent-switch]").attributes("disabled")).toBeDefined();
  });

  it("tells a failed read and keeps the switch disabled", async () => {
    shell.fail("agent_status", "not_ready: the agent server is not set up");
    const wrapper = await open();
    expect(wrapper.find("[data-agent-note]").text()).toBe("Could not read Agent access: not_ready: the agent server is not set up");
    expect(liveRegions.assertive).toBe("Could not read Agent access: not_ready: the agent server is not set up");
    expect(wrapper.find("[data-agent-switch]").attributes("disabled")).toBeDefined();
  });

  it("follows agent-event until the page is left; running clears an error", async () => {
    shell.answer("agent_status", status({ enabled: false, running: false })).fail("agent_set_enabled", "transport: busy");
    const wrapper = await open();
    await wrapper.find("[data-agent-switch]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-agent-note]").text()).toBe("Could not change Agent access: transport: busy");
    shell.emit("agent-event", status({ clients: [{ name: "codex", version: "2", last_call: new Date().toISOString(), calls_today: 1 }] }));
    await flushPromises();
    expect(wrapper.find("[data-agent-note]").text()).toBe("Only tools on this computer can connect. No network port is open.");
    expect(wrapper.find("[data-agent-client='codex@2']").exists()).toBe(true);
    wrapper.unmount();
    expect(shell.listenerCount("agent-event")).toBe(0);
  });
});

describe("the switch", () => {
  it("applies the answer at once: off hides the connect card and the table", async () => {
    shell.answer("agent_status", status()).answer("agent_set_enabled", status({ enabled: false, running: false }));
    const wrapper = await open();
    expect(wrapper.find("[data-agent-connect]").exists()).toBe(true);
    expect(wrapper.find("[data-agent-connected]").exists()).toBe(true);
    await wrapper.find("[data-agent-switch]").trigger("click");
    await flushPromises();
    expect(shell.calls("agent_set_enabled")).toEqual([{ enabled: false }]);
    expect(wrapper.find("[data-agent-connect]").exists()).toBe(false);
    expect(wrapper.find("[data-agent-connected]").exists()).toBe(false);
    expect(wrapper.find("[data-agent-state]").text()).toBe("Off");
  });

  it("never queues a second switch while one runs, and keeps the last status on failure", async () => {
    let release: (value: unknown) => void = () => {};
    shell.answer("agent_status", status({ enabled: false })).on("agent_set_enabled", () => new Promise((_resolve, reject) => (release = () => reject("transport: the agent server did not answer"))));
    const wrapper = await open();
    await wrapper.find("[data-agent-switch]").trigger("click");
    await wrapper.find("[data-agent-switch]").trigger("click");
    await flushPromises();
    expect(shell.calls("agent_set_enabled")).toEqual([{ enabled: true }]);
    release(null);
    await flushPromises();
    expect(wrapper.find("[data-agent-state]").text()).toBe("Off");
    expect(wrapper.find("[data-agent-note]").text()).toBe("Could not change Agent access: transport: the agent server did not answer");
    expect(wrapper.find("[data-agent-switch]").attributes("disabled")).toBeUndefined();
  });
});

describe("connecting a tool", () => {
  it("quotes a path with a blank in the instruction and the Codex command, and copies both", async () => {
    shell.answer("agent_status", status({ exe_path: "/home/ann/My Apps/Zelto" }));
    const wrapper = await open();
    expect(wrapper.find("[data-agent-instruction]").text().split("\n")[2]).toBe('  command: "/home/ann/My Apps/Zelto"');
    await wrapper.find("[data-copy-instruction]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-agent-said]").text()).toBe("Copied");
    await wrapper.find("[data-tab=codex]").trigger("click");
    await flushPromises();
    expect(wrapper.find("#agent-pane-codex").attributes("aria-labelledby")).toBe("agent-tab-codex");
    expect(document.activeElement?.id).toBe("agent-tab-codex");
    expect(wrapper.find("[data-codex-command]").text()).toBe('"/home/ann/My Apps/Zelto" --mcp-stdio');
    await wrapper.find("[data-copy-command]").trigger("click");
    await flushPromises();
    expect(writes[1]).toBe('"/home/ann/My Apps/Zelto" --mcp-stdio');
    expect(writes[0]).toContain('  args: ["--mcp-stdio"]');
  });

  it("writes a bare path bare", async () => {
    shell.answer("agent_status", status());
    const wrapper = await open();
    await wrapper.find("[data-tab=any]").trigger("keydown", { key: "ArrowLeft" });
    await flushPromises();
    expect(wrapper.find("[data-codex-command]").text()).toBe("/opt/zelto/Zelto --mcp-stdio");
    expect(wrapper.find("[data-tab=codex]").attributes("tabindex")).toBe("0");
    expect(wrapper.find("[data-tab=any]").attributes("tabindex")).toBe("-1");
  });

  it("tells a refused clipboard and logs it", async () => {
    clipboard(false);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    shell.answer("agent_status", status());
    const wrapper = await open();
    await wrapper.find("[data-copy-instruction]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-agent-said]").text()).toBe("Could not copy the instruction.");
    expect(wrapper.find("[data-agent-said]").classes()).toContain("is-err");
    expect(warn.mock.calls[0]?.[0]).toBe("agent: instruction not copied");
  });

  it("tells what the installers and the bundle answered", async () => {
    shell.answer("agent_status", status()).answer("agent_install_claude_desktop", { opened: false }).answer("agent_save_mcpb", "/home/ann/Downloads/Zelto.mcpb").fail("agent_install_codex", "the Codex app is not installed");
    const wrapper = await open();
    await wrapper.find("[data-tab=claude-desktop]").trigger("click");
    await flushPromises();
    await wrapper.find("[data-install-claude]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-agent-said]").text()).toBe("Claude Desktop did not open");
    await wrapper.find("[data-save-bundle]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-agent-said]").text()).toBe("Saved to /home/ann/Downloads/Zelto.mcpb");
    await wrapper.find("[data-tab=codex]").trigger("click");
    await flushPromises();
    await wrapper.find("[data-install-codex]").trigger("click");
    await flushPromises();
    expect(wrapper.find("[data-agent-said]").text()).toBe("the Codex app is not installed");
    expect(shell.calls("agent_install_claude_desktop")).toEqual([{}]);
  });
});

describe("the connected tools", () => {
  it("renews the ages every 30 s while shown and stops on unmount", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"], now: Date.parse("2026-03-10T12:00:00Z") });
    shell.answer("agent_status", status({ clients: [{ name: "claude", version: "1.0", last_call: "2026-03-10T11:58:30Z", calls_today: 5 }] }));
    const wrapper = await open();
    expect(wrapper.find("[data-last-call]").text()).toBe("2 minutes ago");
    vi.advanceTimersByTime(87 * 60_000 + 30_000);
    await flushPromises();
    expect(wrapper.find("[data-last-call]").text()).toBe("1 hour ago");
    vi.advanceTimersByTime(2 * 60_000);
    await flushPromises();
    expect(wrapper.find("[data-last-call]").text()).toBe("2 hours ago");
    wrapper.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("says when nobody connected", async () => {
    shell.answer("agent_status", status());
    const wrapper = await open();
    expect(wrapper.find("[data-agent-no-clients]").text()).toBe("No agent has connected yet. Paste the instruction above into one.");
  });
});
