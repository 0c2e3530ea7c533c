// Which account the program has open, as the page knows it. Filled once at start-up by
// `waitForAccount`; afterwards only account changes move it, and a change to another
// account reloads the page, so no store carries one account's state into another's.

import { ref } from "vue";
import { platform } from "../platform/platform";
import type { Account } from "../platform/records";
import { invokeCommand, listenEvent } from "../platform/shell";
import { cachedClaims, clearCachedClaims } from "./claims";

const UNKNOWN: unique symbol = Symbol("unknown account payload");
type AccountChange = Account | null | typeof UNKNOWN;

interface AccountStateShape {
  accountRequired: boolean;
  accountChecked: boolean;
  account: Account | null;
  accountDataExists: boolean;
}

export const accountState = ref<AccountStateShape>({
  accountRequired: false,
  accountChecked: false,
  account: null,
  accountDataExists: true,
});

let recheckPending = false;
let subscribed = false;

/** How the page leaves for another account; tests replace it. */
export const pageLocation = {
  reload(path: string): void {
    globalThis.location.replace(path);
  },
  path(): string {
    return globalThis.location?.pathname ?? "/";
  },
};

export function currentAccount(): Account | null {
  return accountState.value.account;
}

export function accountIsOpen(): boolean {
  const state = accountState.value;
  return !state.accountRequired || (state.accountChecked && state.account !== null);
}

export function hasAccountData(): boolean {
  return accountState.value.accountDataExists;
}

export function accountSettled(): boolean {
  const state = accountState.value;
  return !state.accountRequired || state.accountChecked;
}

export async function waitForAccount(required: boolean): Promise<Account | null> {
  const state = accountState.value;
  state.accountRequired = required;
  state.accountChecked = false;
  if (!required) {
    state.accountChecked = true;
    return null;
  }
  let account: Account | null;
  do {
    recheckPending = false;
    account = await platform.accountReady();
  } while (recheckPending);
  state.account = account;
  if (account === null) {
    try {
      state.accountDataExists = (await invokeCommand("account_data_exists")) !== false;
    } catch {
      state.accountDataExists = true;
    }
  }
  const claims = cachedClaims();
  if (claims !== null && claims.sub !== account?.id) clearCachedClaims();
  state.accountChecked = true;
  return account;
}

function readChange(payload: unknown): AccountChange {
  if (payload === null) return null;
  if (typeof payload === "object" && payload !== null) {
    const record = payload as Record<string, unknown>;
    if (typeof record["id"] === "string" && record["id"] !== "" && typeof record["email"] === "string") {
      return { id: record["id"], email: record["email"] };
    }
  }
  return UNKNOWN;
}

export function applyAccountChange(payload: unknown): void {
  const state = accountState.value;
  if (!state.accountChecked) {
    recheckPending = true;
    return;
  }
  const next = readChange(payload);
  const current = state.account;
  if (next !== UNKNOWN && (next?.id ?? null) === (current?.id ?? null)) {
    if (next !== null) state.account = next;
    return;
  }
  if (current === null && next !== UNKNOWN && next !== null) {
    state.account = next;
    return;
  }
  if (next === null && pageLocation.path() === "/login") return;
  pageLocation.reload("/");
}

export async function recheckAccount(): Promise<void> {
  const state = accountState.value;
  if (!state.accountRequired || !state.accountChecked) return;
  applyAccountChange(await platform.accountReady());
}

export function watchAccountChanged(): void {
  if (subscribed) return;
  subscribed = true;
  // The raw listener, not the checked event table: an unreadable payload must still
  // count as a change to an unknown account (and reload), not be dropped.
  void listenEvent("account-changed", (payload) => applyAccountChange(payload)).catch(() => {});
}
