/*
 * Checks the shared lazily compiled patterns from four sides: what they match, what their matches
 * and replacements yield, what text they are built from, and how they compile under concurrent
 * first use. The pattern objects are process-wide, so a test may find some already compiled by an
 * earlier one. The racing test therefore counts the uncompiled ones before it starts, which keeps
 * the tests independent of their order.
 */
#include "kl/d2/patterns.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace ovik_kl::d2 {
namespace {

// A match anywhere in `hit` is enough, while `miss` must hold none at all, so each miss stays
// close to the accepted form: "2025/03-07" passes as an ISO date and "2025-3-07" fails on its
// one-digit month.
struct Probe {
  const core::LazyRegex* pattern;
  std::string hit;
  std::string miss;
};

TEST(Patterns, ProbeTable) {
  const std::vector<Probe> probes = {
      {&BASE_URL_V1_SUFFIX_RE, "https://api.example.com/v1/", "https://api.example.com/v1/x"},
      {&BASE_URL_SCHEME_RE, "HTTPS://host", "host:8080/path"},
      {&LEADING_THE_RE, "\u00A0The Co", "Theodore"},
      {&HEADER_BLOCK_END_RE, "Subject: x\r\n \t\r\nbody", "Subject: x\r\n body"},
      {&RFC2822_DATE_RE, "Fri, 7 Mar 2025 14:05:09 +0100 (CET)", "Fri, 7 Mar 2025 14:05 CET"},
      {&DATE_HEADER_LINE_RE, "From: a\nDATE:\tFri, 7 Mar 2025", "From: a\nX-Date: Fri"},
      {&HEADER_FOLD_RE, "To: a,\r\n\tb", "To: a,\r\nb"},
      {&LOWER_NON_ALNUM_RE, "a b", "ab12"},
      {&NON_ALNUM_RE, "a_b", "aB12"},
      {&EDGE_DASH_RE, "a-", "a-b"},
      {&CANONICAL_ARTICLE_SLUG_RE, "q3-plan-2025", "q3--plan"},
      {&LAST_EXTENSION_RE, "notes.v2.txt", "notes."},
      {&RELAYED_SENDER_RE, "Milo via Slack", "viaSlack"},
      {&ENVELOPE_SENT_AT_RE, "2025-03-07T14:05:09.120+01:00", "2025-03-07T14:05:09Z\n"},
      {&END_OF_WEEK_RE, "end of the week", "end of week!"},
      {&END_OF_MONTH_RE, "end of month", "end of the months"},
      {&DUE_LEADING_THE_RE, "the\u3000friday", "theory"},
      {&DUE_LEADING_BY_RE, "due friday", "due"},
      {&DUE_WEEKDAY_RE, "next\u00A0friday", "next  friday 2"},
      {&DUE_ISO_DATE_RE, "2025/03-07", "2025-3-07"},
      {&DUE_DAY_MONTH_RE, "7th march, 2025", "7th march,2025"},
      {&DUE_MONTH_DAY_RE, "march 7th 2025", "march 7th,"},
      {&JS_WHITESPACE_RUN_RE, "a\uFEFFb", "a\u0085b"},
      {&JS_NUMERIC_LITERAL_RE, ".5e-3", "1e"},
      {&QUOTE_LEAD_IN_RE, "Her title is", "This"},
  };
  // The first dereference reaches the LazyRegex and its arrow gives the compiled regex; pattern()
  // is asked of the LazyRegex itself, for the failure text.
  for (const auto& probe : probes) {
    EXPECT_TRUE((*probe.pattern)->is_match(probe.hit)) << probe.pattern->pattern() << " on " << probe.hit;
    EXPECT_FALSE((*probe.pattern)->is_match(probe.miss)) << probe.pattern->pattern() << " on " << probe.miss;
  }
  // Ties the table to the registry by count: a pattern added to all_patterns() without a probe row
  // here fails the test.
  EXPECT_EQ(probes.size(), all_patterns().size());
}

TEST(Patterns, RulesOfTheirUsers) {
  EXPECT_TRUE(RELAYED_SENDER_RE->is_match("Build (JIRA)"));
  EXPECT_FALSE(RELAYED_SENDER_RE->is_match("Milo via slackbot"));
  EXPECT_EQ(JS_WHITESPACE_RUN_RE->replace_all("a\u00A0\u00A0b\tc", " "), "a b c");
  // U+0085 is not whitespace in JavaScript, so it has to survive the collapse that turns the two
  // U+00A0 above into one space.
  EXPECT_EQ(JS_WHITESPACE_RUN_RE->replace_all("a\u0085b", " "), "a\u0085b");
  EXPECT_EQ(DUE_LEADING_BY_RE->replace_first("due friday", ""), "friday");
  // The inner call runs first and leaves dashes at both ends and between the words; the outer one
  // strips the ends and keeps the dash in the middle.
  EXPECT_EQ(EDGE_DASH_RE->replace_all(NON_ALNUM_RE->replace_all("  Q3 plan! ", "-"), ""), "Q3-plan");
  EXPECT_EQ(BASE_URL_V1_SUFFIX_RE->replace_first("https://h/v1/", ""), "https://h");

  auto date = RFC2822_DATE_RE->first_match("7 Mar 2025 14:05 GMT");
  ASSERT_TRUE(date);
  EXPECT_EQ(date->group(1), "7");
  EXPECT_EQ(date->group(2), "Mar");
  // An optional group that took no part in the match is reported as absent, so a caller must ask
  // before reading it.
  EXPECT_FALSE(date->has_group(6));  // no seconds
  auto line = DATE_HEADER_LINE_RE->first_match("Subject: s\nDate: Fri, 7 Mar 2025\nTo: b");
  ASSERT_TRUE(line);
  // The value stops at the line end, so "To: b" stays out of the group.
  EXPECT_EQ(line->group(1), "Fri, 7 Mar 2025");
}

TEST(Patterns, SplicedTextsEqualTheirConstruction) {
  const std::string ws = js_whitespace_bracket();
  EXPECT_EQ(ws, "[" + std::string(js_whitespace_class) + "]");
  // The equalities here take the class from the same constant on both sides; the size is what
  // notices a character lost from the class itself.
  EXPECT_EQ(js_whitespace_class.size(), 96u);
  EXPECT_EQ(JS_WHITESPACE_RUN_RE.pattern(), ws + "+");
  EXPECT_EQ(DUE_LEADING_THE_RE.pattern(), "^the" + ws + "+");
  EXPECT_EQ(DUE_LEADING_BY_RE.pattern(), "^(?:by|on|before|until|due)" + ws + "+");
  EXPECT_EQ(DUE_WEEKDAY_RE.pattern(), "^(?:(this|next)" + ws + "+)?([a-z]+)$");
  EXPECT_EQ(DUE_DAY_MONTH_RE.pattern(),
            "^([0-9]{1,2})(?:st|nd|rd|th)?" + ws + "+([a-z]+)(?:,?" + ws + "+([0-9]{4}))?$");
  EXPECT_EQ(DUE_MONTH_DAY_RE.pattern(),
            "^([a-z]+)" + ws + "+([0-9]{1,2})(?:st|nd|rd|th)?(?:,?" + ws + "+([0-9]{4}))?$");
  EXPECT_EQ(LEADING_THE_RE.pattern(), "(?i)^" + ws + "*the(?![\\p{L}\\p{N}\\p{M}])");
}

TEST(Patterns, AlnumRuns) {
  // Capitals separate runs just as punctuation does, so "Cd_ef" loses its "C" and gives "d" and
  // "ef".
  EXPECT_EQ(alnum_runs("ab-12 Cd_ef"), (std::vector<std::string>{"ab", "12", "d", "ef"}));
  EXPECT_EQ(alnum_runs("(!)"), std::vector<std::string>{});
  EXPECT_EQ(alnum_runs("caf\u00e9s9"), (std::vector<std::string>{"caf", "s9"}));
}

TEST(Patterns, RacingFirstUsesCompileEachPatternOnce) {
  const auto patterns = all_patterns();
  std::size_t uncompiled = 0;
  for (const auto* p : patterns) uncompiled += p->compiled() ? 0 : 1;
  const std::uint64_t before = core::regex_compile_count();
  constexpr int kThreads = 8;
  // Holds the threads back until all eight have arrived, so that their first uses overlap.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (const auto* p : patterns) (void)(*p)->is_match("2025-03-07");
    });
  }
  // The threads hold references to locals of this test and add to the compile count, so they must
  // end before the count is read.
  for (auto& th : threads) th.join();
  // With all 25 patterns uncompiled, eight threads make 200 calls, yet the count may rise by 25
  // only.
  EXPECT_EQ(core::regex_compile_count() - before, uncompiled);
  for (const auto* p : patterns) EXPECT_TRUE(p->compiled());
}

}  // namespace
}  // namespace ovik_kl::d2
