// The owner's Network: the people the owner corresponds with, grouped by the
// organisations they belong to, computed from the served view alone. Besides the model
// (entries, memberships, ties, closeness, the closest set, the detail of one entry and
// the contact search) this module lays out the radial map that `NetworkMap` draws: the
// closest people around the owner in coloured organisation wedges.

import type { ViewInput } from "../kl/types";
import { asArray, asFields, asNumber, asText, asTexts, isFields, localeOrder, type Fields } from "./guards";
import { searchPeople } from "./knowledge-base";
import { bulletEmails, leadParagraph, trackedProjectCards } from "./knowledge";
import { outputText, trackedProjects, type ActResult } from "./selectors";
import { isEngineId, subjectArticleBySlug, userArticles, ViewIndex, type SubjectArticle } from "./user-facing";

export const MAP_WIDTH = 640;
export const MAP_HEIGHT = 480;
export const MAP_CX = 320;
export const MAP_CY = 240;
export const WEDGE_INNER = 48;
export const WEDGE_OUTER = 212;
export const ORBIT_RADII: readonly number[] = [92, 144, 196];
export const CLOSEST_SET_SIZE = 20;
export const OPEN_ORG_NODES = 12;
export const NODE_SPACING = 60;
export const WEDGE_END_MARGIN = 3;
export const MAX_WEDGE_GAP = 14;
/** A name may take the node spacing: at most 9 characters of 6.3 units. */
export const NAME_CHAR_WIDTH = 6.3;
export const LABEL_RADIUS = WEDGE_OUTER + 22;
export const LOWEST_LABEL_Y = MAP_HEIGHT - 51;

export interface ColorSet {
  color: string;
  fill: string;
  stroke: string;
}

export const ORG_COLOR_SETS: readonly ColorSet[] = [
  { color: "#406fba", fill: "#daecfd", stroke: "#406fba" },
  { color: "#7c3aed", fill: "#ead9ff", stroke: "#7c3aed" },
  { color: "#0f766e", fill: "#d4f0ea", stroke: "#0f766e" },
  { color: "#c2780a", fill: "#fde8c4", stroke: "#c2780a" },
];

export const UNGROUPED_ID = "ungrouped";
export const UNGROUPED: Readonly<{ id: string; label: string } & ColorSet> = {
  id: UNGROUPED_ID,
  label: "Ungrouped",
  color: "#66707f",
  fill: "#f3f6fa",
  stroke: "#66707f",
};

export type EntryKind = "person" | "org" | "other";

export interface NetworkEntry {
  id: string;
  slug: string;
  label: string;
  kind: EntryKind;
  correspondence: Fields | null;
  automated: boolean;
  list: boolean;
  citation: { quote: string; span: unknown; source_file: string; text: string };
  contains: string[];
}

export interface Membership {
  orgId: string;
  orgLabel: string;
  memberId: string;
  memberLabel: string;
}

export interface Tie {
  id: string;
  from: string;
  to: string;
  weight: number;
  rationale: string;
}

export interface Territory extends ColorSet {
  id: string;
  label: string;
  /** Degrees from the positive x axis, clockwise on screen. */
  a0: number;
  a1: number;
  more: number;
  labelX: number;
  labelY: number;
}

export interface MapNode extends NetworkEntry {
  x: number;
  y: number;
  orgId: string | null;
  color: string;
  initials: string;
  name: string;
}

export interface NetworkLayout {
  width: number;
  height: number;
  cx: number;
  cy: number;
  r0: number;
  r1: number;
  you: { x: number; y: number };
  territories: Territory[];
  nodes: MapNode[];
  moreOrgs: number;
  orbits: number[];
}

// ---------------------------------------------------------------------------
// The model of one view

class NetworkModel {
  readonly entries: NetworkEntry[];
  private readonly byKey = new Map<string, NetworkEntry>();
  private readonly identitiesByKey = new Map<string, Fields>();
  private membershipList: Membership[] | undefined;
  private membershipOf: Map<string, Membership> | undefined;
  private tieList: Tie[] | undefined;
  private strongest: Map<string, number> | undefined;
  private membersByOrg: Map<string, NetworkEntry[]> | undefined;

  constructor(readonly index: ViewIndex) {
    const identities = index.member("identities");
    for (const identity of identities) {
      for (const key of [identity.id, identity.slug]) {
        if (typeof key === "string" && key !== "" && !this.identitiesByKey.has(key)) this.identitiesByKey.set(key, identity);
      }
    }
    this.entries = identities
      .filter((identity) => asText(identity.adopted_by) === "")
      .map(entryOf)
      .sort((a, b) => localeOrder(a.label, b.label));
    for (const entry of this.entries) {
      for (const key of [entry.id, entry.slug]) if (key !== "" && !this.byKey.has(key)) this.byKey.set(key, entry);
    }
  }

