// Selectors over the shell store's state that views and the briefing script share:
// the projects of the served view, the owner's identity, and the outputs of an act.

import type { ViewInput } from "../kl/types";
import { asArray, asFields, asText, viewMember, type Fields } from "./guards";

/** The outcome of every act the page sends. */
export interface ActResult {
  ok: boolean;
  /** Empty on success. */
  error: string;
  /** The knowledge-layer error kind; only on failure. */
  failure?: string;
  /** The act's outputs on success, an empty map on failure. */
  outputs: Record<string, unknown>;
}

export interface OwnerIdentity {
  name: string;
  role: string;
  org: string;
  email: string;
}

/** An output of an act when it is text, else "". */
export function outputText(result: unknown, name: string): string {
  const outputs = asFields(asFields(result).outputs);
  return Object.prototype.hasOwnProperty.call(outputs, name) ? asText(outputs[name]) : "";
}

/**
 * The owner as the page names them: the stored identity, with the session's claims
 * filling an organisation or address the identity lacks.
 */
export function ownerIdentity(identity: unknown, claims: unknown): OwnerIdentity {
  const own = asFields(identity);
  const session = asFields(claims);
  return {
    name: asText(own.name),
    role: asText(own.role),
    org: asText(own.org) || asText(session.org),
    email: asText(own.email) || asText(session.email),
  };
}

export function viewProjects(view: ViewInput): Fields[] {
  return viewMember(view, "projects");
}

export function trackedProjects(view: ViewInput): Fields[] {
  return viewProjects(view).filter((project) => project.status === "tracked");
}

/** The subject articles of tracked projects, in served order. */
export function trackedProjectArticles(view: ViewInput): Fields[] {
  const tracked = new Set<unknown>(trackedProjects(view).map((project) => project.slug));
  return viewMember(view, "subjectArticles").filter(
    (article) => asArray(article.kinds).includes("project") && typeof article.slug === "string" && tracked.has(article.slug),
  );
}
