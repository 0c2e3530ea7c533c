// Error reports of the page go through the program's telemetry client, never to a
// network service: the SDK only captures and shapes events, and its transport hands
// each finished envelope to the program over IPC. The messages of the page's own error
// types may carry user data from the program, so only their kinds and codes leave.

import { createTransport, type Event, type EventHint, type Transport, type TransportMakeRequestResponse, type TransportRequest } from "@sentry/core";
import * as Sentry from "@sentry/vue";
import type { App } from "vue";
import type { Router } from "vue-router";
import { KlError, PlatformError } from "../platform/errors";
import { hasShell, invokeCommand, shellInterface } from "../platform/shell";

/** Never resolves and is never contacted: the transport below replaces the network. */
const PLACEHOLDER_DSN = "https://0123456789abcdef0123456789abcdef@reports.invalid/1";
export const ENVELOPE_COMMAND = "plugin:error-report|envelope";
export const TEST_ERROR_MESSAGE = "Tellvane test error from the webview";

export function screenName(path: string): string {
  const name = path
    .replace(/^\/+|\/+$/g, "")
    .replace(/\//g, ".")
    .replace(/:/g, "")
    .toLowerCase()
    .replace(/[^a-z0-9._-]/g, "_")
    .slice(0, 64);
  return name === "" ? "home" : name;
}

export function reportScreen(path: string, shown: boolean): void {
  if (!hasShell) return;
  invokeCommand("telemetry_screen", { screen: screenName(path), shown }).catch(() => {});
}

/** The thrown error and its causes, stopping at a non-error or a repeat. */
function causeChain(error: Error): Error[] {
  const chain: Error[] = [];
  let current: unknown = error;
  while (current instanceof Error && !chain.includes(current)) {
    chain.push(current);
    current = (current as { cause?: unknown }).cause;
  }
  return chain;
}

export function scrubEvent<E extends Event>(event: E, hint: EventHint | undefined): E {
  const thrown = hint?.originalException;
  const entries = event.exception?.values ?? [];
  if (!(thrown instanceof Error)) {
    for (const entry of entries) entry.value = entry.type ?? "Error";
    delete event.message;
    delete event.extra;
    return event;
  }
  // Entries run from the innermost cause out to the thrown error.
  const chain = causeChain(thrown);
  entries.forEach((entry, index) => {
    const element = chain[entries.length - 1 - index];
    if (element instanceof KlError) entry.value = element.kind;
    else if (element instanceof PlatformError) entry.value = element.code;
    else if (entry.type === "KlError" || entry.type === "PlatformError") entry.value = entry.type;
  });
  return event;
}

/**
 * The envelope hand-over. After one failed hand-over nothing more is handed over for
 * the page's life; the SDK always hears 200 so it never retries or backs off.
 */
export function envelopeSender(invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>) {
  let failed = false;
  return async (request: TransportRequest): Promise<TransportMakeRequestResponse> => {
    if (!failed) {
      const envelope = typeof request.body === "string" ? request.body : Array.from(request.body);
      try {
        await invoke(ENVELOPE_COMMAND, { envelope });
      } catch {
        failed = true;
      }
    }
    return { statusCode: 200 };
  };
}

export function relayTransport(options: Parameters<typeof createTransport>[0]): Transport {
  // The plug-in's command is the shell's, not one of the program's own commands.
  return createTransport(options, envelopeSender((command, args) => shellInterface().invoke(command, args)));
}

async function installTestHook(): Promise<void> {
  try {
    const status = (await invokeCommand("telemetry_status")) as { testHooks?: unknown } | null;
    if (status?.testHooks !== true) return;
  } catch {
    return;
  }
  (globalThis as Record<string, unknown>)["__tellvaneTestError"] = () => {
    setTimeout(() => {
      throw new Error(TEST_ERROR_MESSAGE);
    }, 0);
  };
}

function routePattern(router: Router): string {
  const matched = router.currentRoute.value.matched;
  return matched[matched.length - 1]?.path ?? "/";
}

const visible = () => typeof document === "undefined" || document.visibilityState === "visible";

let installed = false;

export function setupErrorReporting(app: App, router: Router): void {
  if (!hasShell || installed) return;
  installed = true;
  Sentry.init({
    app,
    dsn: PLACEHOLDER_DSN,
    transport: relayTransport,
    defaultIntegrations: false,
    integrations: [
      Sentry.eventFiltersIntegration(),
      Sentry.functionToStringIntegration(),
      Sentry.browserApiErrorsIntegration(),
      Sentry.globalHandlersIntegration(),
      Sentry.linkedErrorsIntegration(),
      Sentry.dedupeIntegration(),
      Sentry.vueIntegration({ app, attachProps: false }),
    ],
    attachProps: false,
    dataCollection: {
      userInfo: false,
      cookies: false,
      httpHeaders: false,
      httpBodies: [],
      urlQueryParams: false,
      graphQL: { document: false, variables: false },
      genAI: { inputs: false, outputs: false },
      mcp: { inputs: false, outputs: false },
      databaseQueryData: false,
      queues: false,
      stackFrameVariables: false,
      frameContextLines: 0,
    },
    maxBreadcrumbs: 0,
    beforeBreadcrumb: () => null,
    sendClientReports: false,
    beforeSend: (event, hint) => scrubEvent(event, hint),
  });
  router.afterEach((_to, _from, failure) => {
    if (failure === undefined) reportScreen(routePattern(router), visible());
  });
  document.addEventListener("visibilitychange", () => {
    if (visible()) reportScreen(routePattern(router), true);
  });
  void installTestHook();
}