  find(key: unknown): NetworkEntry | undefined {
    return typeof key === "string" ? this.byKey.get(key) : undefined;
  }

  memberships(): Membership[] {
    if (this.membershipList === undefined) {
      const list: Membership[] = [];
      for (const org of this.entries) {
        for (const key of org.contains) {
          const member = this.find(key);
          if (member !== undefined) list.push({ orgId: org.id, orgLabel: org.label, memberId: member.id, memberLabel: member.label });
        }
      }
      this.membershipList = list;
    }
    return this.membershipList;
  }

  /** A person's membership: the first one that names the person as member. */
  membership(entry: NetworkEntry): Membership | undefined {
    if (this.membershipOf === undefined) {
      const map = new Map<string, Membership>();
      for (const membership of this.memberships()) if (!map.has(membership.memberId)) map.set(membership.memberId, membership);
      this.membershipOf = map;
    }
    return this.membershipOf.get(entry.id);
  }

  /** The key an identity key ends at after following its merges. */
  survivingKey(key: string): string {
    const seen = new Set<string>([key]);
    let current = key;
    for (;;) {
      const identity = this.identitiesByKey.get(current);
      if (identity === undefined) return current;
      const next = asText(identity.adopted_by);
      if (next === "") return current;
      if (seen.has(next)) return next;
      seen.add(next);
      current = next;
    }
  }

  survivingSlug(key: string): string {
    const identity = this.identitiesByKey.get(this.survivingKey(key));
    return identity === undefined ? key : asText(identity.slug);
  }

  survivingIdentity(key: string): Fields | undefined {
    return this.identitiesByKey.get(this.survivingKey(key));
  }

  ties(): Tie[] {
    if (this.tieList === undefined) {
      const byPair = new Map<string, Tie>();
      for (const edge of this.index.member("edges")) {
        const from = this.find(this.survivingKey(asText(edge.from_marker)));
        const to = this.find(this.survivingKey(asText(edge.to_marker)));
        if (from === undefined || to === undefined || from === to) continue;
        const weight = asNumber(edge.weight);
        const pair = [from.id, to.id].sort().join("~");
        const held = byPair.get(pair);
        if (held !== undefined && held.weight >= weight) continue;
        byPair.set(pair, { id: asText(edge.id), from: from.id, to: to.id, weight, rationale: asText(edge.rationale) });
      }
      this.tieList = [...byPair.values()].sort((a, b) => b.weight - a.weight);
    }
    return this.tieList;
  }

  strongestTie(entry: NetworkEntry): number {
    if (this.strongest === undefined) {
      const map = new Map<string, number>();
      for (const tie of this.ties()) {
        for (const id of [tie.from, tie.to]) map.set(id, Math.max(map.get(id) ?? 0, tie.weight));
      }
      this.strongest = map;
    }
    return this.strongest.get(entry.id) ?? 0;
  }

  isCorrespondent(entry: NetworkEntry): boolean {
    return entry.kind === "person" && entry.correspondence?.correspondent === true && !entry.automated && !entry.list;
  }

  correspondents(): NetworkEntry[] {
    return this.entries.filter((entry) => this.isCorrespondent(entry));
  }

  /** The member correspondents of an organisation, each once, in membership order. */
  memberCorrespondents(orgId: string): NetworkEntry[] {
    if (this.membersByOrg === undefined) {
      const map = new Map<string, NetworkEntry[]>();
      for (const membership of this.memberships()) {
        const member = this.find(membership.memberId);
        if (member === undefined || !this.isCorrespondent(member)) continue;
        const list = map.get(membership.orgId);
        if (list === undefined) map.set(membership.orgId, [member]);
        else if (!list.includes(member)) list.push(member);
      }
      this.membersByOrg = map;
    }
    return (this.membersByOrg.get(orgId) ?? []).slice();
  }

  organizations(): NetworkEntry[] {
    return this.entries.filter((entry) => entry.kind === "org" && this.memberCorrespondents(entry.id).length > 0);
  }

  compareCloseness = (a: NetworkEntry, b: NetworkEntry): number => {
    const x = a.correspondence ?? {};
    const y = b.correspondence ?? {};
    return (
      asNumber(y.threads) - asNumber(x.threads) ||
      asNumber(y.from) + asNumber(y.to) - (asNumber(x.from) + asNumber(x.to)) ||
      localeOrder(asText(y.last_seen), asText(x.last_seen)) ||
      this.strongestTie(b) - this.strongestTie(a) ||
      localeOrder(a.label, b.label)
    );
  };

