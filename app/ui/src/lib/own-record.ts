// Facts that restate a contact's own mail signature: true, but not news.

import { asFields, asText } from "./guards";
import { attributeName } from "./claim-words";

export const SIGNATURE_ATTRIBUTES: ReadonlySet<string> = new Set(["title", "role", "phone", "email", "address", "location"]);
export const AFFILIATION_KINDS: ReadonlySet<string> = new Set(["member-of", "represents"]);

function holds(slugs: unknown, slug: string): boolean {
  if (slugs instanceof Set) return slugs.has(slug);
  return Array.isArray(slugs) && slugs.includes(slug);
}

/**
 * True for an affiliation or signature attribute about a subject that is an identity
 * (`identitySlugs`, a set or list of identity slugs).
 */
export function isOwnRecordFact(claim: unknown, subjectSlug: unknown, identitySlugs: unknown): boolean {
  const subject = asText(subjectSlug);
  if (subject === "" || !holds(identitySlugs, subject)) return false;
  const kind = asText(asFields(claim).predicate_kind);
  if (AFFILIATION_KINDS.has(kind)) return true;
  return kind === "attribute" && SIGNATURE_ATTRIBUTES.has(attributeName(claim));
}
