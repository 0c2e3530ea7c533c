// @vitest-environment happy-dom
// The act runner: one act at a time (a press while one runs is ignored, never queued),
// errors by key, the confirmation before an act, and thrown errors.

import { flushPromises } from "@vue/test-utils";
import { describe, expect, it } from "vitest";
import { useActRunner } from "../../src/components/claims/act-runner";
import { confirmRequest } from "../../src/components/claims/confirm-box";
import type { ActResult } from "../../src/lib/selectors";

const ok: ActResult = { ok: true, error: "", outputs: { x: 1 } };
const refused = (error = ""): ActResult => ({ ok: false, error, outputs: {} });

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

describe("useActRunner", () => {
  it("ignores a second run while one runs, and marks only the running key busy", async () => {
    const runner = useActRunner();
    const first = deferred<ActResult>();
    let calls = 0;
    const seen: ActResult[] = [];
    const running = runner.run({ key: "a", act: () => (calls++, first.promise), onOk: (result) => seen.push(result) });
    expect(runner.busy.value).toBe(true);
    expect([runner.isBusy("a"), runner.isBusy("b"), runner.isBusy()]).toEqual([true, false, false]);
    expect(await runner.run({ key: "b", act: () => (calls++, Promise.resolve(ok)) })).toBe(false);
    first.resolve(ok);
    expect(await running).toBe(true);
    expect(calls).toBe(1);
    expect(seen).toEqual([ok]);
    expect(runner.busy.value).toBe(false);
  });

  it("keeps a refusal under its key: the result's error, else the refusal text", async () => {
    const runner = useActRunner();
    expect(await runner.run({ key: "a", act: async () => refused("Not allowed."), refusal: "Would not." })).toBe(false);
    expect(await runner.run({ key: "b", act: async () => refused(), refusal: "Would not." })).toBe(false);
    expect([runner.errorFor("a"), runner.errorFor("b"), runner.errorFor()]).toEqual(["Not allowed.", "Would not.", ""]);
    expect(await runner.run({ key: "a", act: async () => ok })).toBe(true);
    expect(runner.errorFor("a")).toBe("");
    runner.setError("Set by hand.");
    expect(runner.errorFor()).toBe("Set by hand.");
    runner.clearError();
    expect(runner.errorFor()).toBe("");
  });

  it("turns a throw into the unreachable text, or lets it pass and clears busy", async () => {
    const runner = useActRunner();
    const boom = () => Promise.reject(new Error("boom"));
    expect(await runner.run({ act: boom, unreachable: "Not answering." })).toBe(false);
    expect(runner.errorFor()).toBe("Not answering.");
    await expect(runner.run({ act: boom })).rejects.toThrow("boom");
    expect(runner.busy.value).toBe(false);
  });

  it("asks first; a cancel sends nothing and leaves no error, and no second box opens meanwhile", async () => {
    const runner = useActRunner();
    let calls = 0;
    const texts = { question: "Sure?", title: "Really?", confirm: "Yes", cancel: "No" };
    const cancelled = runner.run({ confirm: texts, act: async () => (calls++, ok) });
    expect(confirmRequest.value).toMatchObject(texts);
    expect(await runner.run({ confirm: texts, act: async () => (calls++, ok) })).toBe(false);
    confirmRequest.value!.answer(false);
    expect(await cancelled).toBe(false);
    expect([calls, runner.errorFor(), runner.busy.value]).toEqual([0, "", false]);

    const confirmed = runner.run({ confirm: texts, act: async () => (calls++, ok) });
    confirmRequest.value!.answer(true);
    await flushPromises();
    expect(await confirmed).toBe(true);
    expect(calls).toBe(1);
    expect(confirmRequest.value).toBeNull();
  });
});