  closest(count: number): NetworkEntry[] {
    return this.correspondents().sort(this.compareCloseness).slice(0, count);
  }
}

function entryOf(identity: Fields): NetworkEntry {
  const kind = identity.entity_kind === "person" || identity.entity_kind === "org" ? identity.entity_kind : "other";
  return {
    id: asText(identity.id),
    slug: asText(identity.slug),
    label: asText(identity.label) || asText(identity.slug) || "Unknown",
    kind,
    correspondence: isFields(identity.correspondence) ? identity.correspondence : null,
    automated: identity.automated === true,
    list: identity.list === true,
    citation: { quote: asText(identity.cited_quote), span: identity.cited_span, source_file: asText(identity.cited_ref), text: "" },
    contains: asTexts(identity.contains),
  };
}

function modelOf(view: ViewInput): NetworkModel {
  return new NetworkModel(new ViewIndex(view));
}

/** One entry per identity that was not merged into another, by label. */
export function networkEntries(view: ViewInput): NetworkEntry[] {
  return modelOf(view).entries;
}

export function memberships(view: ViewInput): Membership[] {
  return modelOf(view).memberships();
}

/** One tie per pair of entries, the heaviest edge between them, heaviest first. */
export function networkTies(view: ViewInput): Tie[] {
  return modelOf(view).ties();
}

/** People the owner answered mail with, automatic senders and mailing lists aside. */
export function correspondents(view: ViewInput): NetworkEntry[] {
  return modelOf(view).correspondents();
}

/** The organisations that contain at least one correspondent. */
export function networkOrganizations(view: ViewInput): NetworkEntry[] {
  return modelOf(view).organizations();
}

/** The correspondents in closeness order, the first `count`. */
export function closestPeople(view: ViewInput, count: number = CLOSEST_SET_SIZE): NetworkEntry[] {
  const n = typeof count === "number" && count >= 0 ? Math.floor(count) : CLOSEST_SET_SIZE;
  return modelOf(view).closest(n);
}

const OLDER_READ =
  "An older version of Zelto read your mail. It kept no record of who you write to, so your Network is empty. Read your mail again to fill it.";
const NO_OWN_ADDRESS =
  "Zelto does not know which email address is yours, so it cannot tell which mail you answered. Connect your mailbox again to give Zelto your address. You can also press Add someone to put a contact in by hand.";
const ONLY_AUTOMATIC =
  "Every email you answered goes to an automatic sender, such as a no-reply address, or to a mailing list. Zelto keeps those out of your Network. Press Add someone to put a contact in by hand.";
const NO_ANSWER_YET =
  "Zelto puts a person in your Network when you answer an email they are on. The mail Zelto read holds no answer from you yet. Press Add someone to put a contact in by hand.";

/** Why the Network is empty, or null when it is not (or nothing was read at all). */
export function networkEmptyReason(view: ViewInput): string | null {
  const model = modelOf(view);
  const identities = model.index.member("identities");
  if (identities.length === 0 || model.closest(CLOSEST_SET_SIZE).length > 0) return null;
  if (!identities.some((identity) => isFields(identity.correspondence))) return OLDER_READ;
  if (model.index.member("notices").some((notice) => notice.stage === "recognition" && notice.subject === "network:owner")) {
    return NO_OWN_ADDRESS;
  }
  const answered = model.entries.filter((entry) => entry.correspondence?.correspondent === true);
  if (answered.length > 0 && answered.every((entry) => entry.automated || entry.list)) return ONLY_AUTOMATIC;
  return NO_ANSWER_YET;
}

// ---------------------------------------------------------------------------
// Names and colours

/** The name under a node: the first word (before an "@"), at most 9 characters. */
export function shortName(label: unknown): string {
  const text = asText(label);
  let word = text.split(" ").find((piece) => piece !== "") ?? text;
  const at = word.indexOf("@");
  if (at > 0) word = word.slice(0, at);
  const characters = Array.from(word);
  return characters.length > 9 ? `${characters.slice(0, 8).join("")}\u2026` : word;
}

/** "?" for no label; two characters of a one-word label; else the first and last words' first characters. */
export function initialsOf(label: unknown): string {
  const words = asText(label).split(/\s+/).filter((word) => word !== "");
  if (words.length === 0) return "?";
  if (words.length === 1) return Array.from(words[0] ?? "").slice(0, 2).join("").toUpperCase();
  const first = Array.from(words[0] ?? "")[0] ?? "";
  const last = Array.from(words[words.length - 1] ?? "")[0] ?? "";
  return `${first}${last}`.toUpperCase();
}

