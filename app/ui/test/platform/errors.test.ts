import { describe, expect, it } from "vitest";
import { KlError, PlatformError, toKlError, toPlatformError } from "../../src/platform/errors";

const notAvailable = { kind: "not-available-in-context", what: "the connector layer", context: "sim", message: "not_ready: the connector layer does not run" };

describe("toPlatformError", () => {
  const cases: [string, unknown, string, string][] = [
    ["a code and a colon", "keyring_unavailable: x", "keyring_unavailable", "keyring_unavailable: x"],
    ["the same words without the colon", "keyring_unavailable x", "transport", "keyring_unavailable x"],
    ["the last code of the list", "account_open_failed: the stored session was not read: gone", "account_open_failed", "account_open_failed: the stored session was not read: gone"],
    ["a code later in the text", "oops url_not_allowed: x", "transport", "oops url_not_allowed: x"],
    ["a record, whatever its message says", notAvailable, "transport", notAvailable.message],
    ["a record without a message", { kind: "source-not-answered", reason: "timeout" }, "transport", '{"kind":"source-not-answered","reason":"timeout"}'],
    ["a thrown error", new TypeError("credential_missing: no session"), "credential_missing", "credential_missing: no session"],
  ];
  it.each(cases)("%s", (_, error, code, message) => {
    const mapped = toPlatformError(error);
    expect(mapped).toBeInstanceOf(PlatformError);
    expect([mapped.name, mapped.code, mapped.message]).toEqual(["PlatformError", code, message]);
  });

  it("passes a PlatformError unchanged", () => {
    const error = new PlatformError("store", "sql: boom");
    expect(toPlatformError(error)).toBe(error);
  });
});

describe("toKlError", () => {
  const cases: [string, unknown, string, string, Record<string, string>][] = [
    ["a known kind keeps its text members", { kind: "read-only", message: "m", lock_path: "/x" }, "read-only", "m", { lock_path: "/x" }],
    ["only text members reach the detail", { kind: "denied", message: "no", reason: "r", intent_id: "i", count: 3, nested: { a: "b" } }, "denied", "no", { reason: "r", intent_id: "i" }],
    ["a known kind without a message", { kind: "starting" }, "starting", "starting", {}],
    ["an unknown kind", { kind: "nope" }, "unreachable", '{"kind":"nope"}', {}],
    ["an unknown kind with a message", { kind: "nope", message: "said" }, "unreachable", "said", {}],
    ["a text", "the knowledge layer call did not finish: stopped", "unreachable", "the knowledge layer call did not finish: stopped", {}],
    ["a program record", notAvailable, "unreachable", notAvailable.message, {}],
  ];
  it.each(cases)("%s", (_, error, kind, message, detail) => {
    const mapped = toKlError(error);
    expect(mapped).toBeInstanceOf(KlError);
    expect([mapped.name, mapped.kind, mapped.message, mapped.detail]).toEqual(["KlError", kind, message, detail]);
  });
});
