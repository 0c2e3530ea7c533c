import { describe, expect, it } from "vitest";
import { agentPassLine, refinePassLine } from "../../src/lib/review-passes";

describe("the Review passes' result lines", () => {
  const agent: [string, unknown, string, string[]][] = [
    ["counts", { resolved: 3, abstained: 1, errors: [], agent: "a" }, " Resolved 3 · abstained 1", []],
    [
      "two errors",
      { resolved: 0, abstained: 2, errors: [{ conflict_ref: "c1", error: "x" }, { conflict_ref: "c2", error: "y" }] },
      " Resolved 0 · abstained 2 · 2 error(s)",
      ['{"conflict_ref":"c1","error":"x"}', '{"conflict_ref":"c2","error":"y"}'],
    ],
    ["keyless", { ok: false, error: "whatever", failure: "keyless" }, "AI is offline (keyless mode).", []],
    ["a refusal", { ok: false, error: "Denied.", failure: "denied" }, "Denied.", []],
    ["a bare refusal", { ok: false, error: "", failure: "fault" }, "The pass couldn’t run.", []],
  ];
  for (const [name, answer, text, errors] of agent) it(`agent: ${name}`, () => expect(agentPassLine(answer)).toEqual({ text, errors }));

  it("re-check", () => {
    expect(refinePassLine({ coverage: 1, conflicts: 2, reprojected: 0 }).text).toBe("Re-checked — 2 conflict(s)");
    expect(refinePassLine({ ok: false, error: "x", failure: "keyless" }).text).toBe("AI is offline (keyless mode).");
  });
});
