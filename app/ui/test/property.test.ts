// Every exported rule, handed any JSON as the served view (and as the records derived
// from it), returns without throwing. The seed is fixed; a failure names it, the case
// and the arguments, and PROPERTY_SEED=<seed> replays the same run.

import { describe, expect, it } from "vitest";
import * as articleParts from "../src/lib/article-parts";
import * as articleProse from "../src/lib/article-prose";
import * as briefingDays from "../src/lib/briefing-days";
import * as briefingView from "../src/lib/briefing-view";
import * as commitmentsView from "../src/lib/commitments-view";
import * as reviewCards from "../src/lib/review-cards";
import * as capability from "../src/lib/capability";
import * as calendar from "../src/lib/calendar";
import * as claimWords from "../src/lib/claim-words";
import * as commitments from "../src/lib/commitments";
import * as guards from "../src/lib/guards";
import * as knowledge from "../src/lib/knowledge";
import * as knowledgeBase from "../src/lib/knowledge-base";
import * as network from "../src/lib/network";
import * as ownRecord from "../src/lib/own-record";
import * as reviewPasses from "../src/lib/review-passes";
import * as selectors from "../src/lib/selectors";
import * as userFacing from "../src/lib/user-facing";
import { jsonGen, seeded, type JsonGen } from "./support/random-json";

const MODULES: Record<string, Record<string, unknown>> = {
  "article-parts": articleParts,
  "article-prose": articleProse,
  "briefing-days": briefingDays,
  capability,
  calendar,
  "claim-words": claimWords,
  commitments,
  guards,
  knowledge,
  "knowledge-base": knowledgeBase,
  network,
  "own-record": ownRecord,
  "review-passes": reviewPasses,
  selectors,
  "user-facing": userFacing,
  "briefing-view": briefingView,
  "commitments-view": commitmentsView,
  "review-cards": reviewCards,
};

const SEED = Number(process.env.PROPERTY_SEED ?? 20260303);
const RUNS = Number(process.env.PROPERTY_RUNS ?? 150);

interface Context {
  g: JsonGen;
  view: unknown;
}

type Arg = (c: Context) => unknown;

/** Now and then a value of the right kind, derived from the view; otherwise any JSON. */
function derived(make: (view: unknown) => unknown[]): Arg {
  return ({ g, view }) => {
    if (g.random() < 0.3) return g.json(3);
    const items = make(view);
    return items.length > 0 ? g.pick(items) : g.json(2);
  };
}
function derivedList(make: (view: unknown) => unknown[]): Arg {
  return ({ g, view }) => (g.random() < 0.3 ? g.json(3) : make(view));
}

const V: Arg = ({ view }) => view;
const J: Arg = ({ g }) => g.json(3);
const T: Arg = ({ g }) => g.text();
const N: Arg = ({ g }) => (g.random() < 0.1 ? g.pick([Number.NaN, Infinity, -Infinity, -8.64e15, 8.64e15 + 1]) : g.number());
const NOW: Arg = ({ g }) => (g.random() < 0.8 ? Date.UTC(2026, 2, 3, 12) + Math.floor(g.random() * 4e9) - 2e9 : N({ g, view: null }));
const OWNERS: Arg = ({ g }) => new Set(Array.from({ length: g.int(3) }, () => g.text()));
const INDEX: Arg = ({ view }) => new userFacing.ViewIndex(view);
const TEXT_OF: Arg = ({ g }) => (g.random() < 0.5 ? (id: string) => (g.random() < 0.5 ? `text of ${id}` : g.json(1)) : new Map([[g.text(), g.text()]]));
const ROW = derived((view) => commitments.commitmentRows(view as never, new Set(["jane"]), Date.UTC(2026, 2, 3)));
const ROWS = derivedList((view) => commitments.commitmentRows(view as never, new Set(["jane"]), Date.UTC(2026, 2, 3)));
const CLAIM_ROW = derived((view) => knowledge.claimRows(view as never));
const CLAIM_ROWS = derivedList((view) => knowledge.claimRows(view as never));
const ENTRIES = derivedList((view) => knowledgeBase.knowledgeEntries(view as never));
const SEARCH_INDEX: Arg = ({ g, view }) => (g.random() < 0.3 ? g.json(3) : knowledgeBase.searchIndex(view as never));
const STACK = derivedList((view) => briefingDays.briefingStack(view as never, new Set(), Date.UTC(2026, 2, 3, 12), null));
const ENTRY = derived((view) => briefingDays.briefingStack(view as never, new Set(), Date.UTC(2026, 2, 3, 12), Date.UTC(2026, 2, 3, 8)));
const DAY: Arg = (c) => {
  const entry = ENTRY(c) as { day?: unknown };
  return entry !== null && typeof entry === "object" && "day" in entry ? entry.day : entry;
};
const ARTICLE = derived((view) => {
  const raw = guards.viewMember(view, "subjectArticles");
  return [...raw, ...raw.map(userFacing.readSubjectArticle)];
});
const ELEMENTS: Arg = (c) => {
  const article = ARTICLE(c);
  return c.g.random() < 0.7 ? guards.asFields(article).elements : article;
};
const CLAIM = derived((view) => guards.viewMember(view, "claims"));
const SLUG: Arg = (c) => (c.g.random() < 0.5 ? guards.asText(guards.asFields(c.g.pick([...guards.viewMember(c.view, "identities"), ...guards.viewMember(c.view, "records"), {}])).slug) : T(c));
const ONLY: Arg = ({ g }) => (g.random() < 0.5 ? null : g.random() < 0.5 ? { claims: new Set([g.text()]), commitments: new Set(), people: new Set([g.text()]) } : g.json(2));
const STORE: Arg = ({ g }) => ({ joinNetwork: async () => g.json(3) });

