// The shell store over FakeShell: reload timing on ledger appends, the rewrite watch,
// mail loads, shown-error reports, acts and the owner's profile claims.

import { createPinia, setActivePinia } from "pinia";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { installKv, type KvTable } from "../support/page-peer";

const shell = new FakeShell().install();
const { useShellStore } = await import("../../src/stores/shell");

let kv: KvTable;
let viewAt: number[];

beforeEach(() => {
  shell.reset();
  kv = installKv(shell);
  setActivePinia(createPinia());
  viewAt = [];
  shell.on("kl_view", () => {
    viewAt.push(Date.now());
    return { projects: [] };
  });
  shell.answer("kl_actions", { capability: "c", operations: [] });
});

afterEach(() => {
  vi.useRealTimers();
});

const append = (seq: number) => shell.emit("kl-append", { seq, schema: "s", key: `k${seq}` });

describe("reloads on appends", () => {
  async function subscribed() {
    vi.useFakeTimers({ now: 0 });
    const store = useShellStore();
    const stop = store.subscribeToAppends();
    await vi.advanceTimersByTimeAsync(0);
    return stop;
  }

  it("one append reloads once, 400 ms later", async () => {
    await subscribed();
    append(1);
    await vi.advanceTimersByTimeAsync(399);
    expect(viewAt).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(viewAt).toEqual([400]);
  });

  it("ten appends 100 ms apart reload once, 400 ms after the last", async () => {
    await subscribed();
    for (let i = 0; i < 10; i += 1) {
      append(i);
      await vi.advanceTimersByTimeAsync(100);
    }
    await vi.advanceTimersByTimeAsync(2000);
    expect(viewAt).toEqual([900 + 400]);
  });

  it("appends every 300 ms reload 2000 ms after the first, and the next append starts a new burst", async () => {
    await subscribed();
    for (let at = 0; at <= 2100; at += 300) {
      await vi.advanceTimersByTimeAsync(at - Date.now());
      append(at);
    }
    await vi.advanceTimersByTimeAsync(400);
    expect(viewAt).toEqual([2000, 2100 + 400]);
  });

  it("a resync counts like an append, and stop cancels the pending reload and both listeners", async () => {
    const stop = await subscribed();
    shell.emit("kl-resync");
    stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(viewAt).toEqual([]);
    expect([shell.listenerCount("kl-append"), shell.listenerCount("kl-resync")]).toEqual([0, 0]);
  });
});

describe("the rewrite watch", () => {
  it.each([
    ["idle at once keeps asking until 3000 ms", () => "idle", 3000, 4],
    ["never idle stops at 60000 ms", () => "rewriting", 60000, 60],
  ])("%s and then reloads", async (_, phase, reloadAt, questions) => {
    vi.useFakeTimers({ now: 0 });
    shell.on("kl_health", () => ({ contract: "c", mode: "m", articleCount: 0, followUp: { phase: phase(), pendingIdentity: 0, queued: 0 } }));
    const store = useShellStore();
    const watch = store.watchRewrite();
    await vi.advanceTimersByTimeAsync(70000);
    await watch;
    expect(shell.calls("kl_health").length).toBe(questions);
    expect(viewAt).toEqual([reloadAt]);
    expect(store.rewriting).toBe(false);
  });
});

describe("loads and shown errors", () => {
  it("two mail loads of one id send one request", async () => {
    shell.answer("kl_artifact", { id: "m1", prospect_ref: "p", raw_content: "x", label: "L" });
    const store = useShellStore();
    const [a, b] = await Promise.all([store.loadMail("m1"), store.loadMail("m1")]);
    expect(a).toEqual(b);
    expect(shell.calls("kl_artifact")).toEqual([{ id: "m1" }]);
  });

  it("a second view load that fails with the same did-not-open message reports nothing new", async () => {
    shell.fail("kl_view", { kind: "did-not-open", message: "the ledger is held by another program" });
    shell.answer("telemetry_error_shown", null);
    const store = useShellStore();
    await store.hydrateKl();
    await store.hydrateKl();
    expect(store.klFailure).toBe("the ledger is held by another program");
    expect(shell.calls("telemetry_error_shown")).toEqual([{ code: "kl.did-not-open" }]);
  });
});

