import { describe, expect, it } from "vitest";
import { agentInstruction, agentNote, agentSwitchDisabled, clientRows, codexCommand, connectedCount, lastCallWords, programPath, tabMove } from "../../src/lib/agent-access";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const back = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();

describe("the program path in a command", () => {
  const cases: [string, string, string][] = [
    ["/opt/zelto/Zelto", "/opt/zelto/Zelto", "/opt/zelto/Zelto --mcp-stdio"],
    ["/home/ann/My Apps/Zelto", '"/home/ann/My Apps/Zelto"', '"/home/ann/My Apps/Zelto" --mcp-stdio'],
    ["/opt/z\tZelto", '"/opt/z\tZelto"', '"/opt/z\tZelto" --mcp-stdio'],
    ["", "", " --mcp-stdio"],
  ];
  for (const [exe, path, command] of cases) it(JSON.stringify(exe), () => {
    expect(programPath(exe)).toBe(path);
    expect(codexCommand(exe)).toBe(command);
    expect(agentInstruction(exe).split("\n")[2]).toBe(`  command: ${path}`);
  });

  it("writes the instruction's five lines", () => {
    expect(agentInstruction("/opt/zelto/Zelto")).toBe(
      'Connect to my Zelto knowledge base over MCP.\nAdd an MCP server named "zelto" to your own configuration:\n  command: /opt/zelto/Zelto\n  args: ["--mcp-stdio"]\nThen reload your MCP servers and call the "list_projects" tool to confirm.',
    );
  });
});

describe("the last call's age", () => {
  const cases: [unknown, string][] = [
    [back(0), "just now"],
    [back(29), "just now"],
    [back(30), "1 minute ago"],
    [back(90), "2 minutes ago"],
    [back(-600), "just now"],
    [back(59 * 60), "59 minutes ago"],
    [back(89 * 60), "1 hour ago"],
    [back(91 * 60), "2 hours ago"],
    [back(60 * 60), "1 hour ago"],
    ["yesterday", "—"],
    [null, "—"],
  ];
  for (const [at, words] of cases) it(`${String(at)} → ${words}`, () => expect(lastCallWords(at, NOW)).toBe(words));

  it("keys a row by name and version and reads a missing count as 0", () => {
    expect(clientRows([{ name: "claude", version: "1.0", last_call: back(90), calls_today: 3 }, { name: "codex" }], NOW)).toEqual([
      { key: "claude@1.0", name: "claude", version: "1.0", lastCall: "2 minutes ago", callsToday: 3 },
      { key: "codex@", name: "codex", version: "", lastCall: "—", callsToday: 0 },
    ]);
  });
});

describe("the switch card", () => {
  const cases: [unknown, boolean, boolean][] = [
    [null, false, true],
    [{ enabled: true, signed_in: false }, false, true],
    [{ enabled: false, signed_in: true }, false, false],
    [{ enabled: true, signed_in: true }, true, true],
  ];
  for (const [status, busy, disabled] of cases) it(`${JSON.stringify(status)} busy ${busy}`, () => expect(agentSwitchDisabled(status, busy)).toBe(disabled));

  it("counts tools and words the note", () => {
    expect([connectedCount([]), connectedCount([{}]), connectedCount([{}, {}]), connectedCount("x")]).toEqual(["0 tools connected", "1 tool connected", "2 tools connected", "0 tools connected"]);
    expect(agentNote(true, "")).toBe("Only tools on this computer can connect. No network port is open.");
    expect(agentNote(false, "")).toBe("Turn it on to get an instruction to paste into a tool. Nothing listens until then.");
    expect(agentNote(true, "Could not change Agent access: busy")).toBe("Could not change Agent access: busy");
  });
});

describe("tab moves", () => {
  const keys = ["a", "b", "c"];
  const cases: [string, string, string | null][] = [
    ["a", "ArrowRight", "b"],
    ["c", "ArrowRight", "a"],
    ["a", "ArrowLeft", "c"],
    ["b", "Home", "a"],
    ["a", "End", "c"],
    ["zz", "ArrowRight", "b"],
    ["zz", "ArrowLeft", "c"],
    ["b", "Enter", null],
    ["b", "ArrowDown", null],
  ];
  for (const [current, key, next] of cases) it(`${current} ${key}`, () => expect(tabMove(keys, current, key)).toBe(next));
});
