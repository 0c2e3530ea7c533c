// The account page's rules: its tabs and their query, the masthead's subline, the
// deletion prompt's check, the status strip's items, and the panels' ask types, project
// rows and save words. Pure: the time and the store's pieces come in as arguments.

import { asArray, asFields, asNumber, asText, type Fields } from "./guards";
import { CORRESPONDENCE_LABELS, CORRESPONDENCE_TYPES, askTypesOf } from "./commitments";
import { trackedProjects } from "./selectors";
import type { ViewInput } from "../kl/types";

export const STATUS_TICK_MS = 30_000;

export type UserTab = "profile" | "sources" | "preferences" | "account" | "diagnostics";

export const USER_TABS: readonly { key: UserTab; label: string; simulated: boolean }[] = [
  { key: "profile", label: "Profile", simulated: true },
  { key: "sources", label: "Sources", simulated: false },
  { key: "preferences", label: "Preferences", simulated: true },
  { key: "account", label: "Account", simulated: false },
  { key: "diagnostics", label: "Diagnostics", simulated: true },
];

/** The tabs shown: Sources and Account are not in a simulated context. */
export function shownTabs(simulated: boolean): { key: UserTab; label: string }[] {
  return USER_TABS.filter((tab) => !simulated || tab.simulated).map(({ key, label }) => ({ key, label }));
}

/** The selected tab: the query's `tab` when it names a shown tab, else "profile". */
export function selectedTab(tab: unknown, shown: readonly { key: string }[]): UserTab {
  const wanted = Array.isArray(tab) ? tab[0] : tab;
  return (shown.find((entry) => entry.key === wanted)?.key as UserTab | undefined) ?? "profile";
}

/** The query after selecting a tab: the other keys kept, `tab` set, or removed for "profile". */
export function tabQuery(query: Readonly<Record<string, unknown>>, tab: string): Record<string, unknown> {
  const next: Record<string, unknown> = { ...query };
  if (tab === "profile") delete next["tab"];
  else next["tab"] = tab;
  return next;
}

/** Role and organisation joined by " · " when both are set and differ; else whichever is set. */
export function mastheadSubline(role: unknown, org: unknown): string {
  const r = asText(role).trim();
  const o = asText(org).trim();
  if (r !== "" && o !== "" && r !== o) return `${r} · ${o}`;
  return r || o;
}

/** The deletion prompt accepts the owner's address, trimmed and in any letter case; never an empty one. */
export function deleteConfirmed(typed: unknown, email: unknown): boolean {
  const wanted = asText(email).trim().toLowerCase();
  const given = asText(typed).trim().toLowerCase();
  return given !== "" && given === wanted;
}

export interface StatusItem {
  key: "runtime" | "sync" | "push";
  /** The dot's state class. */
  state: string;
  text: string;
  title: string;
}

export interface StripInput {
  klFailure: string | null;
  klStarting: boolean;
  health: unknown;
  freshness: string;
  inShell: boolean;
  source: unknown;
  pushConnected: boolean | null;
}

const PUSH_ARMING = "Real-time updates are not active yet. The app keeps retrying; mail still updates when you open the app.";

/** The status strip's items: the runtime, the sync note when there is one, and the push channel inside the shell. */
export function statusItems(input: StripInput): StatusItem[] {
  const word =
    input.klFailure !== null ? "unavailable" : input.klStarting ? "starting" : asText(asFields(input.health).mode) || "unknown";
  const title = input.klFailure ?? (input.klStarting ? "The knowledge layer is starting…" : "");
  const items: StatusItem[] = [{ key: "runtime", state: `is-${word}`, text: `Runtime ${word}`, title }];
  if (input.freshness !== "") items.push({ key: "sync", state: "", text: input.freshness, title: "" });
  if (input.inShell && input.source !== null && input.source !== undefined && input.pushConnected !== null) {
    if (!input.pushConnected) items.push({ key: "push", state: "is-off", text: "Push reconnecting", title: "" });
    else if (asFields(input.source).watch !== null && asFields(input.source).watch !== undefined) items.push({ key: "push", state: "is-live", text: "Push connected", title: "" });
    else items.push({ key: "push", state: "is-starting", text: "Push arming", title: PUSH_ARMING });
  }
  return items;
}

export const ASK_TYPE_DESCRIPTIONS: ReadonlyMap<string, string> = new Map([
  ["my-organization", "A colleague: the sender is a member of your organization"],
  ["known", "An existing relationship: the thread holds your words, or you have written to them"],
  ["outside-organization", "A customer, partner, vendor or supplier you work with"],
  ["personal", "Family, friends, your personal life"],
  ["institution", "A bank, insurer, lawyer, accountant, school, government office"],
  ["automated", "A system's notice that carries a human ask"],
  ["group", "A channel, a list, a group thread, an organizer writing to many"],
  ["recruiting", "A recruiter or a job offer"],
  ["solicitation", "A cold pitch, sales outreach, an unsolicited offer"],
  ["spam", "A message that deceives, or that nobody asked for and no business sent"],
]);

export interface AskTypeRow {
  type: string;
  label: string;
  description: string;
  on: boolean;
}

/** One row per correspondence type, in the fixed order, on when the view's ask types hold it. */
export function askTypeRows(view: ViewInput): AskTypeRow[] {
  const on = new Set(askTypesOf(view));
  return CORRESPONDENCE_TYPES.map((type) => ({ type, label: CORRESPONDENCE_LABELS.get(type) ?? type, description: ASK_TYPE_DESCRIPTIONS.get(type) ?? "", on: on.has(type) }));
}

/** Every type that is on after switching one, in the fixed order (never the click order). */
export function askTypesAfter(view: ViewInput, type: string, on: boolean): string[] {
  const now = new Set(askTypesOf(view));
  if (on) now.add(type);
  else now.delete(type);
  return CORRESPONDENCE_TYPES.filter((entry) => now.has(entry));
}

export interface ProjectOverlay {
  renamed: ReadonlyMap<string, { label: string; description: string }>;
  untracked: ReadonlySet<string>;
  added: readonly Fields[];
}

export interface ProjectPanelRow {
  slug: string;
  label: string;
  description: string;
  count: string;
}

function claimsText(n: number): string {
  return `${n} ${n === 1 ? "claim" : "claims"}`;
}

/** The tracked projects in served order with this panel's renames and untracks, then its additions not served yet. */
export function projectPanelRows(view: ViewInput, overlay: ProjectOverlay): ProjectPanelRow[] {
  const rows: ProjectPanelRow[] = [];
  const seen = new Set<string>();
  const push = (project: Fields) => {
    const slug = asText(project.slug);
    if (slug === "" || seen.has(slug) || overlay.untracked.has(slug)) return;
    seen.add(slug);
    const renamed = overlay.renamed.get(slug);
    rows.push({
      slug,
      label: renamed?.label ?? (asText(project.label) || slug),
      description: renamed?.description ?? asText(project.description),
      count: claimsText(asNumber(project.claim_count) + asNumber(project.linked_count)),
    });
  };
  for (const project of trackedProjects(view)) push(project);
  for (const project of asArray(overlay.added)) push(asFields(project));
  return rows;
}

/** The profile card's status after a save, by the reconciliation's outcome. */
export function profileSavedText(outcome: unknown): string {
  if (outcome === "deferred") return "Saved; the engine learns it when it starts";
  if (outcome === "no-handle") return "Saved; sign in to teach the engine";
  return "Saved";
}
