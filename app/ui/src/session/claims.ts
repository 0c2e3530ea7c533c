// The signed-in person's identity claims. The cloud session stays in the program's
// keyring entry "session"; the page asks the cloud for a short-lived ES256 token with
// it, verifies the token against the cloud's key set and keeps the verified payload in
// local storage, so screens can read who is signed in without a request.

import { createLocalJWKSet, jwtVerify, type JSONWebKeySet } from "jose";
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
    let response: Response;
    try {
      response = await this.platform.fetch({ url: `${this.cloud}/api/auth/token`, credential: "session" });
    } catch (error) {
      if (error instanceof PlatformError && error.code === "credential_missing") clearCachedClaims(this.storage);
      return null;
    }
    if (response.status === 401) {
      clearCachedClaims(this.storage);
      return null;
    }
    if (!response.ok) return null;
    let token: unknown;
    try {
      token = ((await response.json()) as { token?: unknown } | null)?.token;
    } catch {
      return null;
    }
    if (typeof token !== "string") return null;
    const payload = (await this.verify(token)) ?? (await this.verify(token, true));
    if (payload === null) return null;
    this.storage?.setItem(CLAIMS_ITEM, JSON.stringify({ claims: payload, cachedAt: this.now() * 1000 }));
    return payload as Claims;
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

  /** The verified payload, or null. `fresh` drops the kept key set first (the cloud may have rotated its keys). */
  private async verify(token: string, fresh = false): Promise<unknown> {
    try {
      if (fresh) this.keySet = null;
      const keys = this.keySet ?? (this.keySet = createLocalJWKSet(await this.fetchKeySet()));
      const { payload } = await jwtVerify(token, keys, {
        algorithms: ["ES256"],
        issuer: this.cloud,
        audience: this.audience,
        currentDate: new Date(this.now() * 1000),
      });
      return payload;
    } catch {
      return null;
    }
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
