// `platform`: the page's one handle to the program (account, HTTP with stored
// credentials, the key-value store, secrets, the knowledge-layer runtime, sign-in and
// start on login). Inside the program every operation is a command of its own; in a
// browser preview a substitute keeps its entries in the tab's session storage.

import { PlatformError, errorText, toPlatformError } from "./errors";
import { onPageEvent, type PageEvent, type PageEventPayloads } from "./events";
import { fetchThroughProgram, type FetchRequest, type SecretName } from "./fetch";
import type { Account, AppendNotice } from "./records";
import { hasShell, invokeCommand, shellInterface } from "./shell";

/** What `secrets.set` stores. Without `header` it is "Authorization", without `scheme` "Bearer". */
export interface Credential {
  kind: "bearer";
  token: string;
  header?: string;
  scheme?: string;
}

export interface SecretStatus {
  configured: boolean;
  meta?: Record<string, unknown>;
}

/** A key-value key: text segments, such as ["onboarding", "step", "identity"]. */
export type StoreKey = readonly string[];

export type LoginMode = "signin" | "signup" | "reconnect";

export interface AutostartStatus {
  supported: boolean;
  enabled: boolean;
}

export interface Platform {
  accountReady(): Promise<Account | null>;
  fetch(request: FetchRequest): Promise<Response>;
  store: {
    get<T = unknown>(key: StoreKey): Promise<T | null>;
    set(key: StoreKey, value: unknown, options?: { expireInMs?: number }): Promise<void>;
    delete(key: StoreKey): Promise<void>;
  };
  secrets: {
    set(name: SecretName, credential: Credential, meta?: Record<string, unknown>): Promise<void>;
    delete(name: SecretName): Promise<void>;
    status(name: SecretName): Promise<SecretStatus>;
  };
  runtime: {
    start(credential?: SecretName): Promise<void>;
    reconfigure(credential?: SecretName): Promise<void>;
    /** The handler gets each payload that is an append notice; answers the unsubscribe function. */
    onAppend(handler: (notice: AppendNotice) => void): () => void;
    onResync(handler: () => void): () => void;
  };
  openExternal(url: string): Promise<void>;
  startLogin(mode: LoginMode): Promise<void>;
  onSignedIn(handler: () => void): () => void;
  onGoogleAccountMismatch(handler: () => void): () => void;
  /** Never rejects: any failure reads as unsupported and off. */
  autostartStatus(): Promise<AutostartStatus>;
  setAutostart(enabled: boolean): Promise<void>;
}

/** Subscribes and answers the unsubscribe function at once; a failed subscription is ignored. */
function subscribe<E extends PageEvent>(event: E, handler: (payload: PageEventPayloads[E]) => void): () => void {
  let unlisten: (() => void) | undefined;
  let cancelled = false;
  onPageEvent(event, (payload) => {
    if (!cancelled) handler(payload);
  }).then(
    (stop) => {
      if (cancelled) stop();
      else unlisten = stop;
    },
    () => {},
  );
  return () => {
    cancelled = true;
    unlisten?.();
    unlisten = undefined;
  };
}

/** Invokes a command and maps its rejection through `toPlatformError`. */
async function mapped<T>(run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (error) {
    throw toPlatformError(error);
  }
}

/** A key-value failure as PlatformError `store` under the store's scope; a PlatformError passes. */
function storeFailure(scope: string, error: unknown): PlatformError {
  return error instanceof PlatformError ? error : new PlatformError("store", `${scope}: ${errorText(error)}`);
}

