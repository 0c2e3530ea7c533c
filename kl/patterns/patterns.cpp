/*
 * Defines the regular expressions behind the text rules as constant-initialised cells, and adds
 * small helpers for stop words, header fields and character runs. Patterns that need the
 * ECMAScript white-space set or a name word splice in macros, which static assertions tie to the
 * header's constants. The three address header patterns take another route: ADDRESS_HEADER_LINES
 * builds them together under a once flag, and header_field_pattern hands one out by index.
 * all_patterns lists the LazyRegex cells by hand, so a new cell must be added there too.
 */
#include "kl/patterns/patterns.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {

// Every text is a literal, so every cell is constant-initialised: no start-up order,
// compiled on first use. The shared pieces are spliced in by literal concatenation.
#define ZELTO_JS_WS                                                                                  \
  R"(\t\n\x0B\x0C\r \u{00A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF})"
#define ZELTO_NAME_WORD R"([A-Z][\p{L}'-]+)"

// Only literals can be joined by concatenation, so this text exists both as a macro and as a
// constant. The check stops the build if one is edited without the other.
static_assert(std::string_view(ZELTO_JS_WS) == js_whitespace_class);
static_assert(std::string_view(ZELTO_NAME_WORD) == name_word_pattern);

const std::string& js_whitespace_bracket() {
  static const std::string bracket = "[" + std::string(js_whitespace_class) + "]";
  return bracket;
}

// Model worker and model calls.
constinit const js::LazyRegex THINK_OPEN_RE{R"((?i)<think>)"};
// The lazy body ends at the first closing tag, so two blocks never merge and swallow the text
// between them. THINK_OPEN_RE also matches the start of a closed block, so it proves an unclosed
// tail only once the closed blocks are gone.
constinit const js::LazyRegex THINK_BLOCK_RE{R"((?is)<think>.*?</think>)"};
// The white-space run may take line feeds but must give one back for the "\n" after it. Blank
// lines before the body are dropped, while the indentation of its first line stays in group 1.
constinit const js::LazyRegex FENCED_JSON_RE{R"((?s)```(?:json)?[)" ZELTO_JS_WS R"(]*\n(.*?)\n```)"};
constinit const js::LazyRegex NETWORK_FAILURE_RE{
    R"((?i)fetch|network|connection|dns|ECONN|socket|timed out|sending request)"};
// The closing "\b" rejects longer numbers: "503" matches, "5031" does not.
constinit const js::LazyRegex TRANSIENT_HTTP_RE{R"(AI backend returned HTTP (408|429|5\d\d)\b)"};

constinit const js::LazyRegex BASE_URL_V1_SUFFIX_RE{R"(/v1/?$)"};
constinit const js::LazyRegex BASE_URL_SCHEME_RE{R"((?i)^[a-z][a-z0-9+.-]*://)"};
// The look-ahead keeps "Theodore" from losing its first letters. \p{M} is in it so that "the"
// followed by a combining accent is not taken for the article.
constinit const js::LazyRegex LEADING_THE_RE{R"((?i)^[)" ZELTO_JS_WS R"(]*the(?![\p{L}\p{N}\p{M}]))"};

// Conversations.
constinit const js::LazyRegex REPLY_PREFIX_RE{
    R"((?i)^\s*(re|fw|fwd|aw|wg|sv|vs|tr|r|invitation|updated invitation|invitation updated|accepted|declined|tentatively accepted|tentative|canceled event|cancelled event|new event|updated event)\s*:\s*)"};
// White space is required on both sides of the "@", so a mail address inside a subject is left
// alone.
constinit const js::LazyRegex SUBJECT_AT_TAIL_RE{R"(\s+@\s+.*$)"};
constinit const js::LazyRegex CONV_SPACE_RE{R"(\s+)"};