/**
 * The colour set of an organisation, from a 32-bit hash of its slug (its id without
 * one) over UTF-16 units. Each step wraps at 32 bits; a hash kept in floating point
 * grows past 2^53, loses its low bits and picks another set.
 */
export function orgColors(slugOrId: unknown): ColorSet {
  const text = asText(slugOrId);
  let hash = 0;
  for (let i = 0; i < text.length; i += 1) hash = (Math.imul(hash, 31) + text.charCodeAt(i)) | 0;
  return ORG_COLOR_SETS[Math.abs(hash) % ORG_COLOR_SETS.length] as ColorSet;
}

function orgColorsOf(org: NetworkEntry): ColorSet {
  return orgColors(org.slug !== "" ? org.slug : org.id);
}

// ---------------------------------------------------------------------------
// Layout

function radians(degrees: number): number {
  return (degrees * Math.PI) / 180;
}

/** The point at a radius and angle around the centre; y grows downward. */
export function pointAt(radius: number, degrees: number): { x: number; y: number } {
  return { x: MAP_CX + radius * Math.cos(radians(degrees)), y: MAP_CY + radius * Math.sin(radians(degrees)) };
}

function emptyLayout(): NetworkLayout {
  return {
    width: MAP_WIDTH,
    height: MAP_HEIGHT,
    cx: MAP_CX,
    cy: MAP_CY,
    r0: WEDGE_INNER,
    r1: WEDGE_OUTER,
    you: { x: MAP_CX, y: MAP_CY },
    territories: [],
    nodes: [],
    moreOrgs: 0,
    orbits: ORBIT_RADII.slice(),
  };
}

function territory(id: string, label: string, colors: ColorSet, a0: number, a1: number, more: number): Territory {
  const labelAt = pointAt(LABEL_RADIUS, (a0 + a1) / 2);
  return { id, label, ...colors, a0, a1, more, labelX: labelAt.x, labelY: Math.min(labelAt.y, LOWEST_LABEL_Y) };
}

/** How many people fit on ring k of a wedge of `span` degrees. */
export function ringCapacity(ring: number, span: number): number {
  const radius = ORBIT_RADII[ring] ?? ORBIT_RADII[ORBIT_RADII.length - 1] ?? 0;
  return Math.max(1, Math.floor((((span - 2 * WEDGE_END_MARGIN) * Math.PI * radius) / 180) / NODE_SPACING));
}

/** The ring of each of `count` people in a wedge: ring 0 up to its capacity, then ring 1, ring 2 takes the rest. */
export function ringPlacement(span: number, count: number): number[] {
  const rings: number[] = [];
  const filled = [0, 0, 0];
  for (let i = 0; i < count; i += 1) {
    let ring = 0;
    while (ring < 2 && (filled[ring] ?? 0) >= ringCapacity(ring, span)) ring += 1;
    filled[ring] = (filled[ring] ?? 0) + 1;
    rings.push(ring);
  }
  return rings;
}

export interface LayoutOptions {
  /** The organisation to open: an organisation id or "ungrouped". */
  orgId?: string | null;
}

