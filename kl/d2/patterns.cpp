/*
 * Defines the regular expressions shared by the text rules, a list that exposes them together, and
 * a small scanner that splits text without a regular expression. Patterns anchored at both ends
 * judge a whole string, while the others find or strip a part of one, so the anchors matter as
 * much as the bodies. The due-date patterns carry no case flag and spell their words in lower
 * case, so a phrase such as "Next Friday" has to be lower-cased before it can match.
 */
#include "kl/d2/patterns.hpp"

namespace ovik_kl::d2 {

// The texts are written out whole (the white-space class included) so that every
// pattern is a constant: no start-up order, compiled on first use. A test checks that
// the spliced ones equal their construction from js_whitespace_class.

const std::string& js_whitespace_bracket() {
  static const std::string bracket = "[" + std::string(js_whitespace_class) + "]";
  return bracket;
}

constinit const core::LazyRegex BASE_URL_V1_SUFFIX_RE{R"(/v1/?$)"};
constinit const core::LazyRegex BASE_URL_SCHEME_RE{R"((?i)^[a-z][a-z0-9+.-]*://)"};
// The look-ahead keeps longer words out: "The Atlas" matches on "The", "Theory" does not. The
// space after the word is not part of the match.
constinit const core::LazyRegex LEADING_THE_RE{
    R"((?i)^[\t\n\x0B\x0C\r \u{00A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}]*the(?![\p{L}\p{N}\p{M}]))"};

constinit const core::LazyRegex HEADER_BLOCK_END_RE{R"(\r?\n[ \t]*\r?\n)"};
// Only the shape is tested, so "45 Xyz 2024 99:99 GMT" matches too. Seconds may be missing, and
// "UT" or "GMT" leaves the three zone groups unset.
constinit const core::LazyRegex RFC2822_DATE_RE{
    R"((?i)^(?:[A-Za-z]{3},\s*)?([0-9]{1,2})\s+([A-Za-z]{3})\s+([0-9]{4})\s+([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?\s+(?:([+-])([0-9]{2})([0-9]{2})|UT|GMT)(?:\s*\([^)]*\))?\s*$)"};
constinit const core::LazyRegex DATE_HEADER_LINE_RE{R"((?im)^date:[ \t]*(.+)$)"};
constinit const core::LazyRegex HEADER_FOLD_RE{R"(\r?\n[ \t]+)"};

constinit const core::LazyRegex LOWER_NON_ALNUM_RE{R"([^a-z0-9]+)"};
constinit const core::LazyRegex NON_ALNUM_RE{R"([^A-Za-z0-9]+)"};
// Takes one dash from each end, which is enough once the runs before it have been collapsed to
// single dashes.
constinit const core::LazyRegex EDGE_DASH_RE{R"(^-|-$)"};
constinit const core::LazyRegex CANONICAL_ARTICLE_SLUG_RE{R"(^[a-z0-9]+(?:-[a-z0-9]+)*$)"};
// "a.tar.gz" loses ".gz"; "name." stays, because a character must follow the dot.
constinit const core::LazyRegex LAST_EXTENSION_RE{R"(\.[^.]+$)"};

constinit const core::LazyRegex RELAYED_SENDER_RE{
    R"((?i)\((JIRA|Confluence)\)|(?-u:\b)via\s+(Slack|Google Docs|Google Drive|Jira|Confluence|TestFlight|Asana|Notion)(?-u:\b))"};

constinit const core::LazyRegex ENVELOPE_SENT_AT_RE{
    R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?(?:Z|[+-][0-9]{2}:[0-9]{2})$)"};

constinit const core::LazyRegex END_OF_WEEK_RE{R"(^end of (?:the )?week$)"};
constinit const core::LazyRegex END_OF_MONTH_RE{R"(^end of (?:the )?month$)"};
constinit const core::LazyRegex DUE_LEADING_THE_RE{
    R"(^the[\t\n\x0B\x0C\r \u{00A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}]+)"};
constinit const core::LazyRegex DUE_LEADING_BY_RE{
    R"(^(?:by|on|before|until|due)[\t\n\x0B\x0C\r \u{00A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}]+)"};
// The second group takes whatever lower-case word stands there: "next friday" gives "next" and
// "friday", "soon" leaves the first group unset.
constinit const core::LazyRegex DUE_WEEKDAY_RE{
    R"(^(?:(this|next)[\t\n\x0B\x0C\r \u{00A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}]+)?([a-z]+)$)"};
constinit const core::LazyRegex DUE_ISO_DATE_RE{R"(^([0-9]{4})[-/]([0-9]{2})[-/]([0-9]{2})$)"};
constinit const core::LazyRegex DUE_DAY_MONTH_RE{
    R"(^([0-9]{1,2})(?:st|nd|rd|th)?[\t\n\x0B\x0C\r \u{00A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}]+([a-z]+)(?:,?[\t\n\x0B\x0C\r \u{00A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}]+([0-9]{4}))?$)"};
constinit const core::LazyRegex DUE_MONTH_DAY_RE{
    R"(^([a-z]+)[\t\n\x0B\x0C\r \u{00A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}]+([0-9]{1,2})(?:st|nd|rd|th)?(?:,?[\t\n\x0B\x0C\r \u{00A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}]+([0-9]{4}))?$)"};

constinit const core::LazyRegex JS_WHITESPACE_RUN_RE{
    R"([\t\n\x0B\x0C\r \u{00A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}]+)"};

// Accepts "1.", ".5" and "1e3"; a sign, "Infinity", "0x10" and the empty string do not match.
constinit const core::LazyRegex JS_NUMERIC_LITERAL_RE{
    R"(^(?:[0-9]+\.[0-9]*|\.[0-9]+|[0-9]+)(?:[eE][+-]?[0-9]+)?$)"};

constinit const core::LazyRegex QUOTE_LEAD_IN_RE{
    R"((?:^|[\t\n\x0B\x0C\r \u{A0}\u{1680}\u{2000}-\u{200A}\u{2028}\u{2029}\u{202F}\u{205F}\u{3000}\u{FEFF}])(?:is|is a|is an|are|was)$|:$)"};

// Kept by hand: a pattern added above is reached through this list only once its address is added
// here.
std::vector<const core::LazyRegex*> all_patterns() {
  return {&BASE_URL_V1_SUFFIX_RE, &BASE_URL_SCHEME_RE, &LEADING_THE_RE,   &HEADER_BLOCK_END_RE,
          &RFC2822_DATE_RE,       &DATE_HEADER_LINE_RE, &HEADER_FOLD_RE,  &LOWER_NON_ALNUM_RE,
          &NON_ALNUM_RE,          &EDGE_DASH_RE,        &CANONICAL_ARTICLE_SLUG_RE,
          &LAST_EXTENSION_RE,     &RELAYED_SENDER_RE,   &ENVELOPE_SENT_AT_RE, &END_OF_WEEK_RE,
          &END_OF_MONTH_RE,       &DUE_LEADING_THE_RE,  &DUE_LEADING_BY_RE, &DUE_WEEKDAY_RE,
          &DUE_ISO_DATE_RE,       &DUE_DAY_MONTH_RE,    &DUE_MONTH_DAY_RE, &JS_WHITESPACE_RUN_RE,
          &JS_NUMERIC_LITERAL_RE, &QUOTE_LEAD_IN_RE};
}

std::vector<std::string> alnum_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    auto is_run_char = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
    while (i < text.size() && !is_run_char(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && is_run_char(text[i])) ++i;
    // Trailing separators leave an empty run: for "a-" the second round ends with start and i both
    // 2, and nothing is added.
    if (i > start) runs.emplace_back(text.substr(start, i - start));
  }
  return runs;
}

}  // namespace ovik_kl::d2
