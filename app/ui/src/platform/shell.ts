// The shell's page interface, `window.__ZELTO__`, which the desktop program's web view
// defines before any page script runs. Whether it is there is decided once, when this
// module loads: a page outside the program (a browser preview) never gains it later.

import type { BridgeCommand } from "./commands";

/** What the program sends down an event channel, one message at a time and in order. */
export type ChannelHandler = (message: unknown) => void;

export interface ShellChannel {
  onmessage: ChannelHandler;
  /** Drops the channel: later messages for it are not delivered. */
  close?(): void;
}

export interface ShellEventMessage {
  event: string;
  payload: unknown;
}

export interface ShellInterface {
  /** Resolves with the command's JSON answer; rejects with its error value (a text or a record). */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Calls `callback` with {event, payload} for every emit; answers the unsubscribe function. */
  listen(event: string, callback: (message: ShellEventMessage) => void): (() => void) | Promise<() => void>;
  /** A channel passed inside a command's arguments; the program writes to it by its id. */
  Channel: new (onmessage?: ChannelHandler) => ShellChannel;
  /** The HTTP plug-in's fetch, limited to the window's HTTP scope; answers a browser Response. */
  http?: { fetch(input: string, init?: RequestInit): Promise<Response> };
}

function findShell(): ShellInterface | undefined {
  const shell = (globalThis as { __ZELTO__?: unknown }).__ZELTO__;
  return typeof shell === "object" && shell !== null ? (shell as ShellInterface) : undefined;
}

const shell: ShellInterface | undefined = findShell();

/** True when the page runs inside the desktop program. */
export const hasShell: boolean = shell !== undefined;

/** The shell's interface; only call when `hasShell` is true. */
export function shellInterface(): ShellInterface {
  if (shell === undefined) throw new Error("the desktop app's page interface is not present");
  return shell;
}

/**
 * Invokes a program command, passing arguments only when given. Resolves with the JSON
 * answer and rejects with the raw error value. Outside the program it rejects with a
 * "not_ready: " text, which `toPlatformError` maps to `not_ready`.
 */
export function invokeCommand<T = unknown>(name: BridgeCommand, args?: Record<string, unknown>): Promise<T> {
  if (shell === undefined) return Promise.reject(`not_ready: ${name} needs the Zelto app`);
  return (args === undefined ? shell.invoke(name) : shell.invoke(name, args)) as Promise<T>;
}

/** Subscribes to a program event; the handler gets the payload alone. Outside the program nothing fires. */
export async function listenEvent(name: string, handler: (payload: unknown) => void): Promise<() => void> {
  if (shell === undefined) return () => {};
  const unlisten = await shell.listen(name, (message) => handler(message.payload));
  return () => unlisten();
}

/** A fresh event channel for a command's arguments. */
export function openChannel(onmessage: ChannelHandler): ShellChannel {
  return new (shellInterface().Channel)(onmessage);
}
