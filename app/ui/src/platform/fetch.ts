// HTTP for the page. A request that names a stored credential goes through the
// program's `platform_fetch`, which adds the credential itself and streams the answer
// back over an event channel; `credentialFetch` gives that path the browser's fetch
// signature for libraries that expect one.

import { PlatformError, toPlatformError } from "./errors";
import { platform } from "./platform";
import { invokeCommand, openChannel } from "./shell";

/** The names of the secrets the page uses. */
export type SecretName = "session" | "ai" | "ai_probe";

export interface FetchRequest {
  url: string;
  /** Default "GET". */
  method?: string;
  headers?: Record<string, string>;
  body?: string;
  /** The stored secret the program adds to the request. */
  credential?: SecretName;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Headers from [name, value] pairs, or from a plain object of texts. */
function headersFrom(value: unknown): Headers {
  const headers = new Headers();
  if (Array.isArray(value)) {
    for (const pair of value) {
      if (Array.isArray(pair) && typeof pair[0] === "string" && typeof pair[1] === "string") headers.append(pair[0], pair[1]);
    }
  } else if (isObject(value)) {
    for (const [name, text] of Object.entries(value)) if (typeof text === "string") headers.append(name, text);
  }
  return headers;
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

/**
 * Sends one request through `platform_fetch`. The fetch settles on the channel's first
 * event: "started" resolves it with a streaming response, "error" (or a failed command)
 * rejects it; after that the events only feed, end or fail the body stream.
 */
export function fetchThroughProgram(request: FetchRequest & { credential: SecretName }): Promise<Response> {
  return new Promise<Response>((resolve, reject) => {
    let phase: "waiting" | "streaming" | "over" = "waiting";
    let body: ReadableStreamDefaultController<Uint8Array> | undefined;

    const fail = (error: PlatformError) => {
      if (phase === "waiting") reject(error);
      else if (phase === "streaming") body?.error(error);
      phase = "over";
      channel.close?.();
    };

    const start = (data: Record<string, unknown>) => {
      const status = typeof data["status"] === "number" ? data["status"] : 0;
      const stream = NULL_BODY_STATUSES.has(status)
        ? null
        : new ReadableStream<Uint8Array>({
            start: (controller) => {
              body = controller;
            },
            // The reader gave up; the program's transfer runs on, its rest is dropped.
            cancel: () => {
              phase = "over";
              channel.close?.();
            },
          });
      let response: Response;
      try {
        response = new Response(stream, { status, headers: headersFrom(data["headers"]) });
      } catch (error) {
        fail(new PlatformError("transport", `the program answered an unusable response: ${(error as Error).message}`));
        return;
      }
      phase = "streaming";
      resolve(response);
    };

    const onEvent = (message: unknown) => {
      if (phase === "over" || !isObject(message)) return;
      const data = isObject(message["data"]) ? message["data"] : {};
      switch (message["event"]) {
        case "started":
          if (phase === "waiting") start(data);
          return;
        case "chunk":
        case "finished":
          if (phase === "waiting") {
            fail(new PlatformError("transport", `protocol violation: ${message["event"]} before started`));
            return;
          }
          if (message["event"] === "chunk") {
            const bytes = data["bytes"];
            if (Array.isArray(bytes)) body?.enqueue(Uint8Array.from(bytes as number[]));
          } else {
            body?.close();
            phase = "over";
            channel.close?.();
          }
          return;
        case "error":
          fail(new PlatformError("transport", typeof data["message"] === "string" ? data["message"] : "the request failed"));
          return;
        default:
          return;
      }
    };

    const channel = openChannel(onEvent);
    const req: Record<string, unknown> = {
      url: request.url,
      method: request.method ?? "GET",
      headers: request.headers ?? {},
      credential: request.credential,
    };
    if (request.body !== undefined) req["body"] = request.body;
    invokeCommand("platform_fetch", { req, onEvent: channel }).catch((error: unknown) => fail(toPlatformError(error)));
  });
}

function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

function inputUrl(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

function flattenHeaders(init: HeadersInit | undefined): Record<string, string> | undefined {
  if (init === undefined) return undefined;
  const out: Record<string, string> = {};
  new Headers(init).forEach((value, name) => {
    out[name] = value;
  });
  return out;
}

/**
 * A function with the browser fetch's signature that sends through `platform.fetch`
 * with the named credential. An abort settles only the page's promise: the program's
 * transfer is not cancelled and its answer is dropped.
 */
export function credentialFetch(credential?: SecretName): (input: RequestInfo | URL, init?: RequestInit) => Promise<Response> {
  return (input, init = {}) => {
    const signal = init.signal ?? undefined;
    if (signal?.aborted) return Promise.reject(abortError());
    const request: FetchRequest = { url: inputUrl(input) };
    if (init.method !== undefined) request.method = init.method;
    const headers = flattenHeaders(init.headers);
    if (headers !== undefined) request.headers = headers;
    if (typeof init.body === "string") request.body = init.body;
    if (credential !== undefined) request.credential = credential;
    const sent = platform.fetch(request);
    if (signal === undefined) return sent;
    return new Promise<Response>((resolve, reject) => {
      const onAbort = () => reject(abortError());
      signal.addEventListener("abort", onAbort, { once: true });
      sent.then(resolve, reject).finally(() => signal.removeEventListener("abort", onAbort));
    });
  };
}
