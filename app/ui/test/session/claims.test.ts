// @vitest-environment happy-dom
// The claims client against tokens made here with jose, the key set served through
// the shell's plain fetch, and the account's changes as the program announces them.

import { SignJWT, exportJWK, generateKeyPair, type JWK } from "jose";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { installHttp, type HttpAnswer, type HttpRequest } from "../support/page-peer";

const shell = new FakeShell().install();
const { platform } = await import("../../src/platform/platform");
const { ClaimsClient, CLAIMS_ITEM, verifyClaimsToken } = await import("../../src/session/claims");
const account = await import("../../src/session/account");

const CLOUD = "https://cloud.test";
const NOW = 1_800_000_000;

async function keyPair(kid: string, alg = "ES256") {
  const { privateKey, publicKey } = await generateKeyPair(alg, { extractable: true });
  const jwk: JWK = { ...(await exportJWK(publicKey)), kid, alg, use: "sig" };
  return { privateKey, jwk };
}
const first = await keyPair("k1");
const second = await keyPair("k2");
// Keys of the set in the algorithms the check must refuse.
const es384 = await keyPair("k384", "ES384");
const rs256 = await keyPair("krs", "RS256");

const payload = { sub: "acct-1", email: "ann@example.com", org: null };

function sign(key: CryptoKey, kid: string) {
  return new SignJWT(payload)
    .setProtectedHeader({ alg: "ES256", kid })
    .setIssuer(CLOUD)
    .setAudience("quenth-gate")
    .setIssuedAt(NOW - 10)
    .setExpirationTime(NOW + 600)
    .sign(key);
}

function b64url(value: unknown): string {
  return Buffer.from(JSON.stringify(value)).toString("base64url");
}

interface Cloud {
  token?: string;
  tokenStatus?: number;
  /** Thrown by the program's fetch of the token, as a command error text. */
  tokenFailure?: string;
  jwksStatus?: number;
  jwks: () => JWK[];
  deleteAnswer?: HttpAnswer;
}

function serve(cloud: Cloud): HttpRequest[] {
  return installHttp(shell, (request) => {
    const path = new URL(request.url).pathname;
    if (path === "/api/auth/jwks") return { status: cloud.jwksStatus ?? 200, body: { keys: cloud.jwks() } };
    if (path === "/api/auth/token") {
      if (cloud.tokenFailure !== undefined) throw cloud.tokenFailure;
      return { status: cloud.tokenStatus ?? 200, body: { token: cloud.token } };
    }
    if (path === "/api/auth/delete-user") return cloud.deleteAnswer ?? { status: 200, body: {} };
    return { status: 404 };
  });
}

const client = () => new ClaimsClient({ platform, config: { cloudAuthUrl: `${CLOUD}/` }, storage: localStorage, now: () => NOW });

beforeEach(() => {
  shell.reset();
  localStorage.clear();
});