/** The layout record that `NetworkMap` draws. */
export function networkLayout(view: ViewInput, options?: LayoutOptions | null): NetworkLayout {
  const model = modelOf(view);
  const layout = emptyLayout();
  if (model.entries.length === 0) return layout;
  const open = asFields(options).orgId;

  let shown: NetworkEntry[];
  const territoryOf = new Map<NetworkEntry, Territory>();
  const nodeOrg = new Map<NetworkEntry, string | null>();

  if (typeof open === "string" && open !== "") {
    let members: NetworkEntry[];
    let base: { id: string; label: string } & ColorSet;
    if (open === UNGROUPED_ID) {
      members = model.correspondents().filter((entry) => model.membership(entry) === undefined);
      base = UNGROUPED;
    } else {
      const org = model.find(open);
      if (org === undefined) return layout;
      members = model.memberCorrespondents(org.id);
      base = { id: org.id, label: org.label, ...orgColorsOf(org) };
    }
    members.sort(model.compareCloseness);
    shown = members.slice(0, OPEN_ORG_NODES);
    const only = territory(base.id, base.label, base, -140, -40, members.length - shown.length);
    layout.territories.push(only);
    for (const person of shown) {
      territoryOf.set(person, only);
      nodeOrg.set(person, open === UNGROUPED_ID ? null : only.id);
    }
  } else {
    shown = model.closest(CLOSEST_SET_SIZE);
    const groups = new Map<string, { org: Membership | null; people: NetworkEntry[] }>();
    for (const person of shown) {
      const membership = model.membership(person) ?? null;
      const key = membership === null ? UNGROUPED_ID : `org:${membership.orgId}`;
      let group = groups.get(key);
      if (group === undefined) {
        group = { org: membership, people: [] };
        groups.set(key, group);
      }
      group.people.push(person);
    }
    const count = groups.size;
    const gap = Math.min(MAX_WEDGE_GAP, 120 / count);
    const room = 360 - gap * count;
    let total = 0;
    for (const group of groups.values()) total += Math.max(1, group.people.length);
    let start = 90;
    for (const group of groups.values()) {
      const span = (room * Math.max(1, group.people.length)) / total;
      let wedge: Territory;
      if (group.org === null) {
        wedge = territory(UNGROUPED.id, UNGROUPED.label, UNGROUPED, start, start + span, 0);
      } else {
        const orgEntry = model.find(group.org.orgId);
        const colors = orgEntry !== undefined ? orgColorsOf(orgEntry) : orgColors(group.org.orgId);
        const more = Math.max(0, model.memberCorrespondents(group.org.orgId).length - group.people.length);
        wedge = territory(group.org.orgId, group.org.orgLabel, colors, start, start + span, more);
      }
      layout.territories.push(wedge);
      for (const person of group.people) {
        territoryOf.set(person, wedge);
        nodeOrg.set(person, group.org === null ? null : group.org.orgId);
      }
      start += span + gap;
    }
    const grouped = new Set(shown.map((person) => model.membership(person)?.orgId).filter((id) => id !== undefined));
    let moreOrgs = model.organizations().filter((org) => !grouped.has(org.id)).length;
    const inClosest = new Set(shown);
    if (model.correspondents().some((person) => model.membership(person) === undefined && !inClosest.has(person))) moreOrgs += 1;
    layout.moreOrgs = moreOrgs;
  }

  // Rings per territory, in shown order; a person's index counts the earlier people of
  // the same territory on the same ring.
  const members = new Map<Territory, NetworkEntry[]>();
  for (const person of shown) {
    const wedge = territoryOf.get(person) ?? layout.territories[0];
    if (wedge === undefined) continue;
    const list = members.get(wedge);
    if (list === undefined) members.set(wedge, [person]);
    else list.push(person);
  }
  const spot = new Map<NetworkEntry, { wedge: Territory; ring: number; index: number }>();
  const ringCounts = new Map<Territory, number[]>();
  for (const [wedge, people] of members) {
    const counts = [0, 0, 0];
    ringPlacement(wedge.a1 - wedge.a0, people.length).forEach((ring, i) => {
      const person = people[i] as NetworkEntry;
      spot.set(person, { wedge, ring, index: counts[ring] ?? 0 });
      counts[ring] = (counts[ring] ?? 0) + 1;
    });
    ringCounts.set(wedge, counts);
  }
  const placed = shown.flatMap((person) => {
    const at = spot.get(person);
    return at === undefined ? [] : [{ person, ...at }];
  });

  const perRing = [0, 0, 0];
  for (const { ring } of placed) perRing[ring] = (perRing[ring] ?? 0) + 1;
  const usedRings = perRing.filter((n) => n > 0).length;
  if (usedRings === 1) {
    const ring = perRing.findIndex((n) => n > 0);
    const spans = layout.territories.reduce((sum, wedge) => sum + (wedge.a1 - wedge.a0), 0);
    const needed = ((perRing[ring] ?? 0) * NODE_SPACING) / (2 * Math.PI * Math.max(0.1, spans / 360));
    layout.orbits[ring] = Math.min(196, Math.max(ORBIT_RADII[ring] ?? 0, needed));
  }

  for (const { person, wedge, ring, index } of placed) {
    const n = Math.max(1, ringCounts.get(wedge)?.[ring] ?? 1);
    const from = wedge.a0 + WEDGE_END_MARGIN;
    const to = wedge.a1 - WEDGE_END_MARGIN;
    const angle = from + ((index + 0.5) / n) * (to - from);
    const at = pointAt(layout.orbits[ring] ?? 0, angle);
    layout.nodes.push({
      ...person,
      x: at.x,
      y: at.y,
      orgId: nodeOrg.get(person) ?? null,
      color: wedge.color,
      initials: initialsOf(person.label),
      name: shortName(person.label),
    });
  }
  return layout;
}

