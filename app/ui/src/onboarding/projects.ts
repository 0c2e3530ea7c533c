// The projects the owner names during onboarding: tracked on the ledger at once, and
// kept as the projects step's data so the first build can hand them to its sync run.

import type { ActResult } from "../lib/selectors";
import type { SyncProject } from "../platform/sources";
import { onboardingRecords } from "./records";

/** A named project is what a sync run is handed: the program reads it as a project name. */
export type NamedProject = SyncProject;

export interface TrackOutcome {
  ok: string[];
  failed: { label: string; error: string }[];
}

const REFUSED = "the knowledge layer would not take this name";

function trimmedText(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

/** One project with both values trimmed and the description only when it says something. */
export function namedProject(label: string, description: unknown): NamedProject {
  const text = trimmedText(description);
  return text === "" ? { label } : { label, description: text };
}

/** The projects step's data read back; anything unreadable gives an empty list. */
export async function storedProjects(): Promise<NamedProject[]> {
  let data: unknown;
  try {
    data = await onboardingRecords.getStepData("projects");
  } catch {
    return [];
  }
  const entries = typeof data === "object" && data !== null ? (data as { projects?: unknown }).projects : undefined;
  if (!Array.isArray(entries)) return [];
  const projects: NamedProject[] = [];
  for (const entry of entries) {
    if (typeof entry !== "object" || entry === null) continue;
    const label = trimmedText((entry as { label?: unknown }).label);
    if (label !== "") projects.push(namedProject(label, (entry as { description?: unknown }).description));
  }
  return projects;
}

/** Tracks each named project in order through `track`; a refused one is listed with its reason. */
export async function trackNamedProjects(
  rows: readonly { label: string; description?: string }[],
  track: (fields: NamedProject) => Promise<ActResult>,
): Promise<TrackOutcome> {
  const outcome: TrackOutcome = { ok: [], failed: [] };
  for (const row of rows) {
    const label = row.label.trim();
    if (label === "") continue;
    const result = await track(namedProject(label, row.description));
    if (result.ok) outcome.ok.push(label);
    else outcome.failed.push({ label, error: result.error || REFUSED });
  }
  return outcome;
}
