// The page-wide request to open the search palette with a term typed in. Every request
// takes the next sequence number, so asking twice for the same term opens it again.

import { shallowRef } from "vue";

export interface SearchRequest {
  term: string;
  seq: number;
}

let seq = 0;

export const searchRequest = shallowRef<SearchRequest | null>(null);

/** Asks the frame on screen to open its palette with `term` in the field. */
export function openSearch(term: string): void {
  seq += 1;
  searchRequest.value = { term, seq };
}

export function clearSearchRequest(): void {
  searchRequest.value = null;
}