function coordinate(value: number): string {
  const rounded = Math.round(value * 100) / 100;
  return String(rounded === 0 ? 0 : rounded);
}

function pointText(radius: number, degrees: number): string {
  const at = pointAt(radius, degrees);
  return `${coordinate(at.x)} ${coordinate(at.y)}`;
}

/** The path of a wedge between two radii, from a0 to a1 degrees. */
export function wedgePath(r0: number, r1: number, a0: number, a1: number): string {
  const large = a1 - a0 > 180 ? 1 : 0;
  return (
    `M ${pointText(r1, a0)} A ${coordinate(r1)} ${coordinate(r1)} 0 ${large} 1 ${pointText(r1, a1)} ` +
    `L ${pointText(r0, a1)} A ${coordinate(r0)} ${coordinate(r0)} 0 ${large} 0 ${pointText(r0, a0)} Z`
  );
}

/** The open rim arc along the outer radius, kept off the wedge's ends. */
export function rimArcPath(r1: number, a0: number, a1: number): string {
  const from = a0 + WEDGE_END_MARGIN;
  const to = a1 - WEDGE_END_MARGIN;
  const large = to - from > 180 ? 1 : 0;
  return `M ${pointText(r1, from)} A ${coordinate(r1)} ${coordinate(r1)} 0 ${large} 1 ${pointText(r1, to)}`;
}

// ---------------------------------------------------------------------------
// Detail of one entry

export interface NetworkDetail {
  id: string;
  name: string;
  kind: EntryKind;
  org: { id: string; label: string } | null;
  blurb: string | null;
  /** Persons only. */
  email?: string | null;
  /** Persons only. */
  also?: { id: string; label: string; initials: string }[];
  article: SubjectArticle | null;
}

const WORD_EDGE_BEFORE = "(?<![\\p{L}\\p{N}_])";
const WORD_EDGE_AFTER = "(?![\\p{L}\\p{N}_])";

function literal(text: string): string {
  return text.replace(/[\\^$.*+?()[\]{}|/]/g, "\\$&");
}

function wholeWord(text: string, flags = "iu"): RegExp {
  return new RegExp(`${WORD_EDGE_BEFORE}${literal(text)}${WORD_EDGE_AFTER}`, flags);
}

interface BlurbSource {
  texts: [string, string];
  sentence: string;
}

function blurbSources(view: ViewInput): BlurbSource[] {
  const sources: BlurbSource[] = [];
  for (const card of trackedProjectCards(view)) {
    sources.push({ texts: [card.label, card.summary], sentence: card.summary || card.label });
  }
  const tracked = new Set(trackedProjects(view).map((project) => asText(project.slug)));
  for (const article of userArticles(view)) {
    if (tracked.has(asText(article.slug))) continue;
    const title = asText(article.title);
    const tldr = asText(article.tldr);
    sources.push({ texts: [title, tldr], sentence: title || tldr });
  }
  return sources;
}

function spokenToOwner(sentence: string, ownerName: string): string {
  if (Array.from(ownerName).length < 2) return sentence;
  const name = literal(ownerName);
  return sentence
    .replace(new RegExp(`${WORD_EDGE_BEFORE}${name}'s${WORD_EDGE_AFTER}`, "giu"), "Your")
    .replace(new RegExp(`${WORD_EDGE_BEFORE}${name}${WORD_EDGE_AFTER}`, "giu"), "You");
}

const HEADER_LINE = /^\s*(?:from|to|cc|bcc|subject|date|reply-to|sender)\s*:/i;

function quoteBlurb(quote: string): string | null {
  const text = quote
    .split(/\r?\n/)
    .map((line) => (HEADER_LINE.test(line) ? "" : line))
    .join(" ")
    .replace(/\s+/g, " ")
    .trim();
  if (text === "" || isEngineId(text)) return null;
  const characters = Array.from(text);
  const cut = characters.length > 80 ? `${characters.slice(0, 77).join("")}\u2026` : text;
  return `This name appears in mail about ${cut}`;
}

function blurbOf(view: ViewInput, model: NetworkModel, entry: NetworkEntry, article: SubjectArticle | null, ownerName: string): string | null {
  if (article !== null) {
    const lead = leadParagraph(article);
    if (lead !== null) return lead;
  }
  if (entry.label !== "") {
    const own = wholeWord(entry.label);
    const others = model.entries.filter((other) => other !== entry && other.label !== "" && other.label !== entry.label).map((other) => wholeWord(other.label));
    let first: string | null = null;
    for (const source of blurbSources(view)) {
      if (!source.texts.some((text) => own.test(text))) continue;
      if (source.sentence === "" || isEngineId(source.sentence)) continue;
      const sentence = spokenToOwner(source.sentence, ownerName);
      if (others.some((pattern) => source.texts.some((text) => pattern.test(text)))) return sentence;
      if (first === null) first = sentence;
    }
    if (first !== null) return first;
  }
  const membership = model.membership(entry);
  if (entry.kind === "person" && membership !== undefined) return `${entry.label} sits at ${membership.orgLabel}.`;
  return quoteBlurb(entry.citation.quote);
}

