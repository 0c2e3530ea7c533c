#include "kl/patterns/patterns.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <optional>
#include <set>
#include <thread>

namespace ovik_kl::d2 {
namespace {

// The first match as its whole text followed by every group's text ("" for a group
// that did not take part); none when the pattern does not match.
using Found = std::optional<std::vector<std::string>>;

Found first_found(const js::Regex& pattern, std::string_view input) {
  std::optional<js::RegexMatch> match = pattern.first_match(input);
  if (!match) return std::nullopt;
  std::vector<std::string> texts;
  for (std::size_t g = 0; g < match->groups.size(); ++g) texts.emplace_back(match->group(g));
  return texts;
}

struct Row {
  std::string name;
  const js::Regex* pattern;
  std::string input;
  Found expected;
};

#define ROW(cell, input, ...) Row{#cell, &(cell).get(), input, Found(__VA_ARGS__)}
#define CUE(n, input, ...) Row{"cue " #n, &COMMITMENT_CUES[(n) - 1].get(), input, Found(__VA_ARGS__)}
#define HEADER(field, input, ...) Row{"header " #field, ADDRESS_HEADER_LINES[field].pattern, input, Found(__VA_ARGS__)}
using V = std::vector<std::string>;
constexpr std::nullopt_t none = std::nullopt;

TEST(Patterns, Table) {
  const std::string long_token(200, 'a');
  const std::vector<Row> rows = {
      // `\s` is exactly Unicode White_Space.
      ROW(CONV_SPACE_RE, "a\u0085b", V{"\u0085"}),
      ROW(CONV_SPACE_RE, "a\u180Eb", none),
      ROW(CONV_SPACE_RE, "a\uFEFFb", none),
      ROW(SUBJECT_AT_TAIL_RE, "Sync\u3000@ Mon 10:00", V{"\u3000@ Mon 10:00"}),
      ROW(SUBJECT_AT_TAIL_RE, "a@b.org", none),
      ROW(REPLY_PREFIX_RE, "FWD : Plan", V{"FWD : ", "FWD"}),
      ROW(REPLY_PREFIX_RE, "Rescheduling", none),
      ROW(REPLY_PREFIX_RE, " Updated invitation: Sync", V{" Updated invitation: ", "Updated invitation"}),

      ROW(THINK_OPEN_RE, "x <THINK>", V{"<THINK>"}),
      ROW(THINK_BLOCK_RE, "a<think>x\ny</think>b</think>", V{"<think>x\ny</think>"}),
      ROW(FENCED_JSON_RE, "see ```json \n{\"a\":1}\n``` ok", V{"```json \n{\"a\":1}\n```", "{\"a\":1}"}),
      ROW(FENCED_JSON_RE, "```JSON\n{}\n```", none),
      ROW(NETWORK_FAILURE_RE, "TypeError: Fetch failed", V{"Fetch"}),
      ROW(NETWORK_FAILURE_RE, "bad input", none),
      ROW(TRANSIENT_HTTP_RE, "AI backend returned HTTP 503: busy", V{"AI backend returned HTTP 503", "503"}),
      ROW(TRANSIENT_HTTP_RE, "AI backend returned HTTP 5030", none),
      ROW(TRANSIENT_HTTP_RE, "AI backend returned HTTP 404", none),
      ROW(BASE_URL_V1_SUFFIX_RE, "https://api.example.com/v1/", V{"/v1/"}),
      ROW(BASE_URL_V1_SUFFIX_RE, "https://api.example.com/v1/x", none),
      ROW(BASE_URL_SCHEME_RE, "HTTPS://host", V{"HTTPS://"}),
      ROW(BASE_URL_SCHEME_RE, "host:8080/path", none),
      ROW(LEADING_THE_RE, "\u00A0The Co", V{"\u00A0The"}),
      ROW(LEADING_THE_RE, "Theodore", none),

      ROW(HEADER_BLOCK_END_RE, "Subject: x\r\n \t\r\nbody", V{"\r\n \t\r\n"}),
      ROW(HEADER_BLOCK_END_RE, "Subject: x\r\n body", none),
      ROW(HEADER_FOLD_RE, "To: a,\r\n\tb", V{"\r\n\t"}),
      ROW(HEADER_FOLD_RE, "To: a,\r\nb", none),
      ROW(RFC2822_DATE_RE, "Fri, 7 Mar 2025 14:05:09 +0100 (CET)",
          V{"Fri, 7 Mar 2025 14:05:09 +0100 (CET)", "7", "Mar", "2025", "14", "05", "09", "+", "01", "00"}),
      ROW(RFC2822_DATE_RE, "7 Mar 2025 14:05 GMT", V{"7 Mar 2025 14:05 GMT", "7", "Mar", "2025", "14", "05", "", "", "", ""}),
      ROW(RFC2822_DATE_RE, "Fri, 7 Mar 2025 14:05 CET", none),
      ROW(DATE_HEADER_LINE_RE, "From: a\nDATE:\tFri, 7 Mar 2025\nTo: b", V{"DATE:\tFri, 7 Mar 2025", "Fri, 7 Mar 2025"}),
      ROW(DATE_HEADER_LINE_RE, "From: a\nX-Date: Fri", none),

      ROW(LOWER_NON_ALNUM_RE, "q3 Plan", V{" P"}),
      ROW(LOWER_NON_ALNUM_RE, "ab12", none),
      ROW(NON_ALNUM_RE, "a_-b", V{"_-"}),
      ROW(NON_ALNUM_RE, "aB12", none),
      ROW(EDGE_DASH_RE, "a-", V{"-"}),
      ROW(EDGE_DASH_RE, "a-b", none),
      ROW(CANONICAL_ARTICLE_SLUG_RE, "q3-plan-2025", V{"q3-plan-2025"}),
      ROW(CANONICAL_ARTICLE_SLUG_RE, "q3--plan", none),
      ROW(LAST_EXTENSION_RE, "notes.v2.txt", V{".txt"}),
      ROW(LAST_EXTENSION_RE, "notes.", none),

      ROW(TERM_DOTS_RE, "end... next", V{"... ", " "}),
      ROW(TERM_DOTS_RE, "the end.", V{".", ""}),
      ROW(TERM_DOTS_RE, "v2.1", none),
      ROW(TERM_STRIP_RE, "q3: 50%!", V{":"}),
      ROW(TERM_STRIP_RE, "v2.1-beta 50%", none),
      ROW(PLURAL_WORD_RE, "plans", V{"plans"}),
      ROW(PLURAL_WORD_RE, "Plans", none),

      CUE(1, "we\u2019ll send it", V{"we\u2019ll"}),
      CUE(1, "so I will", V{"I will"}),
      CUE(1, "wellwill", none),
      CUE(2, "We WILL  send", V{"WILL  send"}),
      CUE(2, "will sender", none),
      CUE(3, "please, call", V{"please"}),
      CUE(3, "pleased", none),
      CUE(4, "Could you", V{"Could you"}),
      CUE(4, "canyou", none),
      CUE(5, "thank you for", V{"thank you for"}),
      CUE(5, "thanks for", V{"thanks for"}),
      CUE(5, "thanks forever", none),
      CUE(6, "green light given", V{"green light"}),
      CUE(6, "disagreed", none),
      ROW(SENTENCE_BREAK_RE, "Done. Next", V{" "}),
      ROW(SENTENCE_BREAK_RE, "a\n\n b", V{"\n\n"}),
      ROW(SENTENCE_BREAK_RE, "3.5", none),
      ROW(SENTENCE_BREAK_RE, "Done.\u0085Next", none),
      ROW(COVERAGE_STRIP_RE, "ab, c", V{","}),
      ROW(COVERAGE_STRIP_RE, "ab c 12", none),

      ROW(COMBINING_MARK_RE, "e\u0301", V{"\u0301"}),
      ROW(COMBINING_MARK_RE, "\u00e9", none),
      ROW(NAME_SPLIT_RE, "Mira  Castell-\u00d3", V{"  "}),
      ROW(NAME_SPLIT_RE, "d'Arcy-\u00d32", none),
      ROW(APOS_DASH_RE, "d'Arcy", V{"'"}),
      ROW(APOS_DASH_RE, "Arcy", none),

      ROW(QUOTED_FROM_LINE_RE, "To: b\u2028FROM: Ann\u2029x", V{"\u2028FROM: Ann", "FROM: Ann"}),
      ROW(QUOTED_FROM_LINE_RE, "X-From: a", none),
      ROW(TRIAGE_FROM_LINE_RE, "To: b\rFrom: Ann\u2028x\ny", V{"\rFrom: Ann\u2028x", "From: Ann\u2028x"}),
      ROW(TRIAGE_FROM_LINE_RE, "X-From: a", none),
      ROW(TRIAGE_SUBJECT_LINE_RE, "a\nsubject: Hi\r\nb", V{"\nsubject: Hi\r", "subject: Hi\r"}),
      ROW(TRIAGE_SUBJECT_LINE_RE, "X-Subject: a", none),

      ROW(ANGLE_ADDR_RE, "Ann <a@x.org>", V{"<a@x.org>", "a@x.org"}),
      ROW(ANGLE_ADDR_RE, "a@x.org", none),
      ROW(DOMAIN_RE, "mail.example.com", V{"mail.example.com"}),
      ROW(DOMAIN_RE, "example.com\n", none),
      ROW(DOMAIN_RE, "example_x.com", none),
      ROW(DOMAIN_RE, "Example.com", none),
      ROW(DOMAIN_RE, "localhost", none),
      ROW(ADDRESS_STOP_CHAR_RE, "a\uFEFFb", V{"\uFEFF"}),
      ROW(ADDRESS_STOP_CHAR_RE, "a(b", V{"("}),
      ROW(ADDRESS_STOP_CHAR_RE, "a.b+c\u0085d", none),
      ROW(NAME_ANGLE_ADDR_RE, "Ann <a@x.org>\u3000", V{"Ann <a@x.org>\u3000", "Ann ", "a@x.org"}),
      ROW(NAME_ANGLE_ADDR_RE, "Ann <a@x.org> x", none),
      ROW(NAME_ANGLE_ADDR_RE, "Ann\n<a@x.org>", none),
      ROW(QUOTED_PAIR_RE, "a\\\"b", V{"\\\"", "\""}),
      ROW(QUOTED_PAIR_RE, "ab", none),
      ROW(LAST_FIRST_NAME_RE, "Castell, Mira", V{"Castell, Mira", "Castell", "Mira"}),
      ROW(LAST_FIRST_NAME_RE, "castell, mira", none),
      ROW(SINGLE_NAME_WORD_RE, "O'Neil-\u00d3", V{"O'Neil-\u00d3"}),
      ROW(SINGLE_NAME_WORD_RE, "Castell Mira", none),
      ROW(COMMA_NAME_ANGLE_RE, ", Mira\u00A0<m@x.org>", V{", Mira\u00A0<"}),
      ROW(COMMA_NAME_ANGLE_RE, ",Mira <m@x.org>", none),
      HEADER(0, "Subject: s\nFROM:\t Ann <a@x>\r\nTo: b", V{"FROM:\t Ann <a@x>\r", "Ann <a@x>\r"}),
      HEADER(1, "x\nto: b, c", V{"to: b, c", "b, c"}),
      HEADER(1, "Reply-To: b", none),
      HEADER(2, "Cc:", V{"Cc:", ""}),

      ROW(QUOTE_LEAD_IN_RE, "Her title is", V{" is"}),
      ROW(QUOTE_LEAD_IN_RE, "Note:", V{":"}),
      ROW(QUOTE_LEAD_IN_RE, "This", none),

      ROW(LINE_BREAK_RE, "a\r\r\nb", V{"\r"}),
      ROW(LINE_BREAK_RE, "a\nb", none),
      ROW(LONG_TOKEN_RE, "x " + long_token, V{long_token}),
      ROW(LONG_TOKEN_RE, long_token.substr(1) + "\u0085" + long_token.substr(1), none),
      ROW(URL_RE, "see https://x.org/a b", V{"https://x.org/a"}),
      ROW(URL_RE, "ftp://x.org", none),
      ROW(ASCII_WORD_RE, "\u00e9t\u00e9 ab", V{"ab"}),
      ROW(ASCII_WORD_RE, "a 1 \u00e9", none),
      ROW(SUBJECT_HEADER_RE, "From: x\nSubject:  Two words \r\n", V{"Subject:  Two words \r", " Two words \r"}),
      ROW(SUBJECT_HEADER_RE, "subject: x", none),
      ROW(SUBJECT_HEADER_RE, "Subject:x", none),
      ROW(INLINE_SPACE_RE, "a \t\u00A0b", V{" \t\u00A0"}),
      ROW(INLINE_SPACE_RE, "a\u2003b", none),

      ROW(RELAYED_SENDER_RE, "Milo via Slack", V{"via Slack", "", "Slack"}),
      ROW(RELAYED_SENDER_RE, "Build (JIRA)", V{"(JIRA)", "JIRA", ""}),
      ROW(RELAYED_SENDER_RE, "viaSlack", none),
      ROW(RELAYED_SENDER_RE, "Milo via slackbot", none),
      ROW(ENVELOPE_SENT_AT_RE, "2025-03-07T14:05:09.120+01:00", V{"2025-03-07T14:05:09.120+01:00"}),
      ROW(ENVELOPE_SENT_AT_RE, "2025-03-07T14:05:09Z\n", none),
      ROW(END_OF_WEEK_RE, "end of the week", V{"end of the week"}),
      ROW(END_OF_WEEK_RE, "end of week!", none),
      ROW(END_OF_MONTH_RE, "end of month", V{"end of month"}),
      ROW(END_OF_MONTH_RE, "end of the months", none),
      ROW(DUE_LEADING_THE_RE, "the\u3000friday", V{"the\u3000"}),
      ROW(DUE_LEADING_THE_RE, "theory", none),
      ROW(DUE_LEADING_BY_RE, "due friday", V{"due "}),
      ROW(DUE_LEADING_BY_RE, "due", none),
      ROW(DUE_WEEKDAY_RE, "next\u00A0friday", V{"next\u00A0friday", "next", "friday"}),
      ROW(DUE_WEEKDAY_RE, "next  friday 2", none),
      ROW(DUE_ISO_DATE_RE, "2025/03-07", V{"2025/03-07", "2025", "03", "07"}),
      ROW(DUE_ISO_DATE_RE, "2025-3-07", none),
      ROW(DUE_DAY_MONTH_RE, "7th march, 2025", V{"7th march, 2025", "7", "march", "2025"}),
      ROW(DUE_DAY_MONTH_RE, "7th march,2025", none),
      ROW(DUE_MONTH_DAY_RE, "march 7th 2025", V{"march 7th 2025", "march", "7", "2025"}),
      ROW(DUE_MONTH_DAY_RE, "march 7th,", none),
      ROW(JS_WHITESPACE_RUN_RE, "a\uFEFF\u00A0b", V{"\uFEFF\u00A0"}),
      ROW(JS_WHITESPACE_RUN_RE, "a\u0085b", none),
      ROW(JS_NUMERIC_LITERAL_RE, ".5e-3", V{".5e-3"}),
      ROW(JS_NUMERIC_LITERAL_RE, "1e", none),
      ROW(MAIL_ADDRESS_LABEL_RE, "ilse.varga@brindle.co.uk", V{"ilse.varga@brindle.co.uk"}),
      ROW(MAIL_ADDRESS_LABEL_RE, "Ilse <ilse@brindle.io>", none),
      ROW(TELEMETRY_EMAIL_RE, "to Ana.B@Example.COM now", V{"Ana.B@Example.COM"}),
      ROW(TELEMETRY_EMAIL_RE, "ana@localhost", none),
      ROW(TELEMETRY_DOUBLE_QUOTED_RE, R"(say "a \"b\" c" end)", V{R"("a \"b\" c")"}),
      ROW(TELEMETRY_DOUBLE_QUOTED_RE, "\"a\\\nb\"", none),
      ROW(TELEMETRY_SINGLE_QUOTED_RE, "it 'is' so", V{"'is'"}),
      ROW(TELEMETRY_SINGLE_QUOTED_RE, "'a\nb'", none),
  };
  std::set<const js::Regex*> covered;
  for (const Row& row : rows) {
    EXPECT_EQ(first_found(*row.pattern, row.input), row.expected) << row.name << " on " << row.input;
    covered.insert(row.pattern);
  }
  for (const js::LazyRegex* cell : all_patterns()) {
    EXPECT_TRUE(covered.contains(&cell->get())) << "no row for " << cell->pattern();
  }
}

TEST(Patterns, ReplacementsOfTheirUsers) {
  EXPECT_EQ(REPLY_PREFIX_RE->replace_first("FWD : Plan", ""), "Plan");
  EXPECT_EQ(JS_WHITESPACE_RUN_RE->replace_all("a\u00A0\u00A0b\tc", " "), "a b c");
  EXPECT_EQ(DUE_LEADING_BY_RE->replace_first("due friday", ""), "friday");
  EXPECT_EQ(EDGE_DASH_RE->replace_all(NON_ALNUM_RE->replace_all("  Q3 plan! ", "-"), ""), "Q3-plan");
  EXPECT_EQ(TERM_DOTS_RE->replace_all("v2.1 ends... here.", " "), "v2.1 ends here ");
}

TEST(Patterns, StopWordTest) {
  const std::pair<std::string_view, bool> cases[] = {
      {"the", false}, {"", false}, {"their", false}, {"a", false},
      {"The", true},  {"theory", true}, {"as", true},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(is_term_word(word), expected) << word;
}

TEST(Patterns, SplicedTextsEqualTheirConstruction) {
  const std::string ws = js_whitespace_bracket();
  const std::string word(name_word_pattern);
  EXPECT_EQ(ws, "[" + std::string(js_whitespace_class) + "]");
  EXPECT_EQ(js_whitespace_class.size(), 96u);
  EXPECT_EQ(word, "[A-Z][\\p{L}'-]+");
  const std::pair<std::string_view, std::string> spliced[] = {
      {FENCED_JSON_RE.pattern(), "(?s)```(?:json)?" + ws + "*\\n(.*?)\\n```"},
      {SENTENCE_BREAK_RE.pattern(), "(?<=[.!?])" + ws + "+|\\n+"},
      {ADDRESS_STOP_CHAR_RE.pattern(), "[" + std::string(js_whitespace_class) + "<>,;\"()]"},
      {NAME_ANGLE_ADDR_RE.pattern(), "^(.*?)<([^<>]*)>" + ws + "*$"},
      {LAST_FIRST_NAME_RE.pattern(), "^(" + word + "), (" + word + ")$"},
      {SINGLE_NAME_WORD_RE.pattern(), "^" + word + "$"},
      {COMMA_NAME_ANGLE_RE.pattern(), "^, " + word + ws + "*<"},
      {COMMITMENT_CUES[0].pattern(), "(?i)(?-u:\\b)(?:we|i)\\s*(?:will|'ll|\u2019ll)(?-u:\\b)"},
      {INLINE_SPACE_RE.pattern(), "[ \t\u00A0]+"},
      {JS_WHITESPACE_RUN_RE.pattern(), ws + "+"},
      {DUE_LEADING_THE_RE.pattern(), "^the" + ws + "+"},
      {DUE_LEADING_BY_RE.pattern(), "^(?:by|on|before|until|due)" + ws + "+"},
      {DUE_WEEKDAY_RE.pattern(), "^(?:(this|next)" + ws + "+)?([a-z]+)$"},
      {DUE_DAY_MONTH_RE.pattern(), "^([0-9]{1,2})(?:st|nd|rd|th)?" + ws + "+([a-z]+)(?:,?" + ws + "+([0-9]{4}))?$"},
      {DUE_MONTH_DAY_RE.pattern(), "^([a-z]+)" + ws + "+([0-9]{1,2})(?:st|nd|rd|th)?(?:,?" + ws + "+([0-9]{4}))?$"},
      {LEADING_THE_RE.pattern(), "(?i)^" + ws + "*the(?![\\p{L}\\p{N}\\p{M}])"},
      {ADDRESS_HEADER_LINES[0].pattern->pattern(), "(?im)^from:[ \\t]*(.*)$"},
      {ADDRESS_HEADER_LINES[1].pattern->pattern(), "(?im)^to:[ \\t]*(.*)$"},
      {ADDRESS_HEADER_LINES[2].pattern->pattern(), "(?im)^cc:[ \\t]*(.*)$"},
  };
  for (const auto& [text, built] : spliced) EXPECT_EQ(text, built);
  EXPECT_EQ(INLINE_SPACE_RE.pattern().size(), 7u);
  EXPECT_EQ(&header_field_pattern(2), ADDRESS_HEADER_LINES[2].pattern);
}

TEST(Patterns, AlnumRuns) {
  EXPECT_EQ(alnum_runs("ab-12 Cd_ef"), (std::vector<std::string>{"ab", "12", "d", "ef"}));
  EXPECT_EQ(alnum_runs("(!)"), std::vector<std::string>{});
  EXPECT_EQ(alnum_runs("caf\u00e9s9"), (std::vector<std::string>{"caf", "s9"}));
}

// Runs `use(t)` on sixteen threads released at once; gives how many patterns were
// compiled meanwhile.
template <typename Use>
std::uint64_t compiles_during_racing_use(Use use) {
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  const std::uint64_t before = js::regex_compile_count();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      use(t);
    });
  }
  for (auto& th : threads) th.join();
  return js::regex_compile_count() - before;
}

