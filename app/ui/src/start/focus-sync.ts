// A mail sync when the window comes back into view, unless the push channel already
// keeps the mail fresh. At most one sync a minute, re-checked after the asynchronous
// push check so two quick focus events start one sync.

import { isClockFrozen } from "../platform/clock";
import { preferredSource, sourcesState, syncSource } from "../platform/sources";
import { useShellStore } from "../stores/shell";
import { isUpdateRequired } from "../updater/updater";

export const FOCUS_SYNC_SPACING_MS = 60_000;
export const PUSH_FRESH_MS = 600_000;

export interface FocusSyncOptions {
  now?: () => number;
  isVisible?: () => boolean;
  sync?: () => Promise<unknown>;
  pushIsLive?: () => boolean | Promise<boolean>;
  msSinceSuccess?: (now: number) => number;
  updateRequired?: () => boolean;
  onFocus?: (trigger: () => Promise<void>) => void;
}

let started = false;
let lastSync = Number.NEGATIVE_INFINITY;

function defaultMsSinceSuccess(now: number): number {
  const runs = useShellStore().source?.runs ?? [];
  for (const run of runs) {
    if (run?.outcome !== "ok" || typeof run.endedAt !== "string") continue;
    const ended = Date.parse(run.endedAt);
    if (Number.isFinite(ended)) return now - ended;
  }
  return Number.POSITIVE_INFINITY;
}

async function defaultSync(): Promise<void> {
  const source = preferredSource(await sourcesState());
  if (source !== undefined) await syncSource(source.id, "focus");
}

export function startFocusSync(options: FocusSyncOptions = {}): void {
  if (started || isClockFrozen()) return;
  started = true;
  const now = options.now ?? Date.now;
  const isVisible = options.isVisible ?? (() => document.visibilityState === "visible");
  const updateRequired = options.updateRequired ?? isUpdateRequired;
  const pushIsLive =
    options.pushIsLive ??
    (() => {
      const store = useShellStore();
      return store.source?.watch !== undefined && store.pushConnected === true;
    });
  const msSinceSuccess = options.msSinceSuccess ?? defaultMsSinceSuccess;
  const sync = options.sync ?? defaultSync;

  const trigger = async (): Promise<void> => {
    if (!isVisible() || updateRequired() || now() - lastSync < FOCUS_SYNC_SPACING_MS) return;
    if ((await pushIsLive()) && msSinceSuccess(now()) < PUSH_FRESH_MS) return;
    if (now() - lastSync < FOCUS_SYNC_SPACING_MS) return;
    lastSync = now();
    await sync().catch(() => {});
  };

  if (options.onFocus !== undefined) {
    options.onFocus(trigger);
    return;
  }
  globalThis.addEventListener("focus", () => void trigger());
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") void trigger();
  });
}
