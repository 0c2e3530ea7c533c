// The claim panel's record (what a fact is, where it was read, which program holds it
// and why) and the split of a cited mail into headers and body with the cited words'
// range. Pure: the served view and the mail text come in as arguments.

import { asArray, asFields, asText } from "./guards";
import { claimLink, type LinkedClaimRow } from "./knowledge";
import { artifactById } from "./user-facing";
import type { ViewInput } from "../kl/types";

export type SourceKind = "note" | "meeting" | "other";

export interface OnProgram {
  slug: string;
  label: string;
  rule: string;
  ruleWords: string;
  linkQuote: string;
  linkRationale: string;
  viaClaim: string;
  linkMailRef: string;
  linkMailTitle: string;
}

export interface ClaimPanelRecord {
  claim: LinkedClaimRow;
  onProgram: OnProgram | null;
  sourceKind: SourceKind;
  fromLine: boolean;
  onCommitments: boolean;
}

export interface ClaimTerm {
  text: string;
  normalized: string;
  weight: string;
}

/** The title that stands for a link mail without a label of its own. */
export const ANOTHER_MAIL = "another mail in this thread";

const FROM_LINE = /<[^<>@\s]+@[^<>\s]+>/;

export function sourceKindOf(mailRef: unknown): SourceKind {
  const ref = asText(mailRef);
  if (ref.startsWith("d2:note:")) return "note";
  if (ref.startsWith("d2:meeting:")) return "meeting";
  return "other";
}

/** The quote holds an address in angle brackets, as a From line does. */
export function isFromLine(quote: unknown): boolean {
  return FROM_LINE.test(asText(quote));
}

/** The panel's record for one claim id; null when the view has no such claim. */
export function claimPanelRecord(view: ViewInput, claimId: string): ClaimPanelRecord | null {
  const claim = claimLink(view, claimId);
  if (claim === null) return null;
  let onProgram: OnProgram | null = null;
  if (claim.project !== null) {
    const link = asFields(claim.project);
    const linkMailRef = asText(asFields(link.evidence).cited_ref);
    const linkMailTitle = linkMailRef === "" ? "" : asText(artifactById(view, linkMailRef)?.label).trim();
    onProgram = {
      slug: asText(link.slug),
      label: asText(link.label),
      rule: claim.rule,
      ruleWords: claim.ruleWords,
      linkQuote: claim.linkQuote,
      linkRationale: claim.linkRationale,
      viaClaim: claim.viaClaim,
      linkMailRef,
      linkMailTitle,
    };
  }
  return {
    claim,
    onProgram,
    sourceKind: sourceKindOf(claim.mailRef),
    fromLine: isFromLine(claim.quote),
    onCommitments: claim.kind === "due" || claim.kind === "commits-to",
  };
}

/** The title of the other mail a program link was read from; "" when it is the claim's own mail or none. */
export function linkMailTitle(record: ClaimPanelRecord | null): string {
  const link = record?.onProgram;
  if (link === null || link === undefined || link.linkMailRef === "" || link.linkMailRef === record!.claim.mailRef) return "";
  return link.linkMailTitle !== "" ? link.linkMailTitle : ANOTHER_MAIL;
}

/** The claim's terms, each with its text, normalized form and weight. */
export function claimTerms(terms: unknown): ClaimTerm[] {
  return asArray(terms)
    .map((entry) => {
      const term = asFields(entry);
      return { text: asText(term.text), normalized: asText(term.normalized), weight: asText(term.weight) };
    })
    .filter((term) => term.text !== "" || term.normalized !== "");
}

export interface MailHeader {
  name: string;
  value: string;
}

export interface TextRange {
  start: number;
  end: number;
}

export interface SplitMail {
  headers: MailHeader[];
  body: string;
  range: TextRange | null;
}

const HEADER_LINE = /^([A-Za-z-]+):[ \t]?(.*)$/;

function escapeForPattern(text: string): string {
  return text.replace(/[\\^$.*+?()[\]{}|/-]/g, "\\$&");
}

/** Where the quote sits in a text: the exact trimmed quote, else its words joined by any white space, ignoring case. */
export function quoteRange(text: unknown, quote: unknown): TextRange | null {
  const body = asText(text);
  const wanted = asText(quote).trim();
  if (wanted === "") return null;
  const exact = body.indexOf(wanted);
  if (exact >= 0) return { start: exact, end: exact + wanted.length };
  const words = wanted.split(/\s+/).filter((word) => word !== "");
  const match = new RegExp(words.map(escapeForPattern).join("\\s+"), "i").exec(body);
  return match === null ? null : { start: match.index, end: match.index + match[0].length };
}

/** The mail's top headers (only when an empty line ends them) and its body, with the quote's range in the body. */
export function splitMail(raw: unknown, quote: unknown): SplitMail {
  const text = asText(raw);
  const lines = text.split("\n");
  let at = 0;
  while (at < lines.length && lines[at]!.replace(/\r$/, "").trim() === "") at += 1;
  const headers: MailHeader[] = [];
  while (at < lines.length) {
    const match = HEADER_LINE.exec(lines[at]!.replace(/\r$/, ""));
    if (match === null) break;
    headers.push({ name: match[1]!, value: match[2]! });
    at += 1;
  }
  const stoppedOnEmpty = at < lines.length && lines[at]!.replace(/\r$/, "") === "";
  if (headers.length > 0 && stoppedOnEmpty) {
    const body = lines.slice(at + 1).join("\n");
    return { headers, body, range: quoteRange(body, quote) };
  }
  return { headers: [], body: text, range: quoteRange(text, quote) };
}

/** The header whose value holds the trimmed quote, or -1. */
export function quotedHeader(headers: readonly MailHeader[], quote: unknown): number {
  const wanted = asText(quote).trim();
  if (wanted === "") return -1;
  return headers.findIndex((header) => header.value.includes(wanted));
}

/** The note under a mail whose cited words were not found in it. */
export function missingQuoteNote(quoteMailTitle: unknown): string {
  const title = asText(quoteMailTitle);
  if (title === ANOTHER_MAIL) return "The cited words sit in another mail in this thread.";
  if (title !== "") return `The cited words sit in \u201c${title}\u201d, another message in this thread.`;
  return "The cited words were read from a different copy of this mail.";
}
