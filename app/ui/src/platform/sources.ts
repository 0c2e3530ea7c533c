// The mail-source client. Errors pass on unmapped: the screens tell a source that did
// not answer (`isSourceNotAnswered`) from the connector layer not running.

import { isoNow } from "./clock";
import { onPageEvent } from "./events";
import { platform } from "./platform";
import type { RunFact, RunReason, SourceState, SourcesAnswer } from "./records";
import { invokeCommand } from "./shell";

export interface RegisterOptions {
  lookbackDays?: number;
  userName?: string;
}

export interface ConnectedSource {
  state: SourceState;
  connectedAt?: string;
}

/** The store key of the map from source kind to {connectedAt}. */
export const CONNECTED_SOURCES_KEY = ["tenant", "connected-sources"] as const;

export function registerSource(kind: string, options: RegisterOptions = {}): Promise<SourceState> {
  const args: Record<string, unknown> = { kind };
  if (options.lookbackDays !== undefined) args["lookbackDays"] = options.lookbackDays;
  if (options.userName !== undefined) args["userName"] = options.userName;
  return invokeCommand<SourceState>("sources_register", args);
}

/** Registers the source; a source whose credential is usable also gets its connection stamped. */
export async function connectSource(kind: string, options: RegisterOptions = {}): Promise<ConnectedSource> {
  const state = await registerSource(kind, options);
  if (state?.credential?.state !== "ok") return { state };
  const stored = await platform.store.get<Record<string, { connectedAt: string }>>(CONNECTED_SOURCES_KEY);
  const connected = typeof stored === "object" && stored !== null && !Array.isArray(stored) ? { ...stored } : {};
  const connectedAt = isoNow();
  connected[kind] = { connectedAt };
  await platform.store.set(CONNECTED_SOURCES_KEY, connected);
  return { state, connectedAt };
}

export function sourcesState(): Promise<SourcesAnswer> {
  return invokeCommand<SourcesAnswer>("sources_state");
}

/** A project a sync run is asked to track, in the form the program reads a project name. */
export interface SyncProject {
  label: string;
  description?: string;
}

/** Starts (or queues) a sync run. The look-back is the source's own, never sent here. */
export function syncSource(id: string, reason: RunReason, projects: readonly SyncProject[] = []): Promise<RunFact> {
  const args: Record<string, unknown> = { id, reason };
  if (projects.length > 0) args["projects"] = projects.map((project) => ({ ...project }));
  return invokeCommand<RunFact>("sources_sync", args);
}

export function cancelSourceRun(id: string): Promise<unknown> {
  return invokeCommand("sources_cancel", { id });
}

export async function forgetSource(id: string): Promise<void> {
  await invokeCommand("sources_forget", { id });
}

export function onSourcesEvent(handler: (answer: SourcesAnswer) => void): Promise<() => void> {
  return onPageEvent("sources-event", handler);
}

/** The usable "gmail" source, else the first usable one, else "gmail", else the first. */
export function preferredSource(answer: SourcesAnswer | null | undefined): SourceState | undefined {
  const sources = Array.isArray(answer?.sources) ? answer.sources : [];
  const usable = (source: SourceState) => source?.credential?.state === "ok";
  const gmail = sources.find((source) => source?.id === "gmail");
  if (gmail !== undefined && usable(gmail)) return gmail;
  return sources.find(usable) ?? gmail ?? sources[0];
}

export function isSourceNotAnswered(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { kind?: unknown }).kind === "source-not-answered";
}
