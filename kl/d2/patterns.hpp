#pragma once
// The fixed patterns of the knowledge layer's text rules, each compiled once per
// process on first use and shared by every thread (see kl/core/regex.hpp for the
// dialect). Where a pattern means white space it spells out the ECMAScript white-space
// set as a class instead of `\s`, so that it treats white space exactly as the
// ECMAScript implementation of the same rule does.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/regex.hpp"

namespace ovik_kl::d2 {

/// The body of a character class holding the ECMAScript white-space and
/// line-terminator set (U+0085 is not in it, U+FEFF is).
inline constexpr std::string_view js_whitespace_class =
    "\\t\\n\\x0B\\x0C\\r \\u{00A0}\\u{1680}\\u{2000}-\\u{200A}\\u{2028}\\u{2029}\\u{202F}\\u{205F}\\u{3000}\\u{FEFF}";

/// "[" + js_whitespace_class + "]", built once per process.
const std::string& js_whitespace_bracket();

// Model-provider settings (the base-URL normaliser).
extern const core::LazyRegex BASE_URL_V1_SUFFIX_RE;  // first match removed: a trailing "/v1" or "/v1/"
extern const core::LazyRegex BASE_URL_SCHEME_RE;     // a base URL that already names its scheme
// "(?i)^" + class + "*the(?![\p{L}\p{N}\p{M}])": a name that begins with the word "the".
extern const core::LazyRegex LEADING_THE_RE;

// Mail dates.
extern const core::LazyRegex HEADER_BLOCK_END_RE;  // first match ends the header block
// RFC 2822 date value; groups: day, month, year, hours, minutes, seconds, zone sign,
// zone hours, zone minutes.
extern const core::LazyRegex RFC2822_DATE_RE;
extern const core::LazyRegex DATE_HEADER_LINE_RE;  // group 1: the first Date: line's value
extern const core::LazyRegex HEADER_FOLD_RE;       // every match becomes one space

// Slugs and keys: the lower-case article slug, and the mixed-case key part of
// abstention keys, source keys and override targets.
extern const core::LazyRegex LOWER_NON_ALNUM_RE;      // "[^a-z0-9]+" -> "-"
extern const core::LazyRegex NON_ALNUM_RE;            // "[^A-Za-z0-9]+" -> "-"
extern const core::LazyRegex EDGE_DASH_RE;            // "^-|-$" removed
extern const core::LazyRegex CANONICAL_ARTICLE_SLUG_RE;
extern const core::LazyRegex LAST_EXTENSION_RE;       // first match removed: the last extension

// Contacts: a display name relayed by a work tool, not a person.
extern const core::LazyRegex RELAYED_SENDER_RE;

// Envelope: the accepted form of an envelope send time.
extern const core::LazyRegex ENVELOPE_SENT_AT_RE;

// Due-date phrases.
extern const core::LazyRegex END_OF_WEEK_RE;
extern const core::LazyRegex END_OF_MONTH_RE;
extern const core::LazyRegex DUE_LEADING_THE_RE;       // first match removed
extern const core::LazyRegex DUE_LEADING_BY_RE;        // first match removed ("by", "on", "before", "until", "due")
extern const core::LazyRegex DUE_WEEKDAY_RE;           // groups: "this"/"next", the word
extern const core::LazyRegex DUE_ISO_DATE_RE;          // groups: year, month, day
extern const core::LazyRegex DUE_DAY_MONTH_RE;         // groups: day, month word, year
extern const core::LazyRegex DUE_MONTH_DAY_RE;         // groups: month word, day, year

// Authored overrides: a run of ECMAScript white space, replaced by one space.
extern const core::LazyRegex JS_WHITESPACE_RUN_RE;

// ECMAScript ToNumber: the numeric-literal form of a trimmed string.
extern const core::LazyRegex JS_NUMERIC_LITERAL_RE;

// Grounding: the text before a quote ends in a copula word or a colon.
extern const core::LazyRegex QUOTE_LEAD_IN_RE;

/// Every pattern of the table, for tests and warm-up.
std::vector<const core::LazyRegex*> all_patterns();

/// The maximal runs of ASCII "0"-"9" and "a"-"z" of the text, in order; every other
/// character (upper-case and non-ASCII letters too) separates runs.
std::vector<std::string> alnum_runs(std::string_view text);

}  // namespace ovik_kl::d2
