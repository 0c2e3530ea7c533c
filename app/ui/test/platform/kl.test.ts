// The knowledge-layer client over FakeShell: what each call sends, and its errors.

import { beforeEach, describe, expect, it } from "vitest";
import { FakeShell } from "../support/fake-shell";

const shell = new FakeShell().install();
const { kl } = await import("../../src/platform/kl");
const { KlError } = await import("../../src/platform/errors");

beforeEach(() => shell.reset());

describe("kl", () => {
  it.each([
    ["no options", () => kl.agent(), { grant: true }],
    ["grant false", () => kl.agent({ grant: false }), { grant: false }],
    ["grant true", () => kl.agent({ grant: true }), { grant: true }],
  ])("agent with %s", async (_, run, args) => {
    shell.answer("kl_run_agent", { resolved: 0, abstained: 0, errors: [], agent: "a" });
    await run();
    expect(shell.calls("kl_run_agent")).toEqual([args]);
  });

  it("sends each builder's act with absent optional fields left out", async () => {
    shell.answer("kl_act", { intent_id: "i1", outputs: { slug: "s" } });
    const builders: [() => Promise<unknown>, Record<string, unknown>][] = [
      [() => kl.acceptCommitment("g1"), { act: "accept-commitment", group_id: "g1" }],
      [() => kl.declineCommitment("g1"), { act: "decline-commitment", group_id: "g1" }],
      [() => kl.declineCommitment("g1", "not mine"), { act: "decline-commitment", group_id: "g1", reason: "not mine" }],
      [() => kl.setAskTypes([]), { act: "set-ask-types", types: [] }],
      [() => kl.closeCommitment("g1"), { act: "close-commitment", group_id: "g1" }],
      [() => kl.setCommitmentDueDate("g1", "2026-12-24"), { act: "set-commitment-due-date", group_id: "g1", due_date: "2026-12-24" }],
      [() => kl.setCommitmentDueDate("g1", null), { act: "set-commitment-due-date", group_id: "g1", due_date: null }],
      [() => kl.acceptIdentitySuggestion("k"), { act: "accept-identity-suggestion", key: "k" }],
      [() => kl.dismissIdentitySuggestion("k", "why"), { act: "dismiss-identity-suggestion", key: "k", rationale: "why" }],
      [() => kl.mergeIdentity({ synonym_slug: "a", master_slug: "b", rationale: "same" }), { act: "merge-identity", synonym_slug: "a", master_slug: "b", rationale: "same" }],
      [() => kl.authorSubjectClaim({ handle: "h", subject_label: "L", kind: "attribute", name: "role", value: "lead" }), { act: "author-subject-claim", handle: "h", subject_label: "L", kind: "attribute", name: "role", value: "lead" }],
      [() => kl.trackProject({ label: "Atlas" }), { act: "track-project", label: "Atlas" }],
      [() => kl.trackProject({ label: "Atlas", description: "d", aliases: ["atl"] }), { act: "track-project", label: "Atlas", description: "d", aliases: ["atl"] }],
      [() => kl.updateProject({ slug: "atlas", label: "Atlas", description: undefined, excluded_terms: [] }), { act: "update-project", slug: "atlas", label: "Atlas", excluded_terms: [] }],
      [() => kl.untrackProject("atlas"), { act: "untrack-project", slug: "atlas" }],
      [() => kl.linkClaim("c1", "atlas"), { act: "link-claim", claim: "c1", project: "atlas" }],
      [() => kl.unlinkClaim("c1", "atlas"), { act: "unlink-claim", claim: "c1", project: "atlas" }],
      [() => kl.acceptProjectSuggestion("k"), { act: "accept-project-suggestion", key: "k" }],
      [() => kl.acceptProjectSuggestion("k", { into: "atlas" }), { act: "accept-project-suggestion", key: "k", into: "atlas" }],
      [() => kl.mergeProject("a", "b"), { act: "merge-project", keep: "a", fold: "b" }],
      [() => kl.dismissProjectSuggestion("k"), { act: "dismiss-project-suggestion", key: "k" }],
      [() => kl.joinNetwork("ann"), { act: "join-network", slug: "ann" }],
      [() => kl.leaveNetwork("ann", "left"), { act: "leave-network", slug: "ann", rationale: "left" }],
      [() => kl.act({ act: "mark-conflict-corrected", conflict_ref: "c" }), { act: "mark-conflict-corrected", conflict_ref: "c" }],
    ];
    for (const [run] of builders) expect(await run()).toEqual({ intent_id: "i1", outputs: { slug: "s" } });
    expect(shell.calls("kl_act")).toEqual(builders.map(([, act]) => ({ act })));
  });

  it("sends the artifact's id and nothing for the plain reads", async () => {
    for (const cmd of ["kl_view", "kl_actions", "kl_stats", "kl_health", "kl_refine", "kl_artifact"]) shell.answer(cmd, {});
    await Promise.all([kl.view(), kl.actions(), kl.stats(), kl.health(), kl.refine(), kl.artifact("m1")]);
    expect(shell.log).toEqual([
      { cmd: "kl_view", args: {} },
      { cmd: "kl_actions", args: {} },
      { cmd: "kl_stats", args: {} },
      { cmd: "kl_health", args: {} },
      { cmd: "kl_refine", args: {} },
      { cmd: "kl_artifact", args: { id: "m1" } },
    ]);
  });

  it.each([
    ["a record of a known kind", { kind: "read-only", message: "m", lock_path: "/x" }, ["read-only", "m", { lock_path: "/x" }]],
    ["a record of another kind", { kind: "nope" }, ["unreachable", '{"kind":"nope"}', {}]],
    ["a text", "the knowledge layer call did not finish: stopped", ["unreachable", "the knowledge layer call did not finish: stopped", {}]],
  ])("rejects %s as a KlError", async (_, error, [kind, message, detail]) => {
    shell.fail("kl_act", error);
    const failure = await kl.acceptCommitment("g1").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(KlError);
    const { kind: k, message: m, detail: d } = failure as InstanceType<typeof KlError>;
    expect([k, m, d]).toEqual([kind, message, detail]);
  });

  it("reports a shown error as kl.<kind> and ignores its failure", async () => {
    shell.fail("telemetry_error_shown", "code must be kl.<kind>");
    kl.reportErrorShown("read-only");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(shell.calls("telemetry_error_shown")).toEqual([{ code: "kl.read-only" }]);
  });
});