// Mail dates and header blocks.
constinit const js::LazyRegex HEADER_BLOCK_END_RE{R"(\r?\n[ \t]*\r?\n)"};
// Checks the shape, not the ranges: day 45 or hour 99 matches too. Seconds are unset when absent,
// and the three zone groups are unset for UT and GMT; "+0130" gives "+", "01", "30".
constinit const js::LazyRegex RFC2822_DATE_RE{
    R"((?i)^(?:[A-Za-z]{3},\s*)?([0-9]{1,2})\s+([A-Za-z]{3})\s+([0-9]{4})\s+([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?\s+(?:([+-])([0-9]{2})([0-9]{2})|UT|GMT)(?:\s*\([^)]*\))?\s*$)"};
constinit const js::LazyRegex DATE_HEADER_LINE_RE{R"((?im)^date:[ \t]*(.+)$)"};
constinit const js::LazyRegex HEADER_FOLD_RE{R"(\r?\n[ \t]+)"};

// Slugs and keys.
constinit const js::LazyRegex LOWER_NON_ALNUM_RE{R"([^a-z0-9]+)"};
constinit const js::LazyRegex NON_ALNUM_RE{R"([^A-Za-z0-9]+)"};
// Needs no quantifier because the replacement before it turns each run into one dash: " q3 plan! "
// becomes "-q3-plan-", then "q3-plan". Trimming must therefore come second, and replace all
// matches to clear both ends.
constinit const js::LazyRegex EDGE_DASH_RE{R"(^-|-$)"};
constinit const js::LazyRegex CANONICAL_ARTICLE_SLUG_RE{R"(^[a-z0-9]+(?:-[a-z0-9]+)*$)"};
// Only full stops are excluded after the dot, not slashes, so on a path "dir.d/file" the match is
// ".d/file".
constinit const js::LazyRegex LAST_EXTENSION_RE{R"(\.[^.]+$)"};

// Terms.
constinit const js::LazyRegex TERM_DOTS_RE{R"(\.+(\s|$))"};
constinit const js::LazyRegex TERM_STRIP_RE{R"([^a-z0-9%.\- ]+)"};
constinit const js::LazyRegex PLURAL_WORD_RE{R"(^[a-z]+s$)"};

namespace {
// The size is explicit: with fewer words than 19 the remaining entries would be empty views, and
// is_stop_word("") would turn true.
constexpr std::array<std::string_view, 19> kStopWords = {"a",    "an",   "of",   "to",   "in",   "on",   "at",
                                                         "by",   "the",  "for",  "and",  "its",  "our",  "with",
                                                         "from", "this", "that", "your", "their"};
}  // namespace

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool is_term_word(std::string_view word) { return !word.empty() && !is_stop_word(word); }

// Read coverage. Cue 1's third alternative begins with U+2019.
constinit const std::array<js::LazyRegex, 6> COMMITMENT_CUES = {
    js::LazyRegex{"(?i)(?-u:\\b)(?:we|i)\\s*(?:will|'ll|\u2019ll)(?-u:\\b)"},
    js::LazyRegex{
        R"((?i)(?-u:\b)will\s+(?:send|provide|share|deliver|ship|confirm|update|review|prepare|arrange)(?-u:\b))"},
    js::LazyRegex{R"((?i)(?-u:\b)please(?-u:\b))"},
    js::LazyRegex{R"((?i)(?-u:\b)(?:can|could|would)\s+you(?-u:\b))"},
    js::LazyRegex{R"((?i)(?-u:\b)thanks?\s+(?:you\s+)?for(?-u:\b))"},
    js::LazyRegex{R"((?i)(?-u:\b)(?:approved|green light|agreed|confirmed|decided)(?-u:\b))"},
};
// The look-behind leaves the punctuation with its sentence: "Done. Next" splits into "Done." and
// "Next", while "3.5" stays whole.
constinit const js::LazyRegex SENTENCE_BREAK_RE{R"((?<=[.!?])[)" ZELTO_JS_WS R"(]+|\n+)"};
constinit const js::LazyRegex COVERAGE_STRIP_RE{R"([^a-z0-9 ])"};