const SIGNATURES: Record<string, Arg[]> = {
  // guards
  isFields: [J], asFields: [J], asArray: [J], asText: [J], asNumber: [J, N], asFieldsList: [J], asTexts: [J], toText: [J],
  viewMember: [V, T], hasView: [V], localeOrder: [T, T],
  // calendar
  keyParts: [T], utcDay: [N, N, N], localTime: [N, N, N, N], localDayKey: [NOW], validDateOnly: [T], daysBetweenKeys: [T, T],
  shiftKey: [T, N], monthDay: [T],
  // user-facing and selectors
  isEngineId: [J], humanizeRef: [J], humanize: [J], userArticles: [V], kindsOf: [J], mergeKindOf: [J], identityKinds: [J],
  networkGroup: [J], kindRank: [J], recordFor: [V, SLUG], subjectFor: [V, SLUG], identityFor: [V, SLUG], projectFor: [V, SLUG],
  authoredFor: [V, SLUG], projectOrNull: [V, SLUG], artifactById: [V, T], articleTitle: [V, SLUG], artifactSources: [V, SLUG],
  mailCount: [V, SLUG], refLabel: [V, T], readProseElement: [J], readSubjectArticle: [J], subjectArticleBySlug: [V, SLUG],
  articleState: [V, SLUG], handlesOf: [V, SLUG], recordedBy: [CLAIM], ownerIdentity: [J, J], outputText: [J, T],
  trackedProjectArticles: [V], trackedProjects: [V], viewProjects: [V],
  // claim words and own record
  readsAsSentence: [J], attributeName: [CLAIM], claimLabel: [CLAIM], labelledValue: [J, CLAIM, J], claimSentenceIn: [INDEX, CLAIM],
  claimSentence: [V, CLAIM], isOwnRecordFact: [CLAIM, SLUG, OWNERS],
  // commitments
  ownerSet: [J], ownerSlugs: [V, T], isOverdue: [J, NOW], hasEngineDirection: [J], directionOf: [J, OWNERS], askerOf: [J, OWNERS],
  isLive: [ROW], commitmentRow: [J, OWNERS, NOW], compareRows: [ROW, ROW], commitmentRows: [V, OWNERS, NOW], liveRows: [ROWS],
  doneRows: [ROWS], declinedRows: [ROWS], isDueToday: [ROW, NOW], dueText: [ROW, NOW], madeText: [ROW], askedText: [ROW, NOW],
  ownerReason: [ROW], correspondenceLabel: [J], isAsk: [ROW], isProposedAsk: [ROW], isAskOfOwner: [ROW], waitsOnOwner: [ROW],
  askTypesOf: [V], typeIsOn: [ROW, J], isShownAsk: [ROW, J], isSwitchedOffAsk: [ROW, J], proposalSentence: [ROW],
  waitsForText: [ROW], stateTone: [ROW], stateLabel: [ROW],
  // knowledge
  involvedSubjects: [V, SLUG], subjectEvidence: [V, SLUG], declinedLinks: [V], claimRows: [V], claimsByMail: [CLAIM_ROWS],
  claimKindCounts: [CLAIM_ROWS], filterClaims: [CLAIM_ROWS, J], groundedFactCount: [J], hundredths: [J], ruleWords: [J, J],
  withProjectLink: [CLAIM_ROW, TEXT_OF], claimLink: [V, T], projectClaimLinks: [V, SLUG], claimLinks: [V], projectAliases: [V, SLUG],
  backfillRunRows: [V], openProjectSuggestions: [V], offerWords: [J], groupBullets: [ELEMENTS], sentencesOf: [J],
  proseBlocks: [ELEMENTS], bulletHref: [J], isWebHref: [J], uncoveredClaimRefs: [V, ARTICLE], citationNumbers: [ARTICLE, J],
  matchSpans: [J, J], bulletEmails: [ARTICLE], leadParagraph: [ARTICLE], uncoveredFacts: [V, ARTICLE], openIdentityPairs: [V],
  pairQuestion: [J, V], pairCountText: [J], reviewItems: [V], reviewCount: [V], trackedProjectCards: [V],
  // briefing days
  instantOf: [J], partsOf: [J], shiftDay: [J, N], daysBetween: [J, J], shortDay: [J, J], weekdayDay: [J, J], dayHeading: [J, NOW],
  quietText: [ENTRY, NOW], shownAboveText: [J], foldList: [J, N], isQuietDay: [DAY], pageOfDays: [STACK, N], keepUnchangedDays: [STACK, STACK], claimKeys: [J],
  holdsClaim: [J, J], collectClaims: [V], collectCommitments: [ROWS], collectPeople: [V, OWNERS], briefingItems: [V, OWNERS],
  briefingStack: [V, OWNERS, NOW, NOW, ONLY], compareAsks: [ROW, ROW], briefingAsks: [V, OWNERS, NOW], needsYou: [V, OWNERS, NOW],
  needsYouCount: [V, OWNERS],
  // knowledge base
  knowledgeEntries: [V], kindCounts: [ENTRIES], entriesOfKind: [ENTRIES, T], searchIndex: [V], searchArticles: [SEARCH_INDEX, T],
  searchPeople: [V, T], searchGroups: [SEARCH_INDEX, V, T],
  // network
  networkEntries: [V], memberships: [V], networkTies: [V], correspondents: [V], networkOrganizations: [V], closestPeople: [V, N],
  networkEmptyReason: [V], shortName: [J], initialsOf: [J], orgColors: [J], pointAt: [N, N], ringCapacity: [N, N],
  ringPlacement: [N, ({ g }) => g.int(40)], networkLayout: [V, ({ g, view }) => (g.random() < 0.5 ? { orgId: g.pick(["ungrouped", ...network.networkEntries(view as never).map((e) => e.id), g.text()]) } : g.json(2))],
  wedgePath: [N, N, N, N], rimArcPath: [N, N, N], networkDetail: [V, ({ g, view }) => g.pick([...network.networkEntries(view as never).map((e) => e.id), g.text()]), J],
  mailLine: [J], searchContacts: [V, T], joinContact: [STORE, T, J], networkMembershipOf: [V, SLUG], organizationsOutsideClosest: [V], ungroupedRest: [V],
  orgRoster: [V, ({ g, view }) => g.pick(["ungrouped", ...network.networkEntries(view as never).map((e) => e.id), g.text()]), J, J], mapHeading: [V, J, J],
  // capability
  isRefKey: [T], isInternalKey: [T], isProvenanceKey: [T], itemTitle: [J], titleKeyOf: [J], slugHint: [J], refKeyOf: [J], itemId: [J],
  summaryKeyOf: [J], itemSummary: [J], itemFacts: [J], provenanceEntries: [J], subItemFields: [J], mainFields: [J], detailFields: [J],
  uncoveredOf: [J], fieldLabel: [J], withLabel: [J, V], routeItems: [V, ({ g }) => g.pick(["identities", "records", "meetings", "edges", g.text()])],
  valueShape: [J], scalarText: [J], singular: [J], routeOps: [J, T], createLabel: [T], emptyListText: [T], isLongInput: [J], isRefInput: [J],
  contextRefValue: [J], formValues: [J, J, J], proseMarkNumbers: [J], connectionsOf: [J, T, J],
  // article parts
  alsoInPlaces: [({ g, view }) => (g.random() < 0.3 ? g.json(3) : knowledge.proseBlocks(guards.asFields(ARTICLE({ g, view })).elements as never)), ({ g }) => String(g.int(6)), T],
  sentencePieces: [J, J], embeddedBlocks: [ARTICLE], realmOf: [V, T], realmOfArticle: [V, T], provenanceLine: [J], wordingGroups: [J, J],
  agentPassLine: [J], refinePassLine: [J],
  wordingTitle: [J], strikeQuestion: [J, J], membershipSentence: [J], authoringOps: [J], authoringAct: [J, J, J], articleTags: [J],
  // the briefing screen, the commitments screen and the review cards
  briefingInventory: [V, OWNERS], inventorySet: [J], freshItems: [J, J, J, J], isFreshClaim: [J, J], briefingNote: [J, J],
  clockTimeOf: [J], syncEndedLine: [J], syncFinishedAt: [J], isEmptyWorkspace: [V, OWNERS], followUpBusy: [J],
  stateFilterOf: [J], directionFilterOf: [J], directionQuery: [J], rowsOfState: [ROWS, J], rowsOfDirection: [ROWS, J],
  shownRows: [ROWS, J, J], stateCounts: [ROWS, J], directionCounts: [ROWS, J], stateKeyOfRow: [J], dueDateAccepted: [J],
  pickerCandidates: [J, J, J, J], proposalVerbs: [ROW], sideName: [ROW, J], committerChangeLabel: [ROW], counterpartyAssignLabel: [ROW],
  counterpartyChangeLabel: [ROW], pencilLabel: [ROW, J], dueButtonLabel: [ROW], pickerLabel: [ROW, J], pickerEmptyText: [J],
  noMatchText: [J], reassignFields: [ROW, J, J], rowClaims: [V, ROW], looseCitations: [V, ROW], citationSourceLabel: [V, J],
  claimCountText: [J], questionCountText: [J], suggestionWhy: [J, J], dismissQuestion: [J, J],
};