describe("refreshClaims", () => {
  it.each([
    ["HS256", async () => new SignJWT(payload).setProtectedHeader({ alg: "HS256" }).setIssuer(CLOUD).setAudience("quenth-gate").setExpirationTime(NOW + 600).sign(new TextEncoder().encode("secret-secret-secret-secret-32b!"))],
    ["alg none", async () => `${b64url({ alg: "none", typ: "JWT" })}.${b64url({ ...payload, iss: CLOUD, aud: "quenth-gate", iat: NOW, exp: NOW + 600 })}.`],
  ])("a token signed with %s is refused", async (_, make) => {
    serve({ token: await make(), jwks: () => [first.jwk] });
    expect(await client().refreshClaims()).toBeNull();
    expect(localStorage.getItem(CLAIMS_ITEM)).toBeNull();
  });

  it("verifies after a key rotation on the second key-set fetch, and caches seconds × 1000", async () => {
    let rotated = false;
    const cloud: Cloud = { token: await sign(first.privateKey, "k1"), jwks: () => (rotated ? [second.jwk] : [first.jwk]) };
    const log = serve(cloud);
    const claimsClient = client();
    expect((await claimsClient.refreshClaims())?.sub).toBe("acct-1");
    rotated = true;
    cloud.token = await sign(second.privateKey, "k2");
    expect((await claimsClient.refreshClaims())?.sub).toBe("acct-1");
    expect(log.map((request) => [new URL(request.url).pathname, request.credential ?? "plain"])).toEqual([
      ["/api/auth/token", "session"],
      ["/api/auth/jwks", "plain"],
      ["/api/auth/token", "session"],
      ["/api/auth/jwks", "plain"],
    ]);
    expect(JSON.parse(localStorage.getItem(CLAIMS_ITEM) ?? "null").cachedAt).toBe(NOW * 1000);
  });

  it.each([
    [401, null],
    [500, "kept"],
  ])("a token answer %i clears the cache only for a refused session", async (status, kept) => {
    const cached = JSON.stringify({ claims: { ...payload, iss: CLOUD, aud: "quenth-gate", iat: NOW, exp: NOW + 600 }, cachedAt: 5 });
    localStorage.setItem(CLAIMS_ITEM, cached);
    serve({ tokenStatus: status, jwks: () => [first.jwk] });
    expect(await client().refreshClaims()).toBeNull();
    expect(localStorage.getItem(CLAIMS_ITEM)).toBe(kept === null ? null : cached);
  });

  it.each([
    ["the program's fetch fails", { tokenFailure: "transport: connection refused" }, "unreachable", "kept"],
    ["no session is stored", { tokenFailure: "credential_missing: session" }, "no-session", null],
    ["the cloud refuses the session", { tokenStatus: 401 }, "refused", null],
    ["the cloud refuses the request", { tokenStatus: 403 }, "refused", "kept"],
    ["the cloud fails", { tokenStatus: 502 }, "unreachable", "kept"],
    ["the answer holds no token", { token: undefined }, "unreachable", "kept"],
    ["the key set cannot be fetched", { jwksStatus: 500 }, "unreachable", "kept"],
  ] as const)("says why it has no claims when %s", async (_, cloud, reason, kept) => {
    const cached = JSON.stringify({ claims: { ...payload, iss: CLOUD, aud: "quenth-gate", iat: NOW, exp: NOW + 600 }, cachedAt: 5 });
    localStorage.setItem(CLAIMS_ITEM, cached);
    serve({ token: await sign(first.privateKey, "k1"), jwks: () => [first.jwk], ...cloud });
    const claims = client();
    expect(claims.lastReason()).toBeNull();
    expect(await claims.refresh()).toEqual({ claims: null, reason });
    expect(claims.lastReason()).toBe(reason);
    expect(localStorage.getItem(CLAIMS_ITEM)).toBe(kept === null ? null : cached);
  });

  it("shares one request among refreshes at the same time, and forgets the reason once claims verify", async () => {
    const cloud: Cloud = { tokenStatus: 503, token: await sign(first.privateKey, "k1"), jwks: () => [first.jwk] };
    const log = serve(cloud);
    const claims = client();
    expect(await Promise.all([claims.refresh(), claims.refreshClaims()])).toEqual([{ claims: null, reason: "unreachable" }, null]);
    expect(log.length).toBe(1);
    cloud.tokenStatus = 200;
    expect((await claims.refresh()).reason).toBeNull();
    expect(claims.lastReason()).toBeNull();
  });

  it("reads a bare cached claims record as cached at 0, so ensureFreshClaims refreshes it", async () => {
    localStorage.setItem(CLAIMS_ITEM, JSON.stringify({ ...payload, email: "old@example.com", iss: CLOUD, aud: "quenth-gate", iat: 1, exp: 2 }));
    serve({ token: await sign(first.privateKey, "k1"), jwks: () => [first.jwk] });
    const claims = client();
    expect(claims.claims()?.email).toBe("old@example.com");
    expect((await claims.ensureFreshClaims())?.email).toBe("ann@example.com");
  });
});