/** The detail of one entry, or null when the id finds none. */
export function networkDetail(view: ViewInput, id: string, owner: { name?: string; email?: string } | null): NetworkDetail | null {
  const model = modelOf(view);
  const entry = model.find(id);
  if (entry === undefined) return null;
  const ownerFields = asFields(owner);
  const ownerEmail = asText(ownerFields.email).trim().toLowerCase();
  const ownerName = asText(ownerFields.name).trim();
  const article = subjectArticleBySlug(view, entry.slug);
  const membership = model.membership(entry);
  let org: { id: string; label: string } | null = null;
  if (entry.kind === "org") org = { id: entry.id, label: entry.label };
  else if (entry.kind === "person" && membership !== undefined) org = { id: membership.orgId, label: membership.orgLabel };
  const detail: NetworkDetail = {
    id: entry.id,
    name: entry.label,
    kind: entry.kind,
    org,
    blurb: blurbOf(view, model, entry, article, ownerName),
    article,
  };
  if (entry.kind === "person") {
    const differs = (address: string): boolean => address !== "" && address.toLowerCase() !== ownerEmail;
    const fromArticle = article === null ? undefined : bulletEmails(article).find(differs);
    const identity = model.index.identity(entry.slug);
    const handles = asTexts(identity?.handles).map((handle) => handle.trim());
    detail.email = fromArticle ?? handles.find(differs) ?? null;
    detail.also =
      membership === undefined
        ? []
        : model
            .memberCorrespondents(membership.orgId)
            .filter((other) => other !== entry)
            .slice(0, 8)
            .map((other) => ({ id: other.id, label: other.label, initials: initialsOf(other.label) }));
  }
  return detail;
}

// ---------------------------------------------------------------------------
// Adding someone

export interface ContactChoice {
  slug: string;
  label: string;
  /** The matched address, else the identity's mail line. */
  detail: string;
  inNetwork: boolean;
}

const FULL_MONTHS = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

function spokenDate(text: unknown): string | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})/.exec(asText(text));
  if (match === null) return null;
  const month = FULL_MONTHS[Number(match[2]) - 1];
  return month === undefined ? null : `${month} ${Number(match[3])}`;
}

/** "3 threads · 12 mails · first March 3 · last April 9", or "No mail on record yet.". */
export function mailLine(identity: unknown): string {
  const correspondence = asFields(identity).correspondence;
  if (!isFields(correspondence)) return "No mail on record yet.";
  const parts: string[] = [];
  const threads = asNumber(correspondence.threads);
  if (threads > 0) parts.push(`${threads} ${threads === 1 ? "thread" : "threads"}`);
  const mails = asNumber(correspondence.from) + asNumber(correspondence.to) + asNumber(correspondence.cc);
  if (mails > 0) parts.push(`${mails} ${mails === 1 ? "mail" : "mails"}`);
  const first = spokenDate(correspondence.first_seen);
  const last = spokenDate(correspondence.last_seen);
  if (first !== null && first !== last) parts.push(`first ${first}`);
  if (last !== null) parts.push(`last ${last}`);
  return parts.length > 0 ? parts.join(" \u00b7 ") : "No mail on record yet.";
}

/** The contact choices for adding someone, each surviving identity once, the owner left out. */
export function searchContacts(view: ViewInput, text: string): ContactChoice[] {
  if (asText(text).trim() === "") return [];
  const model = modelOf(view);
  const seen = new Set<string>();
  const choices: ContactChoice[] = [];
  for (const hit of searchPeople(view, text)) {
    const hitIdentity = model.index.identity(hit.slug);
    const survivor = model.survivingIdentity(hit.slug) ?? hitIdentity;
    if (hitIdentity?.user === true || survivor?.user === true) continue;
    const slug = model.survivingSlug(hit.slug);
    if (seen.has(slug)) continue;
    seen.add(slug);
    choices.push({
      slug,
      label: hit.label,
      detail: hit.field === "handle" ? hit.text : mailLine(survivor),
      inNetwork: asFields(asFields(survivor).correspondence).correspondent === true,
    });
  }
  return choices;
}

