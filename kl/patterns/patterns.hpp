#pragma once
// The fixed patterns of the knowledge layer's text rules: the one home of every pattern
// text. Each is compiled once per process on first use and shared by every thread (see
// kl/js/regex.hpp for the dialect). Two styles of text live side by side and are kept
// exactly as written: `\s` means Unicode White_Space, while the patterns that spell out
// the ECMAScript white-space set as a class (js_whitespace_class, without U+0085) treat
// white space exactly as the ECMAScript implementation of the same rule does.
//
// Where two names stand for byte-identical texts, one compiled cell serves both: the
// second name is a reference to the first.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kl/js/regex.hpp"

namespace ovik_kl::d2 {

/// The body of a character class holding the ECMAScript white-space and
/// line-terminator set (U+0085 is not in it, U+FEFF is).
inline constexpr std::string_view js_whitespace_class =
    "\\t\\n\\x0B\\x0C\\r \\u{00A0}\\u{1680}\\u{2000}-\\u{200A}\\u{2028}\\u{2029}\\u{202F}\\u{205F}\\u{3000}\\u{FEFF}";

/// One capitalised name word: an ASCII capital, then letters, apostrophes or hyphens.
inline constexpr std::string_view name_word_pattern = "[A-Z][\\p{L}'-]+";

/// "[" + js_whitespace_class + "]", built once per process.
const std::string& js_whitespace_bracket();

// ---- Model worker and model calls -------------------------------------------------

extern const js::LazyRegex THINK_OPEN_RE;   // "(?i)<think>": an unclosed reasoning tail
extern const js::LazyRegex THINK_BLOCK_RE;  // "(?is)<think>.*?</think>": shortest block
// A fenced block: three backquotes, optional "json", ECMAScript white space, a line
// feed, the shortest body (group 1), a line feed and three backquotes.
extern const js::LazyRegex FENCED_JSON_RE;
// A TypeError text that names a network failure (matched anywhere, any case).
extern const js::LazyRegex NETWORK_FAILURE_RE;
// An HTTP failure text whose status may pass with time (408, 429, 5xx).
extern const js::LazyRegex TRANSIENT_HTTP_RE;

// Model-provider settings (the base-URL normaliser).
extern const js::LazyRegex BASE_URL_V1_SUFFIX_RE;  // first match removed: a trailing "/v1" or "/v1/"
extern const js::LazyRegex BASE_URL_SCHEME_RE;     // a base URL that already names its scheme
// "(?i)^" + class + "*the(?![\p{L}\p{N}\p{M}])": a name that begins with the word "the".
extern const js::LazyRegex LEADING_THE_RE;

// ---- Conversations ------------------------------------------------------------------

// A reply, forward or calendar prefix with its colon at the start of a subject.
extern const js::LazyRegex REPLY_PREFIX_RE;
extern const js::LazyRegex SUBJECT_AT_TAIL_RE;  // a spaced "@" and everything after it
extern const js::LazyRegex CONV_SPACE_RE;       // "\s+"

// ---- Mail dates and header blocks -------------------------------------------------

extern const js::LazyRegex HEADER_BLOCK_END_RE;  // "\r?\n[ \t]*\r?\n": first match ends the header block
// RFC 2822 date value; groups: day, month, year, hours, minutes, seconds, zone sign,
// zone hours, zone minutes.
extern const js::LazyRegex RFC2822_DATE_RE;
extern const js::LazyRegex DATE_HEADER_LINE_RE;  // group 1: the first Date: line's value
extern const js::LazyRegex HEADER_FOLD_RE;       // "\r?\n[ \t]+": every match becomes one space

// ---- Slugs and keys -----------------------------------------------------------------

// The lower-case article slug, and the mixed-case key part of abstention keys, source
// keys and override targets.
extern const js::LazyRegex LOWER_NON_ALNUM_RE;  // "[^a-z0-9]+" -> "-"
extern const js::LazyRegex NON_ALNUM_RE;        // "[^A-Za-z0-9]+" -> "-"
extern const js::LazyRegex EDGE_DASH_RE;        // "^-|-$" removed
extern const js::LazyRegex CANONICAL_ARTICLE_SLUG_RE;
extern const js::LazyRegex LAST_EXTENSION_RE;  // first match removed: the last extension

// Ground-group ids.
inline constexpr const js::LazyRegex& GROUP_NON_ALNUM_RE = NON_ALNUM_RE;
inline constexpr const js::LazyRegex& GROUP_EDGE_DASH_RE = EDGE_DASH_RE;
// Marker slugs.
inline constexpr const js::LazyRegex& SLUG_NON_ALNUM_RE = LOWER_NON_ALNUM_RE;
inline constexpr const js::LazyRegex& SLUG_EDGE_DASH_RE = EDGE_DASH_RE;
// Address keys (`slug_keep_case`).
inline constexpr const js::LazyRegex& KEY_NON_ALNUM_RE = NON_ALNUM_RE;
inline constexpr const js::LazyRegex& KEY_EDGE_DASH_RE = EDGE_DASH_RE;

// ---- Terms --------------------------------------------------------------------------

extern const js::LazyRegex TERM_DOTS_RE;    // "\.+(\s|$)": full stops before white space or the end
extern const js::LazyRegex TERM_STRIP_RE;   // "[^a-z0-9%.\- ]+"
inline constexpr const js::LazyRegex& TERM_SPACE_RE = CONV_SPACE_RE;  // "\s+"
extern const js::LazyRegex PLURAL_WORD_RE;  // "^[a-z]+s$"

/// True for the 19 English stop words "a", "an", "of", "to", "in", "on", "at", "by",
/// "the", "for", "and", "its", "our", "with", "from", "this", "that", "your", "their";
/// exact and case-sensitive ("The" is no stop word: callers lower-case first).
bool is_stop_word(std::string_view word);

/// The term tokeniser's word test: false for the empty token and for a stop word.
bool is_term_word(std::string_view word);

// ---- Read coverage ------------------------------------------------------------------

/// The six commitment-language cues, in the order they are tried.
extern const std::array<js::LazyRegex, 6> COMMITMENT_CUES;
// White space after ".", "!" or "?" (ECMAScript set, by look-behind), or a run of line feeds.
extern const js::LazyRegex SENTENCE_BREAK_RE;
extern const js::LazyRegex COVERAGE_STRIP_RE;  // "[^a-z0-9 ]": every match removed

// ---- Identity folds -----------------------------------------------------------------

extern const js::LazyRegex COMBINING_MARK_RE;  // "\p{M}"
extern const js::LazyRegex NAME_SPLIT_RE;      // "[^\p{L}\p{N}'-]+": name token separators
extern const js::LazyRegex APOS_DASH_RE;       // "['-]"

// ---- Triage -------------------------------------------------------------------------

// Group 1: a "From:" line in any letter case, up to the next ECMAScript line terminator.
extern const js::LazyRegex QUOTED_FROM_LINE_RE;
// The same "From:" / "Subject:" lines, each running to the next line feed only.
extern const js::LazyRegex TRIAGE_FROM_LINE_RE;
extern const js::LazyRegex TRIAGE_SUBJECT_LINE_RE;

// ---- Addresses ----------------------------------------------------------------------

extern const js::LazyRegex ANGLE_ADDR_RE;         // group 1: the text inside "<...>"
extern const js::LazyRegex DOMAIN_RE;             // "^[a-z0-9.-]+\.[a-z0-9-]+$"
extern const js::LazyRegex ADDRESS_STOP_CHAR_RE;  // one character that cannot stand in a bare address
inline constexpr const js::LazyRegex& ADDRESS_FOLD_RE = HEADER_FOLD_RE;
inline constexpr const js::LazyRegex& ADDRESS_BLANK_LINE_RE = HEADER_BLOCK_END_RE;
// Group 1 the display name, group 2 the address in angle brackets at the end.
extern const js::LazyRegex NAME_ANGLE_ADDR_RE;
extern const js::LazyRegex QUOTED_PAIR_RE;       // "\\(.)": group 1 the escaped character
extern const js::LazyRegex LAST_FIRST_NAME_RE;   // groups: family name, given name
extern const js::LazyRegex SINGLE_NAME_WORD_RE;  // the whole text is one name word
// ", " + a name word + ECMAScript white space + "<": the cut-off second half of a
// "Family, Given <address>" entry.
extern const js::LazyRegex COMMA_NAME_ANGLE_RE;

/// One address header and the pattern that finds its first line: "(?im)^" + name +
/// ":[ \t]*(.*)$", group 1 the value up to the end of the line.
struct HeaderLinePattern {
  std::string_view name;  // "from", "to" or "cc"
  const js::Regex* pattern = nullptr;
};

/// The From, To and Cc header-line patterns, in that order, compiled together on the
/// first use of any of them.
class HeaderLinePatterns {
 public:
  constexpr HeaderLinePatterns() = default;
  HeaderLinePatterns(const HeaderLinePatterns&) = delete;
  HeaderLinePatterns& operator=(const HeaderLinePatterns&) = delete;