async function inStore<T>(scope: string, run: () => Promise<T> | T): Promise<T> {
  try {
    return await run();
  } catch (error) {
    throw storeFailure(scope, error);
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function shellPlatform(): Platform {
  const withCredential = (credential: SecretName | undefined) => (credential === undefined ? {} : { credential });
  return {
    accountReady: () =>
      mapped(async () => {
        const answer = await invokeCommand("account_ready");
        if (answer === null) return null;
        if (isObject(answer) && typeof answer["id"] === "string" && answer["id"] !== "" && typeof answer["email"] === "string") {
          return { id: answer["id"], email: answer["email"] };
        }
        throw new PlatformError("transport", "account_ready answered an unexpected shape");
      }),
    fetch: (request) => {
      if (request.credential !== undefined) return fetchThroughProgram({ ...request, credential: request.credential });
      const http = shellInterface().http;
      if (http === undefined) return Promise.reject(new PlatformError("not_ready", "the desktop app's HTTP interface is not present"));
      const init: RequestInit = { method: request.method ?? "GET" };
      if (request.headers !== undefined) init.headers = request.headers;
      if (request.body !== undefined) init.body = request.body;
      return http.fetch(request.url, init);
    },
    store: {
      get: <T>(key: StoreKey) => inStore("sql", async () => ((await invokeCommand("kv_get", { key })) ?? null) as T | null),
      set: (key, value, options) =>
        inStore("sql", async () => {
          const args: Record<string, unknown> = { key, value };
          if (options?.expireInMs !== undefined) args["expireInMs"] = options.expireInMs;
          await invokeCommand("kv_set", args);
        }),
      delete: (key) =>
        inStore("sql", async () => {
          await invokeCommand("kv_delete", { key });
        }),
    },
    secrets: {
      set: (name, credential, meta = {}) =>
        mapped(async () => {
          await invokeCommand("secret_set", { name, credential, meta });
        }),
      delete: (name) =>
        mapped(async () => {
          await invokeCommand("secret_delete", { name });
        }),
      status: (name) => mapped(() => invokeCommand<SecretStatus>("secret_status", { name })),
    },
    runtime: {
      start: (credential) =>
        mapped(async () => {
          await invokeCommand("runtime_start", withCredential(credential));
        }),
      reconfigure: (credential) =>
        mapped(async () => {
          await invokeCommand("runtime_reconfigure", withCredential(credential));
        }),
      onAppend: (handler) => subscribe("kl-append", handler),
      onResync: (handler) => subscribe("kl-resync", () => handler()),
    },
    openExternal: (url) =>
      mapped(async () => {
        await invokeCommand("open_external", { url });
      }),
    startLogin: (mode) =>
      mapped(async () => {
        await invokeCommand("auth_begin", { mode });
      }),
    onSignedIn: (handler) => subscribe("signed-in", () => handler()),
    onGoogleAccountMismatch: (handler) => subscribe("google-account-mismatch", () => handler()),
    autostartStatus: async () => {
      try {
        const answer = await invokeCommand("autostart_status");
        return isObject(answer) ? { supported: answer["supported"] === true, enabled: answer["enabled"] === true } : { supported: false, enabled: false };
      } catch {
        return { supported: false, enabled: false };
      }
    },
    setAutostart: (enabled) =>
      mapped(async () => {
        await invokeCommand("autostart_set", { enabled });
      }),
  };
}

// The browser preview.

interface StoreEntry {
  value: unknown;
  expiresAt: number | null;
}

interface StoredSecret {
  credential: Credential;
  meta: Record<string, unknown>;
}

const PREVIEW_STORE_ITEM = "qw.dev.store.v1";
const PREVIEW_SECRETS_ITEM = "qw.dev.secrets.v1";

function sessionStorageOrNull(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

/** Secrets only in a development server's page: a built page never writes a key to page storage. */
function previewSecretStorage(): Storage | null {
  return import.meta.env.DEV ? sessionStorageOrNull() : null;
}

function readItem<T>(storage: Storage, item: string): Record<string, T> {
  const text = storage.getItem(item);
  if (text === null) return {};
  const parsed: unknown = JSON.parse(text);
  return isObject(parsed) ? (parsed as Record<string, T>) : {};
}

/** The page-side key-value store: session storage, or memory when there is none. */
function previewStore(storage: Storage | null): Platform["store"] {
  const memory = new Map<string, StoreEntry>();
  const scope = storage === null ? "memory" : "web-session";
  const entries = {
    read: (): Map<string, StoreEntry> => (storage === null ? memory : new Map(Object.entries(readItem<StoreEntry>(storage, PREVIEW_STORE_ITEM)))),
    write: (all: Map<string, StoreEntry>) => {
      if (storage !== null) storage.setItem(PREVIEW_STORE_ITEM, JSON.stringify(Object.fromEntries(all)));
    },
  };
  return {
    get: <T>(key: StoreKey) =>
      inStore(scope, () => {
        const all = entries.read();
        const id = JSON.stringify(key);
        const entry = all.get(id);
        if (entry === undefined) return null;
        if (entry.expiresAt !== null && entry.expiresAt <= Date.now()) {
          all.delete(id);
          entries.write(all);
          return null;
        }
        return entry.value as T;
      }),
    set: (key, value, options) =>
      inStore(scope, () => {
        const all = entries.read();
        const expireInMs = options?.expireInMs;
        all.set(JSON.stringify(key), { value: value === undefined ? null : value, expiresAt: expireInMs === undefined ? null : Date.now() + expireInMs });
        entries.write(all);
      }),
    delete: (key) =>
      inStore(scope, () => {
        const all = entries.read();
        if (all.delete(JSON.stringify(key))) entries.write(all);
      }),
  };
}

function readSecrets(storage: Storage): Record<string, StoredSecret> {
  return readItem<StoredSecret>(storage, PREVIEW_SECRETS_ITEM);
}

/** The header a credential adds: none for an empty token, the bare token for an empty scheme. */
export function credentialHeader(credential: Credential): [string, string] | undefined {
  if (credential.token === "") return undefined;
  const scheme = credential.scheme ?? "Bearer";
  return [credential.header ?? "Authorization", scheme === "" ? credential.token : `${scheme} ${credential.token}`];
}

function browserPlatform(): Platform {
  const never = () => () => {};
  const runtime = { credential: undefined as SecretName | undefined };
  return {
    accountReady: async () => null,
    fetch: async (request) => {
      const headers = new Headers(request.headers);
      if (request.credential !== undefined) {
        const storage = previewSecretStorage();
        const stored = storage === null ? undefined : readSecrets(storage)[request.credential];
        if (stored === undefined) throw new PlatformError("credential_missing", `no stored credential "${request.credential}"`);
        const header = credentialHeader(stored.credential);
        if (header !== undefined) headers.set(header[0], header[1]);
      }
      const init: RequestInit = { method: request.method ?? "GET", headers };
      if (request.body !== undefined) init.body = request.body;
      return globalThis.fetch(request.url, init);
    },
    store: previewStore(sessionStorageOrNull()),
    secrets: {
      set: async (name, credential, meta = {}) => {
        const storage = previewSecretStorage();
        if (storage === null) throw new PlatformError("not_ready", "no storage for web secrets");
        const secrets = readSecrets(storage);
        secrets[name] = { credential, meta };
        storage.setItem(PREVIEW_SECRETS_ITEM, JSON.stringify(secrets));
      },
      delete: async (name) => {
        const storage = previewSecretStorage();
        if (storage === null) return;
        const secrets = readSecrets(storage);
        delete secrets[name];
        storage.setItem(PREVIEW_SECRETS_ITEM, JSON.stringify(secrets));
      },
      status: async (name) => {
        const storage = previewSecretStorage();
        const stored = storage === null ? undefined : readSecrets(storage)[name];
        return stored === undefined ? { configured: false } : { configured: true, meta: stored.meta };
      },
    },
    runtime: {
      start: async (credential) => {
        runtime.credential = credential;
      },
      reconfigure: async (credential) => {
        runtime.credential = credential;
      },
      onAppend: never,
      onResync: never,
    },
    openExternal: async (url) => {
      globalThis.open?.(url, "_blank", "noopener,noreferrer");
    },
    startLogin: async () => {
      throw new PlatformError("not_ready", "the desktop sign-in flow needs the Zelto app — a browser preview has no loopback listener to finish it");
    },
    onSignedIn: never,
    onGoogleAccountMismatch: never,
    autostartStatus: async () => ({ supported: false, enabled: false }),
    setAutostart: async () => {
      throw new PlatformError("not_ready", "autostart requires the desktop app");
    },
  };
}

export const platform: Platform = hasShell ? shellPlatform() : browserPlatform();