function shown(args: unknown[]): string {
  const text = JSON.stringify(args, (_key, value: unknown) => (value instanceof Set ? { Set: [...value] } : typeof value === "function" ? "<function>" : value));
  return text === undefined ? String(args) : text.length > 2000 ? `${text.slice(0, 2000)}…` : text;
}

describe("every exported rule returns on any JSON", () => {
  for (const [moduleName, module] of Object.entries(MODULES)) {
    it(moduleName, async () => {
      const functions = Object.entries(module).filter(([, value]) => typeof value === "function");
      const missing = functions.map(([name]) => name).filter((name) => name !== "ViewIndex" && SIGNATURES[name] === undefined);
      expect(missing, "exports without a signature in this test").toEqual([]);
      for (let run = 0; run < RUNS; run += 1) {
        const g = jsonGen(seeded(SEED + run));
        const context: Context = { g, view: g.view() };
        for (const [name, value] of functions) {
          let args: unknown[] = [];
          try {
            if (name === "ViewIndex") {
              const index = new userFacing.ViewIndex(context.view);
              const key = g.text();
              args = [key];
              for (const method of ["member", "project", "subject", "record", "identity", "authored", "claim", "artifact", "mailSources", "title"] as const) {
                (index[method] as (k: string) => unknown)(key);
              }
              index.identitySlugs();
              continue;
            }
            args = (SIGNATURES[name] as Arg[]).map((make) => make(context));
            const answer = (value as (...a: unknown[]) => unknown)(...args);
            if (answer instanceof Promise) await answer;
          } catch (error) {
            throw new Error(
              `${moduleName}.${name} threw with PROPERTY_SEED=${SEED} (run ${run}, case seed ${SEED + run}): ${error instanceof Error ? error.stack : String(error)}\nview: ${shown([context.view])}\nargs: ${shown(args)}`,
            );
          }
        }
      }
    }, 60_000);
  }
});
