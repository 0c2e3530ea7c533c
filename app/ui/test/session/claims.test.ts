// @vitest-environment happy-dom
// The claims client against tokens made here with jose, the key set served through
// the shell's plain fetch, and the account's changes as the program announces them.

import { SignJWT, exportJWK, generateKeyPair, type JWK } from "jose";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../support/fake-shell";
import { installHttp, type HttpAnswer, type HttpRequest } from "../support/page-peer";

const shell = new FakeShell().install();
const { platform } = await import("../../src/platform/platform");
const { ClaimsClient, CLAIMS_ITEM } = await import("../../src/session/claims");
const account = await import("../../src/session/account");

const CLOUD = "https://cloud.test";
const NOW = 1_800_000_000;

async function keyPair(kid: string) {
  const { privateKey, publicKey } = await generateKeyPair("ES256", { extractable: true });
  const jwk: JWK = { ...(await exportJWK(publicKey)), kid, alg: "ES256", use: "sig" };
  return { privateKey, jwk };
}
const first = await keyPair("k1");
const second = await keyPair("k2");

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
  jwks: () => JWK[];
  deleteAnswer?: HttpAnswer;
}

function serve(cloud: Cloud): HttpRequest[] {
  return installHttp(shell, (request) => {
    const path = new URL(request.url).pathname;
    if (path === "/api/auth/jwks") return { status: 200, body: { keys: cloud.jwks() } };
    if (path === "/api/auth/token") return { status: cloud.tokenStatus ?? 200, body: { token: cloud.token } };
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

  it("reads a bare cached claims record as cached at 0, so ensureFreshClaims refreshes it", async () => {
    localStorage.setItem(CLAIMS_ITEM, JSON.stringify({ ...payload, email: "old@example.com", iss: CLOUD, aud: "quenth-gate", iat: 1, exp: 2 }));
    serve({ token: await sign(first.privateKey, "k1"), jwks: () => [first.jwk] });
    const claims = client();
    expect(claims.claims()?.email).toBe("old@example.com");
    expect((await claims.ensureFreshClaims())?.email).toBe("ann@example.com");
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