// Identity folds.
constinit const js::LazyRegex COMBINING_MARK_RE{R"(\p{M})"};
// Combining marks are not in the kept set, so a decomposed accent would split a name unless
// COMBINING_MARK_RE has removed it first.
constinit const js::LazyRegex NAME_SPLIT_RE{R"([^\p{L}\p{N}'-]+)"};
constinit const js::LazyRegex APOS_DASH_RE{R"(['-])"};

// Triage.
constinit const js::LazyRegex QUOTED_FROM_LINE_RE{
    R"((?:^|[\n\r\u{2028}\u{2029}])([Ff][Rr][Oo][Mm]:[^\n\r\u{2028}\u{2029}]*))"};
// The line break before the line is part of the match but not of group 1. With CRLF input group 1
// ends in "\r".
constinit const js::LazyRegex TRIAGE_FROM_LINE_RE{R"((?:^|[\n\r\u{2028}\u{2029}])([Ff][Rr][Oo][Mm]:[^\n]*))"};
constinit const js::LazyRegex TRIAGE_SUBJECT_LINE_RE{
    R"((?:^|[\n\r\u{2028}\u{2029}])([Ss][Uu][Bb][Jj][Ee][Cc][Tt]:[^\n]*))"};

// Addresses.
constinit const js::LazyRegex ANGLE_ADDR_RE{R"(<([^<>]*)>)"};
constinit const js::LazyRegex DOMAIN_RE{R"(^[a-z0-9.-]+\.[a-z0-9-]+$)"};
constinit const js::LazyRegex ADDRESS_STOP_CHAR_RE{R"([)" ZELTO_JS_WS R"(<>,;"()])"};
// Group 2 excludes angle brackets and must reach the end, so the last pair wins: "A <b> <c@d>"
// gives "A <b> " and "c@d". Group 1 keeps its trailing space.
constinit const js::LazyRegex NAME_ANGLE_ADDR_RE{R"(^(.*?)<([^<>]*)>[)" ZELTO_JS_WS R"(]*$)"};
constinit const js::LazyRegex QUOTED_PAIR_RE{R"(\\(.))"};
constinit const js::LazyRegex LAST_FIRST_NAME_RE{"^(" ZELTO_NAME_WORD "), (" ZELTO_NAME_WORD ")$"};
constinit const js::LazyRegex SINGLE_NAME_WORD_RE{"^" ZELTO_NAME_WORD "$"};
constinit const js::LazyRegex COMMA_NAME_ANGLE_RE{"^, " ZELTO_NAME_WORD "[" ZELTO_JS_WS "]*<"};

constinit const HeaderLinePatterns ADDRESS_HEADER_LINES;

// The first caller builds all three patterns while concurrent callers wait; later calls only read,
// so no lock is needed. If a construction throws, the once flag stays unset and the next call
// tries again.
const std::array<HeaderLinePattern, 3>& HeaderLinePatterns::get() const {
  std::call_once(once_, [this] {
    constexpr std::array<std::string_view, 3> kNames = {"from", "to", "cc"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      // The pattern is a format string, so a literal brace, such as a quantifier's, would have to
      // be doubled.
      compiled_[i] = std::make_unique<js::Regex>(fmt::format("(?im)^{}:[ \\t]*(.*)$", kNames[i]));
      // The name views string literals and the pattern is owned by compiled_, so both outlive this
      // lambda.
      lines_[i] = {kNames[i], compiled_[i].get()};
    }
    // Set last and with release order, so a thread that sees compiled() return true also sees the
    // filled arrays.
    ready_.store(true, std::memory_order_release);
  });
  return lines_;
}

const js::Regex& header_field_pattern(std::size_t field) {
  // Checked here because operator[] indexes the array without a bounds check.
  if (field >= 3) throw InternalFault(fmt::format("address header field {} is one of from, to, cc", field));
  return *ADDRESS_HEADER_LINES[field].pattern;
}

