// The page's live link to the mail source: its state and whether the push channel is
// connected, followed for the page's life from the first call on.

import { onPageEvent } from "../platform/events";
import { hasShell, invokeCommand } from "../platform/shell";
import { preferredSource, sourcesState } from "../platform/sources";
import { useShellStore } from "../stores/shell";

let watching = false;

export function watchSources(): void {
  if (!hasShell || watching) return;
  watching = true;
  const store = useShellStore();
  void onPageEvent("sources-event", (answer) => store.setSource(preferredSource(answer) ?? null)).catch(() => {});
  void onPageEvent("sync-trigger", (trigger) => store.setPushConnected(trigger.kind === "connected")).catch(() => {});
  sourcesState().then(
    (answer) => store.setSource(preferredSource(answer) ?? null),
    () => {},
  );
  invokeCommand("channel_status").then(
    (answer) => {
      const connected = (answer as { connected?: unknown } | null)?.connected;
      if (typeof connected === "boolean") store.setPushConnected(connected);
    },
    () => {},
  );
}
