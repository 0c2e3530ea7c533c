// Texts of the review answer cards: a project suggestion's counts, why line and dismiss
// question, and the review groups' counts. Pure: the tracked project's title comes in.

import { asFields, asText } from "./guards";
import { offerWords } from "./knowledge";

/** "1 claim", "3 claims". */
export function claimCountText(n: unknown): string {
  const count = typeof n === "number" && Number.isFinite(n) ? n : 0;
  return `${count} ${count === 1 ? "claim" : "claims"}`;
}

/** "1 question", "2 questions". */
export function questionCountText(n: number): string {
  const count = typeof n === "number" && Number.isFinite(n) ? n : 0;
  return `${count} ${count === 1 ? "question" : "questions"}`;
}

/** Why Zelto asks about a suggestion; `program` is the title of its `offered_for` project. */
export function suggestionWhy(suggestion: unknown, programTitle: string): string {
  const fields = asFields(suggestion);
  const program = asText(programTitle);
  const verdict = offerWords(fields);
  const offered = asText(fields.offered_for) !== "";
  const kind = asText(fields.kind);
  let line: string;
  if (offered && verdict !== null) line = `Zelto reads these words as a term of ${program}, and cannot decide alone`;
  else if (offered) line = `a mail used these words for ${program}, and did not show they name it`;
  else {
    const evidence = asText(fields.evidence);
    if (evidence === "read") line = kind !== "" ? `a ${kind}, from the mail` : "a mail named it";
    else if (evidence === "term-spread") line = kind !== "" ? `a ${kind}, one word through several threads` : "one word runs through several threads";
    else line = evidence;
  }
  const rationale = asText(fields.rationale);
  if (verdict === null && rationale !== "") line += ` \u00b7 ${rationale}`;
  return line;
}

/** The confirmation of a dismissal. */
export function dismissQuestion(rawLabel: string, rawProgram: string): string {
  const label = asText(rawLabel);
  const program = asText(rawProgram);
  return program !== ""
    ? `Dismiss ${label}? Zelto stops asking about it, and never adds it to ${program}.`
    : `Dismiss ${label}? Zelto stops asking about it, however a later mail spells it.`;
}