// Grounding.
constinit const js::LazyRegex QUOTE_LEAD_IN_RE{
    R"((?:^|[\t\n\x0B\x0C\r \u{A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}])(?:is|is a|is an|are|was)$|:$)"};

// Mail text.
constinit const js::LazyRegex LINE_BREAK_RE{R"(\r\n?)"};
constinit const js::LazyRegex LONG_TOKEN_RE{R"(\S{200,})"};
constinit const js::LazyRegex URL_RE{R"(https?://\S+)"};
constinit const js::LazyRegex ASCII_WORD_RE{R"([A-Za-z]{2,})"};
constinit const js::LazyRegex SUBJECT_HEADER_RE{R"((?m)^Subject: (.*)$)"};
// Space, tab and U+00A0 as the characters themselves, not escapes.
constinit const js::LazyRegex INLINE_SPACE_RE{"[ \t\u00A0]+"};

// Contacts.
constinit const js::LazyRegex RELAYED_SENDER_RE{
    R"((?i)\((JIRA|Confluence)\)|(?-u:\b)via\s+(Slack|Google Docs|Google Drive|Jira|Confluence|TestFlight|Asana|Notion)(?-u:\b))"};

// Envelope.
constinit const js::LazyRegex ENVELOPE_SENT_AT_RE{
    R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?(?:Z|[+-][0-9]{2}:[0-9]{2})$)"};

// Due dates.
constinit const js::LazyRegex END_OF_WEEK_RE{R"(^end of (?:the )?week$)"};
constinit const js::LazyRegex END_OF_MONTH_RE{R"(^end of (?:the )?month$)"};
constinit const js::LazyRegex DUE_LEADING_THE_RE{R"(^the[)" ZELTO_JS_WS R"(]+)"};
constinit const js::LazyRegex DUE_LEADING_BY_RE{R"(^(?:by|on|before|until|due)[)" ZELTO_JS_WS R"(]+)"};
// The word is not checked to be a weekday: "tomorrow" also lands in group 2, with group 1 unset.
constinit const js::LazyRegex DUE_WEEKDAY_RE{R"(^(?:(this|next)[)" ZELTO_JS_WS R"(]+)?([a-z]+)$)"};
constinit const js::LazyRegex DUE_ISO_DATE_RE{R"(^([0-9]{4})[-/]([0-9]{2})[-/]([0-9]{2})$)"};
constinit const js::LazyRegex DUE_DAY_MONTH_RE{R"(^([0-9]{1,2})(?:st|nd|rd|th)?[)" ZELTO_JS_WS
                                                 R"(]+([a-z]+)(?:,?[)" ZELTO_JS_WS R"(]+([0-9]{4}))?$)"};
// "march 3rd, 2030" gives "march", "3", "2030". "march 2030" does not match, since the day takes
// at most two digits.
constinit const js::LazyRegex DUE_MONTH_DAY_RE{R"(^([a-z]+)[)" ZELTO_JS_WS R"(]+([0-9]{1,2})(?:st|nd|rd|th)?(?:,?[)" ZELTO_JS_WS
                                                 R"(]+([0-9]{4}))?$)"};

// Authored overrides.
constinit const js::LazyRegex JS_WHITESPACE_RUN_RE{"[" ZELTO_JS_WS "]+"};

// Numbers.
constinit const js::LazyRegex JS_NUMERIC_LITERAL_RE{R"(^(?:[0-9]+\.[0-9]*|\.[0-9]+|[0-9]+)(?:[eE][+-]?[0-9]+)?$)"};

// Identity markers.
constinit const js::LazyRegex MAIL_ADDRESS_LABEL_RE{"^[^@" ZELTO_JS_WS "]+@[^@" ZELTO_JS_WS "]+\\.[^@" ZELTO_JS_WS "]+$"};