// A fresh cell, so that no earlier test has compiled it: every thread makes the first
// use at once, the cell compiles once and every thread gets the right answer.
TEST(Patterns, RacingFirstUseCompilesOnce) {
  const js::LazyRegex fresh{std::string(SENTENCE_BREAK_RE.pattern())};
  std::vector<std::string> cut(16);
  EXPECT_EQ(compiles_during_racing_use([&](int t) {
              const std::string text = "Done. " + std::to_string(t);
              auto m = fresh->first_match(text);
              cut[t] = m ? text.substr(m->end()) : "none";
            }),
            1u);
  for (int t = 0; t < 16; ++t) EXPECT_EQ(cut[t], std::to_string(t));

  // The header lines compile their three patterns together, once.
  const HeaderLinePatterns fresh_lines;
  std::vector<std::string> cc(16);
  EXPECT_EQ(compiles_during_racing_use([&](int t) {
              const std::string text = "To: a\nCC: b" + std::to_string(t);
              auto line = fresh_lines[2].pattern->first_match(text);  // groups view the text
              cc[t] = line ? std::string(line->group(1)) : "none";
            }),
            3u);
  for (int t = 0; t < 16; ++t) EXPECT_EQ(cc[t], "b" + std::to_string(t));
}

}  // namespace
}  // namespace ovik_kl::d2
