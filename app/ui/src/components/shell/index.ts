// The main frame's parts, as the screens import them.
export { default as ShellNav } from "./ShellNav.vue";
export { default as EmptyState } from "./EmptyState.vue";
export { default as SearchPalette } from "./SearchPalette.vue";
export { default as UpdateReadyBanner } from "./UpdateReadyBanner.vue";
export { clearSearchRequest, openSearch, searchRequest, type SearchRequest } from "./search-request";
export { BRIEFING_NOTHING_READ, SCREEN_TEXTS, type ScreenTexts } from "../../lib/shell-frame";