// Telemetry scrubbing.
constinit const js::LazyRegex TELEMETRY_EMAIL_RE{R"((?i)[A-Z0-9._%+-]{1,64}@[A-Z0-9.-]{1,253}\.[A-Z]{2,63})"};
constinit const js::LazyRegex TELEMETRY_DOUBLE_QUOTED_RE{R"("(?:[^"\\]++|\\[^\n])*+")"};
// Excluding the line feed keeps a lone apostrophe from pairing with one on a later line.
constinit const js::LazyRegex TELEMETRY_SINGLE_QUOTED_RE{R"('[^'\n]*')"};

#undef ZELTO_JS_WS
#undef ZELTO_NAME_WORD

std::vector<const js::LazyRegex*> all_patterns() {
  std::vector<const js::LazyRegex*> patterns = {
      &THINK_OPEN_RE,        &THINK_BLOCK_RE,         &FENCED_JSON_RE,        &NETWORK_FAILURE_RE,
      &TRANSIENT_HTTP_RE,    &BASE_URL_V1_SUFFIX_RE,  &BASE_URL_SCHEME_RE,    &LEADING_THE_RE,
      &REPLY_PREFIX_RE,      &SUBJECT_AT_TAIL_RE,     &CONV_SPACE_RE,         &HEADER_BLOCK_END_RE,
      &RFC2822_DATE_RE,      &DATE_HEADER_LINE_RE,    &HEADER_FOLD_RE,        &LOWER_NON_ALNUM_RE,
      &NON_ALNUM_RE,         &EDGE_DASH_RE,           &CANONICAL_ARTICLE_SLUG_RE, &LAST_EXTENSION_RE,
      &TERM_DOTS_RE,         &TERM_STRIP_RE,          &PLURAL_WORD_RE,        &SENTENCE_BREAK_RE,
      &COVERAGE_STRIP_RE,    &COMBINING_MARK_RE,      &NAME_SPLIT_RE,         &APOS_DASH_RE,
      &QUOTED_FROM_LINE_RE,  &TRIAGE_FROM_LINE_RE,    &TRIAGE_SUBJECT_LINE_RE, &ANGLE_ADDR_RE,
      &DOMAIN_RE,            &ADDRESS_STOP_CHAR_RE,   &NAME_ANGLE_ADDR_RE,    &QUOTED_PAIR_RE,
      &LAST_FIRST_NAME_RE,   &SINGLE_NAME_WORD_RE,    &COMMA_NAME_ANGLE_RE,   &QUOTE_LEAD_IN_RE,
      &LINE_BREAK_RE,        &LONG_TOKEN_RE,          &URL_RE,                &ASCII_WORD_RE,
      &SUBJECT_HEADER_RE,    &INLINE_SPACE_RE,        &RELAYED_SENDER_RE,     &ENVELOPE_SENT_AT_RE,
      &END_OF_WEEK_RE,       &END_OF_MONTH_RE,        &DUE_LEADING_THE_RE,    &DUE_LEADING_BY_RE,
      &DUE_WEEKDAY_RE,       &DUE_ISO_DATE_RE,        &DUE_DAY_MONTH_RE,      &DUE_MONTH_DAY_RE,
      &JS_WHITESPACE_RUN_RE, &JS_NUMERIC_LITERAL_RE, &MAIL_ADDRESS_LABEL_RE, &TELEMETRY_EMAIL_RE,
      &TELEMETRY_DOUBLE_QUOTED_RE, &TELEMETRY_SINGLE_QUOTED_RE,
  };
  for (const js::LazyRegex& cue : COMMITMENT_CUES) patterns.push_back(&cue);
  return patterns;
}

// Works on bytes: those of a non-ASCII UTF-8 character are all 0x80 or above, so they separate
// runs without decoding. "Q3-plan 2b" gives "3", "plan", "2b".
std::vector<std::string> alnum_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    auto is_run_char = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
    while (i < text.size() && !is_run_char(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && is_run_char(text[i])) ++i;
    // Trailing separators leave start at the end of the text, so this test keeps an empty run out.
    if (i > start) runs.emplace_back(text.substr(start, i - start));
  }
  return runs;
}

}  // namespace ovik_kl::d2
