// The program's updater state as the page keeps it: one shared value, read once and
// then followed through "updater-event". Anything that does not fit a known shape is
// idle, never a crash and never a redirect.

import { ref, readonly, type Ref } from "vue";
import type { Router } from "vue-router";
import type { UpdaterState, UpdaterStep } from "../platform/records";
import { hasShell, invokeCommand, listenEvent } from "../platform/shell";

const IDLE: UpdaterState = { state: "idle" };

const nonEmpty = (value: unknown): value is string => typeof value === "string" && value !== "";
const percent = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 0 && (value as number) <= 100;

function readStep(value: unknown): UpdaterStep | null {
  if (typeof value !== "object" || value === null) return null;
  const step = value as Record<string, unknown>;
  switch (step["kind"]) {
    case "waiting-for-run":
    case "waiting-for-network":
    case "failed-check":
    case "restarting":
      return { kind: step["kind"] };
    case "downloading":
      return percent(step["percent"]) ? { kind: "downloading", percent: step["percent"] } : null;
    case "install-failed":
      return typeof step["reason"] === "string" ? { kind: "install-failed", reason: step["reason"] } : null;
    default:
      return null;
  }
}

export function readUpdaterShape(value: unknown): UpdaterState {
  if (typeof value !== "object" || value === null) return IDLE;
  const s = value as Record<string, unknown>;
  switch (s["state"]) {
    case "downloading":
      return nonEmpty(s["version"]) && percent(s["percent"]) ? { state: "downloading", version: s["version"], percent: s["percent"] } : IDLE;
    case "ready":
      return nonEmpty(s["version"]) ? { state: "ready", version: s["version"] } : IDLE;
    case "required": {
      const step = readStep(s["step"]);
      return nonEmpty(s["minVersion"]) && step !== null ? { state: "required", minVersion: s["minVersion"], step } : IDLE;
    }
    case "failed":
      return typeof s["reason"] === "string" ? { state: "failed", reason: s["reason"] } : IDLE;
    case "needs-you":
      return nonEmpty(s["version"]) && typeof s["reason"] === "string" ? { state: "needs-you", version: s["version"], reason: s["reason"] } : IDLE;
    default:
      return IDLE;
  }
}

const state = ref<UpdaterState>(IDLE);
let firstRead: Promise<boolean> | null = null;
let watching = false;
let eventsSeen = 0;

export const updaterState: Readonly<Ref<UpdaterState>> = readonly(state) as Readonly<Ref<UpdaterState>>;

export async function readUpdaterState(): Promise<UpdaterState> {
  if (!hasShell) return IDLE;
  return readUpdaterShape(await invokeCommand("updater_state"));
}

/** The shared first read; answers whether it became the state (a failed read keeps the current state). */
function startFirstRead(): Promise<boolean> {
  if (firstRead === null) {
    const seenBefore = eventsSeen;
    firstRead = readUpdaterState().then(
      (value) => {
        // An event that arrived while the read was pending is newer than the read.
        if (eventsSeen !== seenBefore) return false;
        state.value = value;
        return true;
      },
      () => false,
    );
  }
  return firstRead;
}

export async function updateRequired(): Promise<boolean> {
  await startFirstRead();
  return state.value.state === "required";
}

export function isUpdateRequired(): boolean {
  return state.value.state === "required";
}

export function installUpdate(): Promise<unknown> {
  return invokeCommand("updater_install");
}

export function restartToUpdate(): Promise<unknown> {
  return invokeCommand("updater_restart");
}

export function updaterStepText(step: UpdaterStep): string {
  switch (step.kind) {
    case "waiting-for-run":
      return "Finishing your mail sync";
    case "waiting-for-network":
      return "Waiting for the network";
    case "failed-check":
      return "This update failed its safety check. Zelto tries again in 1 minute.";
    case "downloading":
      return `Downloading — ${Math.floor(step.percent / 10) * 10}%`;
    case "install-failed":
      return "The update did not install. Select Update now to try again.";
    case "restarting":
      return "Restarting";
  }
}

function redirect(router: Router, next: UpdaterState, previousRequired: boolean): void {
  const path = router.currentRoute.value.path;
  if (next.state === "required" && path !== "/update-required") router.replace("/update-required").catch(() => {});
  else if (next.state !== "required" && previousRequired && path === "/update-required") router.replace("/").catch(() => {});
}

export function watchUpdater(router: Router): void {
  if (watching) return;
  watching = true;
  if (hasShell) {
    void listenEvent("updater-event", (payload) => {
      eventsSeen += 1;
      const previousRequired = state.value.state === "required";
      const next = readUpdaterShape(payload);
      state.value = next;
      redirect(router, next, previousRequired);
    }).catch(() => {});
  }
  // The first read counts as following a "required" state, so a page opened on
  // "/update-required" without a required update leaves it.
  void startFirstRead().then((applied) => {
    if (applied) redirect(router, state.value, true);
  });
}
