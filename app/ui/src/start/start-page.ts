// The start-up sequence from the script's load to the first screen: the context, the
// account wait (a waiting screen only after 400 ms, so a quick answer never flickers),
// the two early ends (keyring, account failure), the mount and the page's loops.

import { isClockFrozen } from "../platform/clock";
import { PlatformError, errorText } from "../platform/errors";
import { watchAccountChanged, waitForAccount } from "../session/account";
import { isSigningOut, isSimulated, loadContext } from "../session/context";
import { markKeyringLocked } from "../session/keyring";

export const ACCOUNT_WAIT_SCREEN_AFTER_MS = 400;

export interface StartOptions {
  /** Mounts the waiting screen; answers the function that removes it. */
  showAccountWait: () => () => void;
  showAccountFailure: (reason: string) => void;
  mount: () => void;
  loops: {
    claims: () => void;
    sources: () => void;
    briefing: () => void;
    updater: () => void;
    keyring: () => void;
    focusSync: () => void;
  };
  /** Where a failed start writes its message; the document's "app" element by default. */
  appElement?: () => HTMLElement | null;
}

async function run(options: StartOptions): Promise<void> {
  const context = await loadContext();
  if (isSimulated() || isSigningOut()) {
    options.mount();
    return;
  }
  const required = context !== null;
  if (required) watchAccountChanged();

  let hideWait: (() => void) | undefined;
  const timer = setTimeout(() => {
    hideWait = options.showAccountWait();
  }, ACCOUNT_WAIT_SCREEN_AFTER_MS);
  try {
    await waitForAccount(required);
  } catch (error) {
    if (error instanceof PlatformError && error.code === "keyring_unavailable") {
      await markKeyringLocked();
      options.mount();
      return;
    }
    if (error instanceof PlatformError && error.code === "account_open_failed") {
      options.showAccountFailure(error.message.replace(/^account_open_failed:?/, "").trim());
      return;
    }
    throw new Error(`Zelto could not open your account: ${errorText(error)}`);
  } finally {
    clearTimeout(timer);
    hideWait?.();
  }

  options.loops.claims();
  options.mount();
  options.loops.sources();
  options.loops.briefing();
  options.loops.updater();
  options.loops.keyring();
  if (!isClockFrozen()) options.loops.focusSync();
}

export async function startPage(options: StartOptions): Promise<void> {
  try {
    await run(options);
  } catch (error) {
    console.error(error);
    const app = (options.appElement ?? (() => document.getElementById("app")))();
    if (app !== null) app.textContent = errorText(error);
  }
}
