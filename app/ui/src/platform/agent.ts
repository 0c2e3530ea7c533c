// The agent-access client. Errors pass on unmapped; outside the program the status is
// "off" without a call.

import type { AgentStatus } from "./records";
import { hasShell, invokeCommand, listenEvent } from "./shell";

const OFF: AgentStatus = { enabled: false, running: false, signed_in: false, exe_path: "", socket_path: "", clients: [] };

export async function agentStatus(): Promise<AgentStatus> {
  if (!hasShell) return { ...OFF, clients: [] };
  return invokeCommand<AgentStatus>("agent_status");
}

export function setAgentEnabled(enabled: boolean): Promise<AgentStatus> {
  return invokeCommand<AgentStatus>("agent_set_enabled", { enabled });
}

export function installClaudeDesktop(): Promise<{ opened: boolean }> {
  return invokeCommand("agent_install_claude_desktop");
}

/** Answers the saved bundle's path. */
export function saveMcpBundle(): Promise<string> {
  return invokeCommand("agent_save_mcpb");
}

export function installCodex(): Promise<{ opened: boolean }> {
  return invokeCommand("agent_install_codex");
}

/** The handler gets each agent status unchanged. */
export function onAgentEvent(handler: (status: AgentStatus) => void): Promise<() => void> {
  return listenEvent("agent-event", (payload) => handler(payload as AgentStatus));
}
