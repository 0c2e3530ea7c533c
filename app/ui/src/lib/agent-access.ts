// The Agent access page's rules: the program path as a command writes it, the pasteable
// instruction and the Codex command, the switch card's words, the connected tools' counts
// and their last-call ages, and the keyboard moves of a tab strip. Pure: the time comes
// in as an argument.

import { asArray, asFields, asNumber, asText } from "./guards";

/** How often the connected-tools table reads the clock for its ages. */
export const CLIENT_AGE_TICK_MS = 30_000;

/** The program's path as a command line takes it: bare, or in double quotes when it holds white space. */
export function programPath(exePath: unknown): string {
  const path = asText(exePath);
  return /\s/.test(path) ? `"${path}"` : path;
}

/** The five lines any MCP tool can follow to add Zelto to its own configuration. */
export function agentInstruction(exePath: unknown): string {
  return [
    "Connect to my Zelto knowledge base over MCP.",
    'Add an MCP server named "zelto" to your own configuration:',
    `  command: ${programPath(exePath)}`,
    '  args: ["--mcp-stdio"]',
    'Then reload your MCP servers and call the "list_projects" tool to confirm.',
  ].join("\n");
}

/** The command the Codex app's STDIO server runs. */
export function codexCommand(exePath: unknown): string {
  return `${programPath(exePath)} --mcp-stdio`;
}

/** The switch is usable only with a status read and a signed-in account, and while no switch runs. */
export function agentSwitchDisabled(status: unknown, busy: boolean): boolean {
  if (busy || status === null || status === undefined) return true;
  return asFields(status).signed_in !== true;
}

/** "1 tool connected", "N tools connected". */
export function connectedCount(clients: unknown): string {
  const count = asArray(clients).length;
  return `${count} ${count === 1 ? "tool" : "tools"} connected`;
}

/** The switch card's note: the error, else what the state means. */
export function agentNote(enabled: boolean, error: string): string {
  if (error !== "") return error;
  return enabled
    ? "Only tools on this computer can connect. No network port is open."
    : "Turn it on to get an instruction to paste into a tool. Nothing listens until then.";
}

/** "just now", "N minute(s) ago", "N hour(s) ago" from the rounded minutes since the last call; "—" without a time. */
export function lastCallWords(lastCall: unknown, nowMs: number): string {
  const at = Date.parse(asText(lastCall));
  if (!Number.isFinite(at)) return "—";
  const minutes = Math.max(0, Math.round((nowMs - at) / 60_000));
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes} ${minutes === 1 ? "minute" : "minutes"} ago`;
  const hours = Math.round(minutes / 60);
  return `${hours} ${hours === 1 ? "hour" : "hours"} ago`;
}

export interface ClientRow {
  key: string;
  name: string;
  version: string;
  lastCall: string;
  callsToday: number;
}

/** One row per connected tool, keyed by name and version. */
export function clientRows(clients: unknown, nowMs: number): ClientRow[] {
  return asArray(clients).map((raw) => {
    const client = asFields(raw);
    const name = asText(client.name);
    const version = asText(client.version);
    return { key: `${name}@${version}`, name, version, lastCall: lastCallWords(client.last_call, nowMs), callsToday: asNumber(client.calls_today) };
  });
}

export const CONNECT_TABS: readonly { key: string; label: string }[] = [
  { key: "any", label: "Any tool" },
  { key: "claude-desktop", label: "Claude Desktop" },
  { key: "codex", label: "Codex app" },
];

/**
 * The tab a key moves to from the current one: Right and Left wrap, Home and End go to
 * the ends; a current key that names no tab counts as the first. Null for any other key.
 */
export function tabMove(keys: readonly string[], current: string, key: string): string | null {
  if (keys.length === 0) return null;
  const found = keys.indexOf(current);
  const at = found < 0 ? 0 : found;
  switch (key) {
    case "ArrowRight":
      return keys[(at + 1) % keys.length]!;
    case "ArrowLeft":
      return keys[(at - 1 + keys.length) % keys.length]!;
    case "Home":
      return keys[0]!;
    case "End":
      return keys[keys.length - 1]!;
    default:
      return null;
  }
}
