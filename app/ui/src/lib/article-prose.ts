// Rules of an article's prose on screen: where else a claim is cited, which pieces of a
// lit sentence are marked, and what an embedded profile leaves out.

import { asArray, asFields, asText } from "./guards";
import { leadParagraph, matchSpans, proseBlocks, type ProseBlock } from "./knowledge";
import { readSubjectArticle } from "./user-facing";

/** The refs of a non-heading block's sentences, across a list's items. */
function blockRefs(block: ProseBlock): unknown[] {
  const sentences = (of: unknown) => asArray(asFields(of).sentences).flatMap((sentence) => [...asArray(asFields(sentence).refs)]);
  return block.kind === "list" ? asArray(block.items).flatMap(sentences) : sentences(block);
}

/**
 * The other places a claim opened in one slot is cited: "under <heading>" after the
 * last heading passed, "in the summary" before any; each place once, in order.
 */
export function alsoInPlaces(blocks: readonly ProseBlock[], slot: string, claimId: string): string[] {
  const out: string[] = [];
  let heading: string | null = null;
  asArray(blocks).forEach((raw, index) => {
    const block = asFields(raw) as unknown as ProseBlock;
    if (block.kind === "heading") {
      heading = asText(block.text);
      return;
    }
    if (String(index) === slot) return;
    if (!blockRefs(block).includes(claimId)) return;
    const place = heading === null ? "in the summary" : `under ${heading}`;
    if (!out.includes(place)) out.push(place);
  });
  return out;
}

export interface TextPiece {
  text: string;
  marked: boolean;
}

/** A sentence cut into plain and marked pieces at its terms' places. */
export function sentencePieces(raw: string, terms: unknown): TextPiece[] {
  const text = asText(raw);
  const pieces: TextPiece[] = [];
  let at = 0;
  for (const span of matchSpans(text, terms)) {
    if (span.start > at) pieces.push({ text: text.slice(at, span.start), marked: false });
    pieces.push({ text: text.slice(span.start, span.end), marked: true });
    at = span.end;
  }
  if (at < text.length || pieces.length === 0) pieces.push({ text: text.slice(at), marked: false });
  return pieces;
}

/** The blocks an embedded profile shows: without a heading that repeats the label, nor the lead paragraph. */
export function embeddedBlocks(article: unknown): ProseBlock[] {
  const read = readSubjectArticle(article);
  const blocks = proseBlocks(read.elements);
  const label = asText(read.label).trim();
  const first = blocks[0];
  const start = first !== undefined && first.kind === "heading" && first.text.trim() === label ? 1 : 0;
  const lead = leadParagraph(read);
  let leadDropped = false;
  return blocks.slice(start).filter((block) => {
    if (leadDropped || lead === null || block.kind !== "paragraph" || block.text !== lead) return true;
    leadDropped = true;
    return false;
  });
}
