// The desktop keyring's state as the page knows it. One shared value for every screen
// and the route guard; concurrent readers share one pending `keyring_status` read.

import { ref, readonly, type Ref } from "vue";
import type { Router } from "vue-router";
import { onPageEvent } from "../platform/events";
import { hasShell, invokeCommand } from "../platform/shell";

export type KeyringState = "available" | "locked" | "missing";

const state = ref<KeyringState>("available");
let pending: Promise<KeyringState> | null = null;
let watching = false;

/** A failed call, or any other answer, counts as "available": the keyring never blocks on a guess. */
export async function readKeyringStatus(): Promise<KeyringState> {
  if (!hasShell) return "available";
  try {
    const answer = (await invokeCommand("keyring_status")) as { state?: unknown } | null;
    const value = answer?.state;
    return value === "locked" || value === "missing" ? value : "available";
  } catch {
    return "available";
  }
}

export function refreshKeyring(): Promise<KeyringState> {
  const reading = readKeyringStatus().then((value) => {
    state.value = value;
    return value;
  });
  pending = reading;
  return reading;
}

export async function keyringUnavailable(): Promise<boolean> {
  await (pending ?? refreshKeyring());
  return state.value !== "available";
}

/** The program refused the account with `keyring_unavailable`: locked even when the status read says otherwise. */
export async function markKeyringLocked(): Promise<void> {
  const value = await refreshKeyring();
  if (value === "available") state.value = "locked";
}

export const keyringStateValue: Readonly<Ref<KeyringState>> = readonly(state);

export function watchKeyringUnavailable(router: Router): void {
  if (!hasShell || watching) return;
  watching = true;
  void onPageEvent("keyring-unavailable", async () => {
    const value = await refreshKeyring();
    if (value !== "available" && router.currentRoute.value.path !== "/keyring") {
      router.replace("/keyring").catch(() => {});
    }
  });
}
