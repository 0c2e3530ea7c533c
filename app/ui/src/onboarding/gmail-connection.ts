// A mail source's Google access as the screens show it: the sentence for a credential
// state, Google sign-in again when only that mends it, and the note while that sign-in
// is open in the browser. Also the sentence for a browser page that did not open, and
// the reading window of the first build.

import { computed, reactive, ref, type ComputedRef, type Ref } from "vue";
import { appConfig } from "../platform/config";
import { platform } from "../platform/platform";

export const SIGN_IN_NOTE = "Finish signing in with Google in your browser.";
export const NOT_ANSWERED_SENTENCE = "Google did not answer, so Gmail is not connected yet. Choose Reconnect to try again.";
const PERMISSION_SENTENCE =
  "Google did not give Zelto permission to read your Gmail. Choose Connect Google, and on Google's page tick the box for Gmail.";

const CREDENTIAL_SENTENCES: Readonly<Record<string, string>> = {
  ok: "",
  missing: "No access on file — connect again to grant access.",
  expired: "There is no working Google access for this mailbox. Sign in with Google again to reconnect it.",
  "permission-missing": PERMISSION_SENTENCE,
};

/** The sentence for a credential state; "" for "ok" and for a state the page does not know. */
export function credentialSentence(state: unknown): string {
  return typeof state === "string" && Object.prototype.hasOwnProperty.call(CREDENTIAL_SENTENCES, state) ? (CREDENTIAL_SENTENCES[state] as string) : "";
}

function errorMessage(error: unknown): string {
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return "";
}

/** Why a browser page for signing in did not open. */
export function pageOpenFailure(what: "sign-in" | "sign-up", error: unknown): string {
  const message = errorMessage(error);
  return message === "" ? `Couldn't open the ${what} page. Check your connection and try again.` : `Couldn't open the ${what} page: ${message}`;
}

export type GmailAction = "google-signin" | "register";

export interface GmailConnection {
  readonly needsGoogle: boolean;
  readonly permissionMissing: boolean;
  readonly note: string;
  readonly action: GmailAction;
  markFromCredential(state: unknown): string;
  markFromRegister(state: unknown, clicked: boolean): Promise<string>;
  start(): Promise<string>;
  clearNote(): void;
  clear(): void;
  markAccountMismatch(email: string | null | undefined): string;
}

export function gmailConnection(): GmailConnection {
  const state = reactive({ needsGoogle: false, permissionMissing: false, note: "" });
  const connection: GmailConnection = {
    get needsGoogle() {
      return state.needsGoogle;
    },
    get permissionMissing() {
      return state.permissionMissing;
    },
    get note() {
      return state.note;
    },
    get action() {
      return state.needsGoogle ? "google-signin" : "register";
    },
    markFromCredential(credential) {
      state.needsGoogle = credential === "expired" || credential === "permission-missing";
      state.permissionMissing = credential === "permission-missing";
      if (credential === "ok") state.note = "";
      return credentialSentence(credential);
    },
    async markFromRegister(credential, clicked) {
      const sentence = connection.markFromCredential(credential);
      // Only a click opens the browser: a reconnect after "signed-in" must not open it again.
      if (clicked && state.needsGoogle) return connection.start();
      return sentence;
    },
    async start() {
      state.note = SIGN_IN_NOTE;
      try {
        await platform.startLogin("reconnect");
      } catch (error) {
        state.note = "";
        return pageOpenFailure("sign-in", error);
      }
      state.needsGoogle = true;
      return state.permissionMissing ? PERMISSION_SENTENCE : "";
    },
    clearNote() {
      state.note = "";
    },
    clear() {
      state.needsGoogle = false;
      state.permissionMissing = false;
      state.note = "";
    },
    markAccountMismatch(email) {
      state.note = "";
      const account = typeof email === "string" && email !== "" ? `your Zelto account (${email})` : "your Zelto account";
      return `Use the Google account with the same address as ${account}.`;
    },
  };
  return connection;
}

export function readingWindowLabel(days: number): string {
  return `last ${days} ${days === 1 ? "day" : "days"}`;
}

export interface ReadingWindow {
  days: Ref<number>;
  label: ComputedRef<string>;
}

/** How many days the first build reads: 7 until the configuration is read, then its look-back. */
export function readingWindow(): ReadingWindow {
  const days = ref(7);
  appConfig().then(
    (config) => {
      days.value = config.ingestLookbackDays;
    },
    () => {},
  );
  return { days, label: computed(() => readingWindowLabel(days.value)) };
}
