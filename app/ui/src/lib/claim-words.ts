// Claims worded as sentences a person reads: a quoted sender's sentence stands alone,
// everything else is said about its subject with the predicate's words.

import type { ViewInput } from "../kl/types";
import { asFields, asText, toText } from "./guards";
import { humanize, ViewIndex } from "./user-facing";

export const PREDICATE_WORDS: ReadonlyMap<string, string> = new Map([
  ["member-of", "is a member of"],
  ["represents", "represents"],
  ["works-on", "works on"],
  ["commits-to", "committed to"],
  ["due", "delivers"],
]);

const SENTENCE_END = /[.!?]["'\u201d\u2019)\]]*$/;

/** True when the text ends like a sentence, closing quotes and brackets allowed after the mark. */
export function readsAsSentence(text: unknown): boolean {
  return SENTENCE_END.test(asText(text).trim());
}

/** The attribute's name: `attribute_name`, else `attributes.name`, else "". */
export function attributeName(claim: unknown): string {
  const fields = asFields(claim);
  const own = asText(fields.attribute_name);
  return own !== "" ? own : asText(asFields(fields.attributes).name);
}

export function claimLabel(claim: unknown): string {
  const name = attributeName(claim);
  if (name !== "") return humanize(name);
  const kind = asText(asFields(claim).predicate_kind);
  return kind !== "" ? humanize(kind) : "Claim";
}

/** "<claimLabel>: <value>", after "<subject> · " when there is a subject. */
export function labelledValue(subject: unknown, claim: unknown, value: unknown): string {
  const about = asText(subject);
  const labelled = `${claimLabel(claim)}: ${toText(value ?? "")}`;
  return about !== "" ? `${about} \u00b7 ${labelled}` : labelled;
}

/** `claimSentence` over an index the caller already holds, for rules that word many claims. */
export function claimSentenceIn(index: ViewIndex, raw: unknown): string {
  const claim = asFields(raw);
  const value = asText(claim.value).trim();
  const standsAlone = asText(claim.attribution) !== "" && value !== "";
  if (standsAlone && readsAsSentence(value)) return value;
  const subjectSlug = asText(claim.subject_slug);
  const subject = (subjectSlug !== "" ? index.title(subjectSlug) : "") || asText(claim.subject_label);
  if (standsAlone) return labelledValue(subject, claim, value);
  const kind = asText(claim.predicate_kind);
  if (kind === "attribute") {
    const name = asText(asFields(claim.attributes).name) || "detail";
    return `${subject} \u00b7 ${name}: ${asText(claim.value)}`;
  }
  const words = PREDICATE_WORDS.get(kind) ?? kind;
  const objectSlug = asText(claim.object_slug);
  const object = objectSlug !== "" ? index.title(objectSlug) : asText(claim.value);
  return `${subject} ${words} ${object}`.trim();
}

/** The claim as one readable sentence. */
export function claimSentence(view: ViewInput, claim: unknown): string {
  return claimSentenceIn(new ViewIndex(view), claim);
}
