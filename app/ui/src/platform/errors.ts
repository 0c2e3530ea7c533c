// The page's two error types. Page code branches on `code` or `kind`, never on the text.

/** The codes the program puts in front of its messages, in the order they are tried. */
export const PROGRAM_ERROR_CODES = [
  "credential_missing",
  "unsupported_credential",
  "url_not_allowed",
  "not_ready",
  "transport",
  "keyring_unavailable",
  "account_open_failed",
] as const;

/** `store` is the page's own code for failures of the key-value store. */
export type PlatformErrorCode = (typeof PROGRAM_ERROR_CODES)[number] | "store";

export class PlatformError extends Error {
  override readonly name = "PlatformError";
  constructor(
    readonly code: PlatformErrorCode,
    message: string,
  ) {
    super(message);
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The text of an error value: a text stays itself, an error or record gives its message, else its JSON. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (isRecord(error) && typeof error["message"] === "string") return error["message"];
  if (error instanceof Error) return error.message;
  try {
    const json = JSON.stringify(error);
    if (typeof json === "string") return json;
  } catch {
    // A value JSON cannot write (a cycle, a big integer) falls back to its plain text form.
  }
  return String(error);
}

/**
 * Maps a command's error value. Only a text (or an Error's message) can carry a code;
 * a structured record (`NotAvailable`, `NotAnswered`) maps to `transport` whatever its
 * message says.
 */
export function toPlatformError(error: unknown): PlatformError {
  if (error instanceof PlatformError) return error;
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : undefined;
  if (text === undefined) return new PlatformError("transport", errorText(error));
  const code = PROGRAM_ERROR_CODES.find((candidate) => text.startsWith(`${candidate}:`));
  return new PlatformError(code ?? "transport", text);
}

export const KL_ERROR_KINDS = [
  "starting",
  "did-not-open",
  "unreachable",
  "read-only",
  "stopped",
  "keyless",
  "not-attached",
  "denied",
  "rejected",
  "malformed",
  "unknown-subject",
  "unknown-artifact",
  "fault",
] as const;

export type KlErrorKind = (typeof KL_ERROR_KINDS)[number];

export class KlError extends Error {
  override readonly name = "KlError";
  constructor(
    readonly kind: KlErrorKind,
    message: string,
    readonly detail: Readonly<Record<string, string>> = {},
  ) {
    super(message);
  }
}

function isKlErrorKind(kind: unknown): kind is KlErrorKind {
  return typeof kind === "string" && (KL_ERROR_KINDS as readonly string[]).includes(kind);
}

/**
 * Maps a knowledge-layer command's error value: a record of a known kind keeps its
 * kind, message and text members; anything else (a text, an unknown kind, a thrown
 * error) is "unreachable" with the error's text.
 */
export function toKlError(error: unknown): KlError {
  if (error instanceof KlError) return error;
  if (isRecord(error) && isKlErrorKind(error["kind"])) {
    const kind = error["kind"];
    const message = typeof error["message"] === "string" ? error["message"] : kind;
    const detail: Record<string, string> = {};
    for (const [name, value] of Object.entries(error)) {
      if (name !== "kind" && name !== "message" && typeof value === "string") detail[name] = value;
    }
    return new KlError(kind, message, detail);
  }
  return new KlError("unreachable", errorText(error));
}
