// The signed-in person's identity claims. The cloud session stays in the program's
// keyring entry "session"; the page asks the cloud for a short-lived ES256 token with
// it, verifies the token against the cloud's key set and keeps the verified payload in
// local storage, so screens can read who is signed in without a request.

import { createLocalJWKSet, errors, jwtVerify, type JSONWebKeySet, type JWTPayload } from "jose";
import { PlatformError } from "../platform/errors";
import { platform, type Platform } from "../platform/platform";
import { appConfig } from "../platform/config";

export interface Claims {
  sub: string;
  email: string;
  org: string | null;
  iss: string;
  aud: string | string[];
  iat: number;
  exp: number;
  /** The person's name, when the token carries one. */
  name?: string;
  [member: string]: unknown;
}

export const CLAIMS_ITEM = "qw.claims.v1";
export const CLAIMS_AUDIENCE = "quenth-gate";
export const DEFAULT_CLAIMS_MAX_AGE_MS = 900_000;

interface CachedClaims {
  claims: Claims;
  cachedAt: number;
}

export function isClaims(value: unknown): value is Claims {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  const aud = v["aud"];
  return (
    typeof v["sub"] === "string" &&
    typeof v["email"] === "string" &&
    (v["org"] === null || typeof v["org"] === "string") &&
    typeof v["iss"] === "string" &&
    (typeof aud === "string" || (Array.isArray(aud) && aud.every((entry) => typeof entry === "string"))) &&
    typeof v["iat"] === "number" &&
    typeof v["exp"] === "number"
  );
}

function defaultStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

/** The cache item read with its shape checked; a bare claims record is an older form, cached at 0. */
function readCache(storage: Storage | null): CachedClaims | null {
  const text = storage?.getItem(CLAIMS_ITEM);
  if (text === null || text === undefined) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (isClaims(parsed)) return { claims: parsed, cachedAt: 0 };
  if (typeof parsed !== "object" || parsed === null) return null;
  const record = parsed as Record<string, unknown>;
  if (!isClaims(record["claims"])) return null;
  const cachedAt = typeof record["cachedAt"] === "number" && Number.isFinite(record["cachedAt"]) ? record["cachedAt"] : 0;
  return { claims: record["claims"], cachedAt };
}

export function cachedClaims(storage: Storage | null = defaultStorage()): Claims | null {
  return readCache(storage)?.claims ?? null;
}

export function clearCachedClaims(storage: Storage | null = defaultStorage()): void {
  storage?.removeItem(CLAIMS_ITEM);
}

/** A key set as the cloud publishes it, or one already made into a key lookup. */
export type ClaimsKeySet = JSONWebKeySet | ReturnType<typeof createLocalJWKSet>;

export interface ClaimsTokenRules {
  issuer: string;
  audience: string;
  /** The moment the token must be valid at, in seconds. */
  now: number;
}

/** Why a token is not taken: its signature, algorithm, issuer or audience, or its time. */
type TokenRefusal = "unverified" | "clock";

async function checkClaimsToken(token: string, keySet: ClaimsKeySet, rules: ClaimsTokenRules): Promise<JWTPayload | TokenRefusal> {
  try {
    const keys = typeof keySet === "function" ? keySet : createLocalJWKSet(keySet);
    const { payload } = await jwtVerify(token, keys, {
      algorithms: ["ES256"],
      issuer: rules.issuer,
      audience: rules.audience,
      currentDate: new Date(rules.now * 1000),
    });
    return payload;
  } catch (error) {
    // A token the cloud has just minted that is expired or not yet valid here says more
    // about this computer's clock than about the token.
    if (error instanceof errors.JWTExpired) return "clock";
    if (error instanceof errors.JWTClaimValidationFailed && (error.claim === "nbf" || error.claim === "iat")) return "clock";
    return "unverified";
  }
}

/**
 * The token's payload when it is signed with ES256 by a key of the set, names the issuer
 * and the audience, and is valid at `now`; null on any failure.
 */
export async function verifyClaimsToken(token: string, keySet: ClaimsKeySet, rules: ClaimsTokenRules): Promise<JWTPayload | null> {
  const checked = await checkClaimsToken(token, keySet, rules);
  return typeof checked === "string" ? null : checked;
}

/**
 * Why the client holds no claims after a refresh: nobody's session is stored
 * ("no-session"), the cloud did not answer or answered nothing usable ("unreachable"),
 * the cloud refused the session ("refused"), the token failed the key set's check
 * ("unverified"), or the token's time does not fit this computer's clock ("clock").
 */
export type NoClaimsReason = "no-session" | "unreachable" | "refused" | "unverified" | "clock";

export type ClaimsAnswer = { claims: Claims; reason: null } | { claims: null; reason: NoClaimsReason };

export interface ClaimsClientOptions {
  platform: Platform;
  config: { cloudAuthUrl: string; audience?: string };
  storage?: Storage | null;
  /** The current time in whole seconds. */
  now?: () => number;
}

export type DeleteOutcome = "deleted" | "reauth";

export class ClaimsClient {
  private readonly platform: Platform;
  private readonly cloud: string;
  private readonly audience: string;
  private readonly storage: Storage | null;
  private readonly now: () => number;
  private keySet: ReturnType<typeof createLocalJWKSet> | null = null;
  private pending: Promise<ClaimsAnswer> | null = null;
  private reason: NoClaimsReason | null = null;