describe("verifyClaimsToken", () => {
  // A moment long past, so that a check that read the real clock instead of `now`
  // would take the not-yet-valid token and refuse the good one.
  const AT = 1_600_000_000;
  const keys = { es256: first, es384, rs256 };
  const keySet = { keys: [keys.es256.jwk, keys.es384.jwk, keys.rs256.jwk] };

  interface Made {
    key?: keyof typeof keys;
    iss?: string;
    aud?: string;
    /** None: the token has no "nbf". */
    nbf?: number | null;
    exp?: number;
  }
  function make({ key = "es256", iss = CLOUD, aud = "quenth-gate", nbf = AT - 10, exp = AT + 600 }: Made = {}) {
    const { privateKey, jwk } = keys[key];
    const token = new SignJWT(payload)
      .setProtectedHeader({ alg: String(jwk.alg), kid: String(jwk.kid) })
      .setIssuer(iss)
      .setAudience(aud)
      .setIssuedAt(AT - 10)
      .setExpirationTime(exp);
    return (nbf === null ? token : token.setNotBefore(nbf)).sign(privateKey);
  }

  it.each([
    ["another issuer", { iss: "https://other.test" }, "unverified"],
    ["another audience", { aud: "other-gate" }, "unverified"],
    ["an ES384 signature from a key in the set", { key: "es384" }, "unverified"],
    ["an RS256 signature from a key in the set", { key: "rs256" }, "unverified"],
    // Valid at the moment 0 but not at AT, and valid today but not at AT: a check that
    // read either of those clocks would take one of them.
    ["an expired token", { nbf: null, exp: AT - 60 }, "clock"],
    ["a token not yet valid", { nbf: AT + 600, exp: 4_000_000_000 }, "clock"],
  ] as const)("refuses %s, and the client caches nothing", async (_, made, reason) => {
    const token = await make(made);
    expect(await verifyClaimsToken(token, keySet, { issuer: CLOUD, audience: "quenth-gate", now: AT })).toBeNull();

    serve({ token, jwks: () => keySet.keys });
    const claims = new ClaimsClient({ platform, config: { cloudAuthUrl: CLOUD }, storage: localStorage, now: () => AT });
    expect(await claims.refresh()).toEqual({ claims: null, reason });
    expect(localStorage.getItem(CLAIMS_ITEM)).toBeNull();
  });

  it("takes the good token and the client caches its payload", async () => {
    const token = await make();
    const expected = { ...payload, iss: CLOUD, aud: "quenth-gate", iat: AT - 10, nbf: AT - 10, exp: AT + 600 };
    expect(await verifyClaimsToken(token, keySet, { issuer: CLOUD, audience: "quenth-gate", now: AT })).toEqual(expected);

    serve({ token, jwks: () => keySet.keys });
    const claims = new ClaimsClient({ platform, config: { cloudAuthUrl: CLOUD }, storage: localStorage, now: () => AT });
    expect(await claims.refresh()).toEqual({ claims: expected, reason: null });
    expect(JSON.parse(localStorage.getItem(CLAIMS_ITEM) ?? "null")).toEqual({ claims: expected, cachedAt: AT * 1000 });
  });
});

describe("deleteAccount", () => {
  it.each([
    [{ status: 400, body: { code: "SESSION_EXPIRED" } }, "reauth", true],
    [{ status: 200, body: {} }, "deleted", false],
    [{ status: 409, body: { message: "Cancel the plan first." } }, new Error("Cancel the plan first."), true],
    [{ status: 502, body: "<html>" }, new Error("the cloud answered 502 to the deletion"), true],
  ])("answer %j", async (answer, expected, keepsCache) => {
    localStorage.setItem(CLAIMS_ITEM, JSON.stringify({ claims: { ...payload, iss: CLOUD, aud: "quenth-gate", iat: 1, exp: 2 }, cachedAt: 1 }));
    const log = serve({ jwks: () => [], deleteAnswer: answer as HttpAnswer });
    const outcome = client().deleteAccount();
    if (expected instanceof Error) await expect(outcome).rejects.toThrow(expected.message);
    else expect(await outcome).toBe(expected);
    expect(localStorage.getItem(CLAIMS_ITEM) !== null).toBe(keepsCache);
    expect(log[0]).toMatchObject({ method: "POST", body: "{}", credential: "session", headers: { "content-type": "application/json" } });
  });
});

describe("account changes", () => {
  it("an event during the first account_ready asks again; the same id with a new e-mail updates in place; another id reloads at /", async () => {
    const reload = vi.spyOn(account.pageLocation, "reload").mockImplementation(() => {});
    vi.spyOn(account.pageLocation, "path").mockReturnValue("/knowledge");
    let calls = 0;
    shell.on("account_ready", () => {
      calls += 1;
      if (calls === 1) shell.emit("account-changed", { id: "acct-1", email: "ann@example.com" });
      return { id: "acct-1", email: "ann@example.com" };
    });
    account.watchAccountChanged();
    expect(await account.waitForAccount(true)).toEqual({ id: "acct-1", email: "ann@example.com" });
    expect(calls).toBe(2);

    shell.emit("account-changed", { id: "acct-1", email: "ann@new.example" });
    expect(account.currentAccount()).toEqual({ id: "acct-1", email: "ann@new.example" });
    expect(reload).not.toHaveBeenCalled();

    shell.emit("account-changed", { id: "acct-2", email: "bob@example.com" });
    expect(reload).toHaveBeenCalledExactlyOnceWith("/");
  });
});
