// @vitest-environment happy-dom
// Error reports: the SDK set up as the page does, its envelopes handed to the program
// through FakeShell, what the scrub leaves of the page's own errors, and screen names.

import * as Sentry from "@sentry/vue";
import { createPinia } from "pinia";
import { describe, expect, it } from "vitest";
import { createApp, h } from "vue";
import { createMemoryHistory, createRouter } from "vue-router";
import { FakeShell } from "../support/fake-shell";

const shell = new FakeShell().install();
const { setupErrorReporting, screenName, envelopeSender, ENVELOPE_COMMAND } = await import("../../src/errors/reporting");
const { KlError, PlatformError } = await import("../../src/platform/errors");

const envelopes: string[] = [];
shell.on(ENVELOPE_COMMAND, (args) => void envelopes.push(String(args["envelope"])));
shell.answer("telemetry_status", { active: true, testHooks: false });
shell.answer("telemetry_screen", null);

const app = createApp({ render: () => h("div") }).use(createPinia());
const router = createRouter({ history: createMemoryHistory(), routes: [{ path: "/:any(.*)*", component: { render: () => h("main") } }] });
setupErrorReporting(app, router);

/** The exception entries and message of the last event handed over. */
async function reported(thrown: unknown) {
  envelopes.length = 0;
  Sentry.captureException(thrown);
  await Sentry.flush(2000);
  const items = (envelopes.at(-1) ?? "").split("\n").filter((line) => line !== "").map((line) => JSON.parse(line));
  const event = items.find((_item, index) => index > 0 && items[index - 1]?.type === "event");
  return { values: event?.exception?.values?.map((entry: { value: string }) => entry.value), types: event?.exception?.values?.map((entry: { type: string }) => entry.type), message: event?.message };
}

describe("the scrub", () => {
  it("keeps only the kind and code of a knowledge-layer error and its program cause", async () => {
    const cause = new PlatformError("transport", "POST https://cloud.test/me?email=ann@example.com failed");
    const error = new KlError("fault", "ann@example.com's ledger", {});
    (error as { cause?: unknown }).cause = cause;
    const event = await reported(error);
    expect(event.values).toEqual(["transport", "fault"]);
    expect(event.message).toBeUndefined();
  });

  it("reduces a thrown text to its types and drops the message", async () => {
    const event = await reported("ann@example.com is not allowed");
    expect(event.values).toEqual(event.types);
    expect(event.message).toBeUndefined();
    expect(JSON.stringify(envelopes)).not.toContain("ann@example.com");
  });

  it("defines no test hook when the status says no", () => {
    expect((globalThis as Record<string, unknown>)["__tellvaneTestError"]).toBeUndefined();
  });
});

describe("the transport", () => {
  it("stops handing over after one failure and always answers 200", async () => {
    const handed: unknown[] = [];
    let calls = 0;
    const send = envelopeSender(async (_command, args) => {
      calls += 1;
      handed.push(args["envelope"]);
      if (calls === 1) throw "not allowed";
    });
    const answers = [await send({ body: "one" }), await send({ body: new Uint8Array([1, 2]) }), await send({ body: "three" })];
    expect(answers).toEqual([{ statusCode: 200 }, { statusCode: 200 }, { statusCode: 200 }]);
    expect(handed).toEqual(["one"]);
  });

  it("hands bytes over as an array of numbers", async () => {
    const handed: unknown[] = [];
    const send = envelopeSender(async (_command, args) => void handed.push(args["envelope"]));
    await send({ body: new Uint8Array([7, 255]) });
    expect(handed).toEqual([[7, 255]]);
  });
});

describe("screenName", () => {
  it.each([
    ["/", "home"],
    ["/user/claims", "user.claims"],
    ["/cap/:route", "cap.route"],
    ["/knowledge/:slug", "knowledge.slug"],
    ["/Setup/AI/", "setup.ai"],
    ["/a b/é", "a_b._"],
    [`/${"x".repeat(70)}`, "x".repeat(64)],
  ])("%s gives %s", (path, name) => {
    expect(screenName(path)).toBe(name);
  });
});