describe("acts", () => {
  it("merges identities one at a time and stops at the first refusal", async () => {
    shell.answer("telemetry_error_shown", null);
    shell.on("kl_act", (args) => {
      const act = args["act"] as Record<string, unknown>;
      if (act["synonym_slug"] === "b") throw { kind: "rejected", message: "b is the owner" };
      return { intent_id: "i", outputs: {} };
    });
    shell.on("kl_health", () => ({ contract: "c", mode: "m", articleCount: 0, followUp: { phase: "idle", pendingIdentity: 0, queued: 0 } }));
    const store = useShellStore();
    store.identity = { name: " Ann ", role: "", org: "", email: "" };
    const answer = await store.mergeItems({ kind: "identity", keep: "keep", folds: ["a", "b", "c"] });
    expect(answer).toEqual({ merged: ["a"], failed: { slug: "b", error: "b is the owner" } });
    expect(shell.calls("kl_act").map((call) => call["act"])).toEqual([
      { act: "merge-identity", synonym_slug: "a", master_slug: "keep", rationale: "Merged by Ann in the Knowledge Base." },
      { act: "merge-identity", synonym_slug: "b", master_slug: "keep", rationale: "Merged by Ann in the Knowledge Base." },
    ]);
    expect(viewAt.length).toBe(1);
  });

  it("a supersede without a value answers at once and sends nothing", async () => {
    const store = useShellStore();
    expect(await store.resolveConflict("supersede", { conflictRef: "c1", value: "  " })).toEqual({ status: "error", error: "Enter the corrected claim first." });
    expect(shell.calls("kl_act")).toEqual([]);
  });

  it.each([
    ["starting", "The knowledge layer is starting…"],
    ["unreachable", "Couldn’t reach the knowledge layer."],
    ["rejected", "no such group"],
  ])("a %s failure answers the failure ActResult", async (kind, error) => {
    shell.fail("kl_act", { kind, message: "no such group" }).answer("telemetry_error_shown", null);
    const store = useShellStore();
    expect(await store.acceptCommitment("g1")).toEqual({ ok: false, error, failure: kind, outputs: {} });
    expect(shell.calls("telemetry_error_shown")).toEqual([{ code: `kl.${kind}` }]);
  });
});

describe("profile claims", () => {
  const identity = (owns: string[], extra: Record<string, unknown> = { user_role: "CTO", user_org: "Acme" }) =>
    kv.set(["onboarding", "step", "identity"], { user_name: "Ann", ...extra, owns_and_decides: owns });

  function authored() {
    return shell.calls("kl_act").map((call) => {
      const { kind, name, value } = call["act"] as Record<string, string>;
      return name === undefined ? [kind, value] : [kind, name, value];
    });
  }

  it("a name alone is unchanged and sends nothing", async () => {
    identity([], {});
    const store = useShellStore();
    store.identity = { name: "Ann", role: "", org: "", email: "ann@example.com" };
    expect(await store.reconcileProfile()).toBe("unchanged");
    expect(shell.calls("kl_act")).toEqual([]);
  });

  it("sends every claim again when one line changes, and defers without a record when the second is refused", async () => {
    shell.on("kl_act", () => ({ intent_id: "i", outputs: { subject: "ann-subject" } }));
    const store = useShellStore();
    store.identity = { name: "Ann", role: "", org: "", email: "Ann@Example.com" };
    identity(["Budget", "Hiring\nVendors"]);
    expect(await store.reconcileProfile()).toBe("sent");
    const first = kv.get(["profile", "claims"]) as Record<string, string>;
    expect(first).toMatchObject({ subject: "ann-subject" });
    expect(first["basis"]).toMatch(/^[0-9a-f]{64}$/);
    expect(await store.reconcileProfile()).toBe("unchanged");

    shell.log.length = 0;
    identity(["Budget", "Hiring\nSuppliers"]);
    expect(await store.reconcileProfile()).toBe("sent");
    expect(authored()).toEqual([
      ["attribute", "title", "CTO"],
      ["member-of", "Acme"],
      ["attribute", "owns-and-decides", "Budget"],
      ["attribute", "owns-and-decides", "Hiring"],
      ["attribute", "owns-and-decides", "Suppliers"],
    ]);
    expect((shell.calls("kl_act")[0]?.["act"] as Record<string, unknown>)["handle"]).toBe("Ann@Example.com");

    const sent = kv.get(["profile", "claims"]);
    let calls = 0;
    shell.on("kl_act", () => {
      calls += 1;
      if (calls === 2) throw { kind: "starting", message: "starting" };
      return { intent_id: "i", outputs: {} };
    });
    identity(["Budget"]);
    expect(await store.reconcileProfile()).toBe("deferred");
    expect(kv.get(["profile", "claims"])).toEqual(sent);
    expect(shell.calls("telemetry_error_shown")).toEqual([]);
  });
});