  const std::array<HeaderLinePattern, 3>& get() const;
  const HeaderLinePattern& operator[](std::size_t field) const { return get()[field]; }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  bool compiled() const { return ready_.load(std::memory_order_acquire); }

 private:
  mutable std::once_flag once_;
  mutable std::array<std::unique_ptr<js::Regex>, 3> compiled_{};
  mutable std::array<HeaderLinePattern, 3> lines_{};
  mutable std::atomic<bool> ready_{false};
};

extern const HeaderLinePatterns ADDRESS_HEADER_LINES;

/// The header-line pattern of an address header field: 0 "from", 1 "to", 2 "cc"
/// (another field is an internal fault).
const js::Regex& header_field_pattern(std::size_t field);

// ---- Grounding ----------------------------------------------------------------------

// The text before a quote ends in a copula word or a colon.
extern const js::LazyRegex QUOTE_LEAD_IN_RE;

// ---- Mail text ----------------------------------------------------------------------

extern const js::LazyRegex LINE_BREAK_RE;  // "\r\n?"
inline constexpr const js::LazyRegex& MAIL_BLANK_LINE_RE = HEADER_BLOCK_END_RE;
inline constexpr const js::LazyRegex& MAIL_FOLD_RE = HEADER_FOLD_RE;
extern const js::LazyRegex LONG_TOKEN_RE;      // "\S{200,}"
extern const js::LazyRegex URL_RE;             // "https?://\S+"
extern const js::LazyRegex ASCII_WORD_RE;      // "[A-Za-z]{2,}"
extern const js::LazyRegex SUBJECT_HEADER_RE;  // "(?m)^Subject: (.*)$"
extern const js::LazyRegex INLINE_SPACE_RE;    // a run of space, tab and U+00A0 (the characters themselves)

// ---- Contacts, envelope, due dates, overrides, numbers ------------------------------

// Contacts: a display name relayed by a work tool, not a person.
extern const js::LazyRegex RELAYED_SENDER_RE;

// Envelope: the accepted form of an envelope send time.
extern const js::LazyRegex ENVELOPE_SENT_AT_RE;

// Due-date phrases.
extern const js::LazyRegex END_OF_WEEK_RE;
extern const js::LazyRegex END_OF_MONTH_RE;
extern const js::LazyRegex DUE_LEADING_THE_RE;  // first match removed
extern const js::LazyRegex DUE_LEADING_BY_RE;   // first match removed ("by", "on", "before", "until", "due")
extern const js::LazyRegex DUE_WEEKDAY_RE;      // groups: "this"/"next", the word
extern const js::LazyRegex DUE_ISO_DATE_RE;     // groups: year, month, day
extern const js::LazyRegex DUE_DAY_MONTH_RE;    // groups: day, month word, year
extern const js::LazyRegex DUE_MONTH_DAY_RE;    // groups: month word, day, year

// Authored overrides: a run of ECMAScript white space, replaced by one space.
extern const js::LazyRegex JS_WHITESPACE_RUN_RE;

// ECMAScript ToNumber: the numeric-literal form of a trimmed string.
extern const js::LazyRegex JS_NUMERIC_LITERAL_RE;

// Identity markers: a trimmed label that is, as a whole, a mail address (runs without
// "@" or ECMAScript white space around one "@", a full stop in the part after it).
extern const js::LazyRegex MAIL_ADDRESS_LABEL_RE;

// ---- Telemetry scrubbing -------------------------------------------------------------

// An e-mail address, any case: "(?i)[A-Z0-9._%+-]{1,64}@[A-Z0-9.-]{1,253}\.[A-Z]{2,63}".
extern const js::LazyRegex TELEMETRY_EMAIL_RE;
// A double-quoted span: items of one character other than '"' and '\', or '\' and one
// character other than a line feed. Possessive, so an unclosed quote costs linear work.
extern const js::LazyRegex TELEMETRY_DOUBLE_QUOTED_RE;
// A single-quoted span on one line: "'[^'\n]*'".
extern const js::LazyRegex TELEMETRY_SINGLE_QUOTED_RE;

/// Every compiled cell of the table (each once, whatever names it carries), for tests
/// and warm-up. ADDRESS_HEADER_LINES is not a LazyRegex and is not listed.
std::vector<const js::LazyRegex*> all_patterns();

/// The maximal runs of ASCII "0"-"9" and "a"-"z" of the text, in order; every other
/// character (upper-case and non-ASCII letters too) separates runs.
std::vector<std::string> alnum_runs(std::string_view text);

}  // namespace ovik_kl::d2
