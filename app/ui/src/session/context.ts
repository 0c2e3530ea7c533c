// The context record of this window (`context_get`): whether the page shows a
// simulated context, which freezes the page clock at the simulated moment.

import { setFrozenNow } from "../platform/clock";
import { errorText } from "../platform/errors";
import { hasShell, invokeCommand } from "../platform/shell";

export interface ContextRecord {
  kind: string;
  label: string;
  as_of_iso?: unknown;
  owner?: { name?: unknown; address?: unknown };
  [member: string]: unknown;
}

let loaded: ContextRecord | null = null;

export function currentContext(): ContextRecord | null {
  return loaded;
}

export function isSimulated(): boolean {
  return loaded?.kind === "sim";
}

/** True when the page was opened at "/login#signout": it starts without waiting for an account. */
export function isSigningOut(location: { pathname: string; hash: string } = globalThis.location): boolean {
  return location?.pathname === "/login" && location.hash === "#signout";
}

/** Reads the context; outside the shell there is none. A failure stops the page's start. */
export async function loadContext(): Promise<ContextRecord | null> {
  if (!hasShell) return null;
  let answer: unknown;
  try {
    answer = await invokeCommand("context_get");
  } catch (error) {
    throw new Error(`Zelto could not learn which context this window belongs to: ${errorText(error)}`);
  }
  const record = (typeof answer === "object" && answer !== null ? answer : {}) as ContextRecord;
  if (record.kind === "sim") {
    const raw = record.as_of_iso;
    const moment = typeof raw === "string" ? Date.parse(raw) : Number.NaN;
    if (!Number.isFinite(moment)) {
      throw new Error(
        `The simulated context ${String(record.label)} has no usable moment (${String(raw)}), so its screens have no time to show.`,
      );
    }
    setFrozenNow(moment);
  }
  loaded = record;
  return record;
}