  constructor(options: ClaimsClientOptions) {
    this.platform = options.platform;
    this.cloud = options.config.cloudAuthUrl.replace(/\/+$/, "");
    this.audience = options.config.audience ?? CLAIMS_AUDIENCE;
    this.storage = options.storage === undefined ? defaultStorage() : options.storage;
    this.now = options.now ?? (() => Math.floor(Date.now() / 1000));
  }

  claims(): Claims | null {
    return cachedClaims(this.storage);
  }

  async refreshClaims(): Promise<Claims | null> {
    return (await this.refresh()).claims;
  }

  /** `refreshClaims` with the reason when it answers no claims; callers at the same time share one request. */
  refresh(): Promise<ClaimsAnswer> {
    if (this.pending === null) {
      const running = this.fetchClaims().then((answer) => {
        this.reason = answer.reason;
        return answer;
      });
      this.pending = running;
      void running.finally(() => {
        if (this.pending === running) this.pending = null;
      });
    }
    return this.pending;
  }

  /** The reason the last refresh answered no claims; null before any refresh and after one that verified. */
  lastReason(): NoClaimsReason | null {
    return this.reason;
  }

  private async fetchClaims(): Promise<ClaimsAnswer> {
    let response: Response;
    try {
      response = await this.platform.fetch({ url: `${this.cloud}/api/auth/token`, credential: "session" });
    } catch (error) {
      if (error instanceof PlatformError && error.code === "credential_missing") {
        clearCachedClaims(this.storage);
        return { claims: null, reason: "no-session" };
      }
      return { claims: null, reason: "unreachable" };
    }
    if (response.status === 401) {
      clearCachedClaims(this.storage);
      return { claims: null, reason: "refused" };
    }
    if (!response.ok) return { claims: null, reason: response.status >= 500 ? "unreachable" : "refused" };
    let token: unknown;
    try {
      token = ((await response.json()) as { token?: unknown } | null)?.token;
    } catch {
      return { claims: null, reason: "unreachable" };
    }
    if (typeof token !== "string") return { claims: null, reason: "unreachable" };
    let checked = await this.verify(token);
    if (typeof checked === "string") checked = await this.verify(token, true);
    if (typeof checked === "string") return { claims: null, reason: checked };
    this.storage?.setItem(CLAIMS_ITEM, JSON.stringify({ claims: checked, cachedAt: this.now() * 1000 }));
    return { claims: checked as Claims, reason: null };
  }

  async ensureFreshClaims(maxAgeMs: number = DEFAULT_CLAIMS_MAX_AGE_MS): Promise<Claims | null> {
    const cache = readCache(this.storage);
    if (cache !== null && this.now() * 1000 - cache.cachedAt < maxAgeMs) return cache.claims;
    return this.refreshClaims();
  }

  async signOut(): Promise<void> {
    try {
      await this.post("/api/auth/sign-out");
    } catch {
      // Signing out locally goes on whatever the cloud says.
    }
    clearCachedClaims(this.storage);
    try {
      await this.platform.secrets.delete("session");
    } catch (error) {
      if (!(error instanceof PlatformError && error.code === "credential_missing")) throw error;
    }
  }

  async deleteAccount(): Promise<DeleteOutcome> {
    const response = await this.post("/api/auth/delete-user");
    if (response.ok) {
      clearCachedClaims(this.storage);
      return "deleted";
    }
    let body: Record<string, unknown> = {};
    try {
      const parsed: unknown = await response.json();
      if (typeof parsed === "object" && parsed !== null) body = parsed as Record<string, unknown>;
    } catch {
      // No readable body: the status sentence below.
    }
    if (response.status === 400 && body["code"] === "SESSION_EXPIRED") return "reauth";
    throw new Error(typeof body["message"] === "string" ? body["message"] : `the cloud answered ${response.status} to the deletion`);
  }

  private post(path: string): Promise<Response> {
    return this.platform.fetch({
      url: `${this.cloud}${path}`,
      method: "POST",
      headers: { "content-type": "application/json" },
      body: "{}",
      credential: "session",
    });
  }

  /**
   * The verified payload, or why not; a key set that cannot be fetched counts as no answer.
   * `fresh` drops the kept key set first (the cloud may have rotated its keys).
   */
  private async verify(token: string, fresh = false): Promise<JWTPayload | TokenRefusal | "unreachable"> {
    if (fresh) this.keySet = null;
    if (this.keySet === null) {
      try {
        this.keySet = createLocalJWKSet(await this.fetchKeySet());
      } catch {
        return "unreachable";
      }
    }
    return checkClaimsToken(token, this.keySet, { issuer: this.cloud, audience: this.audience, now: this.now() });
  }

  private async fetchKeySet(): Promise<JSONWebKeySet> {
    const response = await this.platform.fetch({ url: `${this.cloud}/api/auth/jwks` });
    if (!response.ok) throw new Error(`could not fetch JWKS (${response.status})`);
    return (await response.json()) as JSONWebKeySet;
  }
}

let shared: Promise<ClaimsClient> | undefined;

/** The page's one claims client, built at first use; a failed build is forgotten. */
export function claimsClient(): Promise<ClaimsClient> {
  if (shared === undefined) {
    const building = appConfig().then((config) => new ClaimsClient({ platform, config: { cloudAuthUrl: config.cloudAuthUrl } }));
    shared = building;
    building.catch(() => {
      if (shared === building) shared = undefined;
    });
  }
  return shared;
}
