// The program's side of the page's stores for tests: a key-value table and HTTP
// answered through FakeShell, both for `platform_fetch` (streamed over its channel, as
// the program does) and for the shell's plain fetch.

import type { FakeChannel, FakeShell } from "./fake-shell";

export interface KvTable {
  get(key: readonly string[]): unknown;
  set(key: readonly string[], value: unknown): void;
  entries(): Map<string, unknown>;
}

/** kv_get, kv_set and kv_delete over a map keyed by the key's JSON. */
export function installKv(shell: FakeShell, initial: [readonly string[], unknown][] = []): KvTable {
  const table = new Map<string, unknown>(initial.map(([key, value]) => [JSON.stringify(key), value]));
  shell.on("kv_get", (args) => table.get(JSON.stringify(args["key"])) ?? null);
  shell.on("kv_set", (args) => {
    table.set(JSON.stringify(args["key"]), args["value"]);
    return null;
  });
  shell.on("kv_delete", (args) => {
    table.delete(JSON.stringify(args["key"]));
    return null;
  });
  return {
    get: (key) => table.get(JSON.stringify(key)),
    set: (key, value) => void table.set(JSON.stringify(key), value),
    entries: () => table,
  };
}

export interface HttpRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: string | null;
  /** The stored credential the program would add; none for the plain fetch. */
  credential?: string;
}

export interface HttpAnswer {
  status: number;
  body?: unknown;
  headers?: [string, string][];
}

export type HttpHandler = (request: HttpRequest) => HttpAnswer | Promise<HttpAnswer>;

function bodyText(body: unknown): string {
  return body === undefined ? "" : typeof body === "string" ? body : JSON.stringify(body);
}

/** Both fetch paths answered by one handler; `log` lists every request in order. */
export function installHttp(shell: FakeShell, handler: HttpHandler): HttpRequest[] {
  const log: HttpRequest[] = [];
  shell.on("platform_fetch", async (args, channel: FakeChannel | undefined) => {
    const req = args["req"] as Record<string, unknown>;
    const request: HttpRequest = {
      url: String(req["url"]),
      method: String(req["method"] ?? "GET"),
      headers: (req["headers"] ?? {}) as Record<string, string>,
      body: typeof req["body"] === "string" ? req["body"] : null,
      credential: String(req["credential"]),
    };
    log.push(request);
    const answer = await handler(request);
    channel?.send({ event: "started", data: { status: answer.status, headers: answer.headers ?? [["content-type", "application/json"]] } });
    const bytes = [...new TextEncoder().encode(bodyText(answer.body))];
    if (bytes.length > 0) channel?.send({ event: "chunk", data: { bytes } });
    channel?.send({ event: "finished" });
    return null;
  });
  shell.on("plugin:http|fetch", async (args) => {
    const request: HttpRequest = {
      url: String(args["url"]),
      method: String(args["method"] ?? "GET"),
      headers: (args["headers"] ?? {}) as Record<string, string>,
      body: typeof args["body"] === "string" ? args["body"] : null,
    };
    log.push(request);
    const answer = await handler(request);
    return new Response([101, 103, 204, 205, 304].includes(answer.status) ? null : bodyText(answer.body), {
      status: answer.status,
      headers: answer.headers ?? [["content-type", "application/json"]],
    });
  });
  return log;
}
