// The events the program emits to the page, each with the check its payload must pass
// before a handler sees it. A payload that fails the check is dropped; events whose
// payload the page does not read call their handler without one.

import type { Account, AgentStatus, AppendNotice, SourcesAnswer, SyncTrigger, UpdaterState } from "./records";
import { listenEvent } from "./shell";

export interface PageEventPayloads {
  "kl-append": AppendNotice;
  "kl-resync": undefined;
  "sources-event": SourcesAnswer;
  "sync-trigger": SyncTrigger;
  "agent-event": AgentStatus;
  "signed-in": undefined;
  "google-account-mismatch": undefined;
  "account-changed": Account | null;
  "keyring-unavailable": undefined;
  "updater-event": UpdaterState;
  "briefing-ready": undefined;
}

export type PageEvent = keyof PageEventPayloads;

/** Marks a payload that is dropped. */
const DROP: unique symbol = Symbol("drop");
type Check<T> = (payload: unknown) => T | typeof DROP;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function isAppendNotice(payload: unknown): payload is AppendNotice {
  return (
    isObject(payload) &&
    typeof payload["seq"] === "number" &&
    Number.isFinite(payload["seq"]) &&
    typeof payload["schema"] === "string" &&
    typeof payload["key"] === "string"
  );
}

const ignored: Check<undefined> = () => undefined;
const unchecked = <T>(payload: unknown): T => payload as T;

const EVENT_CHECKS: { [E in PageEvent]: Check<PageEventPayloads[E]> } = {
  "kl-append": (payload) => (isAppendNotice(payload) ? payload : DROP),
  "kl-resync": ignored,
  "sources-event": (payload) => (isObject(payload) && Array.isArray(payload["sources"]) ? (payload as unknown as SourcesAnswer) : DROP),
  "sync-trigger": (payload) =>
    isObject(payload) && (payload["kind"] === "connected" || payload["kind"] === "disconnected") ? { kind: payload["kind"] } : DROP,
  "agent-event": unchecked<AgentStatus>,
  "signed-in": ignored,
  "google-account-mismatch": ignored,
  "account-changed": (payload) =>
    payload === null
      ? null
      : isObject(payload) && typeof payload["id"] === "string" && typeof payload["email"] === "string"
        ? { id: payload["id"], email: payload["email"] }
        : DROP,
  "keyring-unavailable": ignored,
  "updater-event": (payload) => (isObject(payload) && typeof payload["state"] === "string" ? (payload as unknown as UpdaterState) : DROP),
  // The payload is the local date of the briefing; the page reads the day from its own clock.
  "briefing-ready": ignored,
};

/** Subscribes to one page event through its check; resolves with the unsubscribe function. */
export function onPageEvent<E extends PageEvent>(event: E, handler: (payload: PageEventPayloads[E]) => void): Promise<() => void> {
  const check = EVENT_CHECKS[event] as Check<PageEventPayloads[E]>;
  return listenEvent(event, (raw) => {
    const payload = check(raw);
    if (payload !== DROP) handler(payload);
  });
}
