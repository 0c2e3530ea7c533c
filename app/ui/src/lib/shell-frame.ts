// The main frame's rules: its navigation and screen texts, the owner's account line,
// the active screen of a path, and the freshness note of the mail source. Pure: the
// time comes in as an argument.

import { buildStageLine } from "./build-progress";
import { asFields, asNumber, asText } from "./guards";
import { humanize } from "./user-facing";

/** How often the frame reads the clock for the freshness note's ages. */
export const FRESHNESS_TICK_MS = 30_000;

export type NavKey = "briefing" | "commitments" | "network" | "knowledge" | "review" | "agent";

export interface NavItem {
  key: NavKey;
  label: string;
  /** Its content is written by the engine (drawn with a dot). */
  engine: boolean;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { key: "briefing", label: "Briefing", engine: false },
  { key: "commitments", label: "Commitments", engine: true },
  { key: "network", label: "Network", engine: true },
  { key: "knowledge", label: "Knowledge Base", engine: true },
  { key: "review", label: "Review", engine: false },
  { key: "agent", label: "Agent", engine: false },
];

export interface ScreenTexts {
  title: string;
  subtitle: string;
  empty: string;
}

export const SCREEN_TEXTS: Readonly<Record<NavKey | "user", ScreenTexts>> = {
  briefing: { title: "Briefing", subtitle: "What your mail said, day by day", empty: "Nothing needs you right now." },
  knowledge: { title: "Knowledge Base", subtitle: "Everything Zelto has written about your work", empty: "Nothing is written yet. Articles appear as mail is read." },
  review: { title: "Review", subtitle: "What needs your judgment", empty: "Nothing needs you. Review fills as the engine finds something it cannot settle alone." },
  commitments: { title: "Commitments", subtitle: "Promises made over mail — who delivers what, by when.", empty: "No commitments yet. They appear as mail carries real promises." },
  network: { title: "Network", subtitle: "Closest people, grouped by organization", empty: "No people or organizations recognized yet." },
  agent: { title: "Agent", subtitle: "Use your knowledge base from the AI tools you already run", empty: "Sign in to turn on Agent access." },
  user: { title: "Your account", subtitle: "Settings & status", empty: "Account details load here." },
};

/** The briefing's empty message for a workspace into which nothing has been read. */
export const BRIEFING_NOTHING_READ = "Your workspace is empty — nothing has been read in yet.";

/** "Briefing, 1 needs you" / "Briefing, N need you"; the bare label without a count. */
export function briefingNavName(count: number): string {
  if (!(count > 0)) return "Briefing";
  return `Briefing, ${count} ${count === 1 ? "needs" : "need"} you`;
}

/** The screen key of a path: its first segment; the route of "/cap/<route>"; "briefing" for "/". */
export function activeKey(path: unknown): string {
  const segments = asText(path).split(/[?#]/)[0]!.split("/").filter((segment) => segment !== "");
  if (segments.length === 0) return "briefing";
  if (segments[0] === "cap") return segments[1] ?? "";
  return segments[0]!;
}

/** First letters of the first two pieces (split at blanks, "@" and "."), upper case; "··" when none. */
export function ownerInitials(name: unknown, email: unknown): string {
  const source = asText(name).trim() || asText(email).trim();
  const pieces = source.split(/[\s@.]+/).filter((piece) => piece !== "");
  const letters = pieces
    .slice(0, 2)
    .map((piece) => Array.from(piece)[0] ?? "")
    .join("")
    .toUpperCase();
  return letters === "" ? "\u00b7\u00b7" : letters;
}

export interface AccountDisplay {
  display: string;
  role: string;
  initials: string;
  workspace: string;
}

/** The owner as the frame shows them, from `ownerIdentity`'s fields. */
export function accountDisplay(owner: unknown): AccountDisplay {
  const fields = asFields(owner);
  const name = asText(fields.name).trim();
  const email = asText(fields.email).trim();
  const org = asText(fields.org).trim();
  const role = asText(fields.role).trim();
  const firstWord = name.split(/\s+/)[0] ?? "";
  return {
    display: name || email || "Your account",
    role: role || org,
    initials: ownerInitials(name, email),
    workspace: firstWord !== "" ? `${firstWord}\u2019s workspace` : org !== "" ? `${org} workspace` : "Your workspace",
  };
}

export interface FrameHeading {
  title: string;
  subtitle: string;
}

/** The top bar's heading: a screen's own title; the account on "/user"; the screen texts; else the key humanized. */
export function frameHeading(path: unknown, title: unknown, subtitle: unknown, owner: unknown): FrameHeading {
  if (typeof title === "string" && title !== "") return { title, subtitle: asText(subtitle) };
  const key = activeKey(path);
  if (key === "user") return { title: accountDisplay(owner).display, subtitle: SCREEN_TEXTS.user.subtitle };
  const texts = (SCREEN_TEXTS as Readonly<Record<string, ScreenTexts>>)[key];
  if (texts !== undefined) return { title: texts.title, subtitle: texts.subtitle };
  return { title: humanize(key), subtitle: "" };
}

/** Whole seconds since a time, as "just now", "N min ago" or "N hr ago"; "" for a missing or unparsable time. */
function ageWords(time: unknown, nowMs: number): string {
  const text = asText(time);
  if (text === "") return "";
  const at = Date.parse(text);
  if (!Number.isFinite(at)) return "";
  const seconds = Math.max(0, Math.floor((nowMs - at) / 1000));
  if (seconds < 60) return "just now";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min ago`;
  return `${Math.floor(minutes / 60)} hr ago`;
}

/** "Updated just now", "Updated N min ago", "Updated N hr ago"; "" for a missing or unparsable time. */
export function updatedAgo(time: unknown, nowMs: number): string {
  const age = ageWords(time, nowMs);
  return age === "" ? "" : `Updated ${age}`;
}

/** The top bar's one-line note about the primary mail source; "" for none. */
export function sourceFreshness(source: unknown, nowMs: number): string {
  if (source === null || source === undefined) return "";
  const fields = asFields(source);
  const current = fields.current;
  if (current !== null && current !== undefined && typeof current === "object") {
    const run = asFields(current);
    const reason = asText(run.reason);
    if (reason === "first-build" || reason === "retry") return buildStageLine(run, asNumber(fields.lookbackDays));
    const counts = asFields(run.counts);
    const listed = asNumber(counts.listed);
    if (asText(run.stage) === "reading" && listed > 0) return `Reading ${asNumber(counts.read)} of ${listed} emails`;
    return "Syncing…";
  }
  const last = fields.last;
  if (last !== null && last !== undefined && typeof last === "object") {
    const run = asFields(last);
    if (asText(run.outcome) === "failed") return `Last sync failed · ${asText(run.error) || "unknown reason"}`;
    const age = ageWords(asText(run.endedAt) || asText(run.startedAt), nowMs);
    return `Last sync${age === "" ? "" : ` ${age}`} · ${asNumber(asFields(run.counts).accepted)} new`;
  }
  return "";
}

/** Whether the freshness note is announced when it changes: not while a run is in progress. */
export function freshnessAnnounced(source: unknown): boolean {
  const current = asFields(source).current;
  return current === null || current === undefined || typeof current !== "object";
}
