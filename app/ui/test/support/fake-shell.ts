// A stand-in for the desktop program's page interface, `window.__ZELTO__`, with the
// same surface the program's core page script defines: invoke(cmd, args) answering a
// promise of the JSON answer or rejecting with the error value (a text or a record),
// listen(event, callback) calling callback({event, payload}), and Channel, written into
// the arguments as {"__zeltoChannel": id}. Arguments, answers, errors and payloads
// travel as JSON as they do to the program, so a test sees exactly what the program
// would read. No test framework is imported: the browser build of this file goes into
// chromium as an init script.

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** Answers one invocation: its result resolves the call, a throw or rejection fails it with that value. */
export type FakeHandler = (args: Record<string, unknown>, channel: FakeChannel | undefined) => unknown;

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

type Entry =
  | { kind: "value"; value: unknown }
  | { kind: "error"; error: unknown }
  | { kind: "handler"; handler: FakeHandler }
  | { kind: "script"; messages: unknown[]; then: Entry };

/** One event channel the page created; `send` delivers a message to it as the program would. */
export interface FakeChannel {
  readonly id: number;
  readonly closed: boolean;
  onmessage: (message: unknown) => void;
  send(message: unknown): void;
  close(): void;
  toJSON(): { __zeltoChannel: number };
}

function viaJson<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export class FakeShell {
  /** Every invocation in order, with its arguments as the program would receive them. */
  readonly log: FakeCall[] = [];
  readonly channels: FakeChannel[] = [];
  private readonly table = new Map<string, Entry>();
  private readonly listeners = new Map<string, Set<(message: { event: string; payload: unknown }) => void>>();
  private readonly ChannelClass: new (onmessage?: (message: unknown) => void) => FakeChannel;

  constructor() {
    const channels = this.channels;
    this.ChannelClass = class implements FakeChannel {
      readonly id = channels.length + 1;
      closed = false;
      onmessage: (message: unknown) => void;
      constructor(onmessage?: (message: unknown) => void) {
        this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
        channels.push(this);
      }
      send(message: unknown) {
        if (!this.closed) this.onmessage(viaJson(message));
      }
      close() {
        this.closed = true;
      }
      toJSON() {
        return { __zeltoChannel: this.id };
      }
    };
  }

  /** The command answers this value. */
  answer(cmd: string, value: Json | unknown): this {
    this.table.set(cmd, { kind: "value", value });
    return this;
  }

  /** The command fails with this error value: a text such as "keyring_unavailable: locked", or a record. */
  fail(cmd: string, error: unknown): this {
    this.table.set(cmd, { kind: "error", error });
    return this;
  }

  /** The command runs the handler. */
  on(cmd: string, handler: FakeHandler): this {
    this.table.set(cmd, { kind: "handler", handler });
    return this;
  }

  /**
   * The command writes these messages, one per task, to the channel in its arguments,
   * then answers `then` (null unless given as {value} or {error}).
   */
  script(cmd: string, messages: unknown[], then: { value: unknown } | { error: unknown } = { value: null }): this {
    const final: Entry = "error" in then ? { kind: "error", error: then.error } : { kind: "value", value: then.value };
    this.table.set(cmd, { kind: "script", messages, then: final });
    return this;
  }

  /** The arguments of every call of one command, in order. */
  calls(cmd: string): Record<string, unknown>[] {
    return this.log.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  /** Delivers an event to every listener, synchronously, as the program's emit does. */
  emit(event: string, payload?: unknown): void {
    for (const callback of [...(this.listeners.get(event) ?? [])]) callback({ event, payload: viaJson(payload) });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Forgets the table, the log, the listeners and the channels. */
  reset(): void {
    this.table.clear();
    this.log.length = 0;
    this.listeners.clear();
    this.channels.length = 0;
  }

  async invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    const channel = Object.values(args ?? {}).find((value): value is FakeChannel => value instanceof this.ChannelClass);
    const sent = viaJson(args ?? {});
    this.log.push({ cmd, args: sent });
    await Promise.resolve();
    const entry = this.table.get(cmd);
    if (entry === undefined) throw `command ${cmd} not found`;
    return this.settle(entry, sent, channel);
  }

  private async settle(entry: Entry, args: Record<string, unknown>, channel: FakeChannel | undefined): Promise<unknown> {
    switch (entry.kind) {
      case "value":
        return viaJson(entry.value);
      case "error":
        throw viaJson(entry.error);
      case "handler":
        try {
          return viaJson(await entry.handler(args, channel));
        } catch (error) {
          throw error instanceof Error ? error : viaJson(error);
        }
      case "script":
        for (const message of entry.messages) {
          await nextTask();
          channel?.send(message);
        }
        return this.settle(entry.then, args, channel);
    }
  }

  /** The HTTP plug-in's fetch: logged as "plugin:http|fetch"; an `on` handler answers it with a Response. */
  private async httpFetch(request: Record<string, unknown>): Promise<Response> {
    const cmd = "plugin:http|fetch";
    this.log.push({ cmd, args: viaJson(request) });
    await Promise.resolve();
    const entry = this.table.get(cmd);
    if (entry?.kind === "handler") return (await entry.handler(request, undefined)) as Response;
    if (entry?.kind === "error") throw viaJson(entry.error);
    throw `command ${cmd} not found`;
  }

  /** Defines `__ZELTO__` on the global object (the window in a page) over this shell. */
  install(): this {
    const api = Object.freeze({
      invoke: (cmd: string, args?: Record<string, unknown>) => this.invoke(String(cmd), args),
      listen: (event: string, callback: (message: { event: string; payload: unknown }) => void) => {
        let set = this.listeners.get(event);
        if (set === undefined) this.listeners.set(event, (set = new Set()));
        set.add(callback);
        return () => {
          set.delete(callback);
        };
      },
      Channel: this.ChannelClass,
      http: Object.freeze({
        fetch: (input: string, init?: RequestInit) => {
          const request = { url: String(input), method: init?.method ?? "GET", headers: Object.fromEntries(new Headers(init?.headers)), body: init?.body ?? null };
          return this.httpFetch(request);
        },
      }),
    });
    Object.defineProperty(globalThis, "__ZELTO__", { value: api, writable: false, configurable: true });
    return this;
  }

  uninstall(): void {
    delete (globalThis as { __ZELTO__?: unknown }).__ZELTO__;
  }
}