/** The store operation through which a contact joins the Network (act "join-network"). */
export interface JoinNetworkPort {
  joinNetwork(slug: string, rationale?: string): Promise<ActResult>;
}

/** Puts a contact in the Network; the answer's slug is the one the act settled on. */
export async function joinContact(
  store: JoinNetworkPort,
  slug: string,
  rationale?: string,
): Promise<{ ok: boolean; error: string; slug: string }> {
  const trimmed = asText(slug).trim();
  if (trimmed === "") return { ok: false, error: "No contact was named.", slug: "" };
  const result = await store.joinNetwork(trimmed, rationale);
  const settled = outputText(result, "slug") || trimmed;
  if (asFields(result).ok === true) return { ok: true, error: "", slug: settled };
  return { ok: false, error: asText(asFields(result).error) || "The knowledge layer would not take this contact.", slug: settled };
}


export interface NetworkMembershipRecord {
  /** The surviving slug, after following merges. */
  slug: string;
  label: string;
  inNetwork: boolean;
  authored: boolean;
  owner: boolean;
  automated: boolean;
  list: boolean;
  /** The identity's mail line. */
  evidence: string;
}

/** A contact's Network membership, read at its surviving identity; null when no identity has the slug. */
export function networkMembershipOf(view: ViewInput, slug: string): NetworkMembershipRecord | null {
  const model = modelOf(view);
  const key = asText(slug);
  if (key === "") return null;
  const identity = model.survivingIdentity(key) ?? model.index.identity(key);
  if (identity === undefined) return null;
  const correspondence = asFields(identity.correspondence);
  const surviving = asText(identity.slug);
  return {
    slug: surviving,
    label: asText(identity.label) || surviving,
    inNetwork: correspondence.correspondent === true,
    authored: correspondence.authored === true,
    owner: identity.user === true,
    automated: identity.automated === true,
    list: identity.list === true,
    evidence: mailLine(identity),
  };
}

/** The organisations of the Network that no one in the closest set is a member of. */
export function organizationsOutsideClosest(view: ViewInput): NetworkEntry[] {
  const model = modelOf(view);
  const near = new Set<string>();
  for (const person of model.closest(CLOSEST_SET_SIZE)) {
    const membership = model.membership(person);
    if (membership !== undefined) near.add(membership.orgId);
  }
  return model.organizations().filter((org) => !near.has(org.id));
}

/** The correspondents neither in the closest set nor members of an organisation. */
export function ungroupedRest(view: ViewInput): NetworkEntry[] {
  const model = modelOf(view);
  const near = new Set(model.closest(CLOSEST_SET_SIZE).map((person) => person.id));
  return model.correspondents().filter((person) => !near.has(person.id) && model.membership(person) === undefined);
}

export interface Roster {
  shown: NetworkEntry[];
  hidden: number;
  /** The member count before the filter. */
  total: number;
}

/** An open organisation's member correspondents: map nodes first in node order, then by label; 12 shown. */
export function orgRoster(view: ViewInput, orgId: string, nodeIds: readonly string[], filter: string): Roster {
  const model = modelOf(view);
  const open = asText(orgId);
  const members =
    open === UNGROUPED_ID
      ? model.correspondents().filter((person) => model.membership(person) === undefined)
      : model.memberCorrespondents(model.find(open)?.id ?? open);
  const place = new Map<string, number>();
  asArray(nodeIds).forEach((id, index) => {
    const key = asText(id);
    if (!place.has(key)) place.set(key, index);
  });
  const ordered = [...members].sort((a, b) => {
    const pa = place.get(a.id);
    const pb = place.get(b.id);
    if (pa !== undefined && pb !== undefined) return pa - pb;
    if (pa !== undefined) return -1;
    if (pb !== undefined) return 1;
    return localeOrder(a.label, b.label);
  });
  const find = asText(filter).toLowerCase();
  const kept = find === "" ? ordered : ordered.filter((person) => person.label.toLowerCase().includes(find));
  return { shown: kept.slice(0, OPEN_ORG_NODES), hidden: Math.max(0, kept.length - OPEN_ORG_NODES), total: members.length };
}

/** The heading of the map card. */
export function mapHeading(view: ViewInput, openOrg: string | null, moreOrgs: boolean): string {
  if (moreOrgs) return "More organizations";
  if (openOrg === UNGROUPED_ID) return "Ungrouped";
  if (openOrg !== null && openOrg !== undefined && asText(openOrg) !== "") {
    return modelOf(view).organizations().find((org) => org.id === openOrg)?.label || "Organization";
  }
  return "People around you";
}
