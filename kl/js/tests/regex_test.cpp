#include "kl/js/regex.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::js {
namespace {

struct Probe {
  const char* pattern;
  std::string text;
  bool matches;
};

// Each row pins one rule of the dialect where PCRE2's defaults differ from it.
TEST(Regex, DialectProbes) {
  const std::vector<Probe> probes = {
      {R"(\s)", "\u00A0", true},                   // no-break space is White_Space
      {R"(\s)", "\u0085", true},                   // NEL is White_Space
      {R"(\s)", "\uFEFF", false},                  // BOM is not
      {R"(\s)", "\u180E", false},                  // nor the Mongolian vowel separator
      {R"(^[x\s]$)", "\u0085", true},              // inside a class: the same set
      {R"(^[^\s]$)", "\u180E", true},
      {R"(^[^\s]$)", "\u3000", false},
      {R"(^[\S]$)", "\u2028", false},
      {R"(\u{2019})", "we\u2019ll", true},         // braced code point escape
      {R"([\u{2000}-\u{200A}])", "\u2005", true},  // ... also inside a class
      {R"(^a$)", "a\n", false},                    // "$" only at the very end
      {R"(^a$)", "a", true},
      {R"((?m)^b$)", "a\nb\nc", true},             // (?m) anchors at LF
      {R"((?m)^b$)", "a\rb\rc", false},            // ... and at nothing else
      {R"((?m)^b$)", "a\u2028b\u2028c", false},
      {R"((?m)^$)", "a\n", true},                  // ^ after a final LF
      {R"(a.b)", "a\rb", true},                    // "." excludes LF only
      {R"(a.b)", "a\nb", false},
      {R"((?s)a.b)", "a\nb", true},
      {R"((?-u:\b)ab(?-u:\b))", "x ab y", true},   // ASCII word boundary
      {R"((?-u:\b)ab(?-u:\b))", "éabé", true},     // a non-ASCII letter is a non-word character
      {R"((?-u:\b)ab(?-u:\b))", "_ab", false},
      {R"((?i)(?-u:\b)k(?-u:\b))", "\u212A", false},  // Kelvin sign is not ASCII "k"
      {R"((?i)(?-u:\b)k(?-u:\b))", " K ", true},
      {R"((?i)straße)", "STRAßE", true},
      {R"(\p{L}\p{M})", "e\u0301", true},
      {R"((?<=[.!?])\s+)", "a. b", true},          // look-behind
      {R"([^\p{L}\p{N}'-]+)", "dax-orr", false},
  };
  for (const auto& probe : probes) {
    Regex re(probe.pattern);
    EXPECT_EQ(re.is_match(probe.text), probe.matches) << probe.pattern << " on " << probe.text;
  }
}

TEST(Regex, WhiteSpaceClassIsTheUnicodeProperty) {
  Regex re(R"(^\s$)");
  Regex not_space(R"(^\S$)");
  for (char32_t c = 0; c < 0x3100; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    std::string text;
    js::append_utf8(text, c);
    ASSERT_EQ(re.is_match(text), js::is_unicode_white_space(c)) << static_cast<std::uint32_t>(c);
    ASSERT_NE(not_space.is_match(text), js::is_unicode_white_space(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(Regex, FirstMatchGivesByteAndUtf16Offsets) {
  Regex re(R"((\p{L}+)-(\d+)?(x)?)");
  const std::string text = "😀 é-42";
  auto m = re.first_match(text);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->groups.size(), 4u);
  EXPECT_EQ(m->text(), "é-42");
  EXPECT_EQ(m->begin(), 5u);  // 4 bytes of the emoji + a space
  EXPECT_EQ(m->whole().begin16, 3u);
  EXPECT_EQ(m->whole().end16, 7u);
  EXPECT_EQ(m->group(1), "é");
  EXPECT_EQ(m->groups[2].begin16, 5u);
  EXPECT_EQ(m->group(2), "42");
  EXPECT_FALSE(m->has_group(3));
  EXPECT_EQ(m->group(3), "");
  EXPECT_EQ(js::utf16_slice(text, m->whole().begin16, m->whole().end16), "é-42");

  auto later = Regex(R"(\d)").first_match("1a2", 1);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->begin(), 2u);
  EXPECT_FALSE(Regex("^a").first_match("aa", 1));  // "^" is the text's start, not the search's
}

TEST(Regex, AllMatchesAndReplacements) {
  Regex runs(R"([A-Za-z0-9]+)");
  std::vector<std::string> found;
  for (const auto& m : runs.all_matches("ab-12 Cd_ef")) found.emplace_back(m.text());
  EXPECT_EQ(found, (std::vector<std::string>{"ab", "12", "Cd", "ef"}));

  // A scan counts UTF-16 units on from each match: the emoji is two units.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& m : Regex(R"([ab]+|(?<=(\p{L})) )").all_matches("\u00e9 aa\U0001F600b\u00e9 ")) {
    spans.emplace_back(m.whole().begin16, m.whole().end16);
  }
  EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {2, 4}, {6, 7}, {8, 9}}));

  Regex space(R"(\s+)");
  EXPECT_EQ(space.replace_all(" a \u00A0b\t\tc ", " "), " a b c ");
  EXPECT_EQ(space.replace_first("a  b  c", "_"), "a_b  c");
  EXPECT_EQ(space.replace_n("a b c d", 2, "$1\\0"), "a$1\\0b$1\\0c d");  // replacement is literal
  EXPECT_EQ(space.replace_all("abc", "-"), "abc");

  // Empty matches: none is taken where the previous match ended.
  EXPECT_EQ(Regex("a*").replace_all("baaa", "-"), "-b-");
  EXPECT_EQ(Regex("x*").replace_all("ab", "-"), "-a-b-");
  EXPECT_EQ(Regex("x*").replace_all("é", "-"), "-é-");
  EXPECT_EQ(Regex("^-|-$").replace_all("-a-b-", ""), "a-b");
}

TEST(Regex, InvalidUtf8NeverCrashesAMatch) {
  Regex re(R"(\p{L}+)");
  const std::string text = std::string("ab\xFF\xC3") + "cd";
  std::vector<std::string> found;
  for (const auto& m : re.all_matches(text)) found.emplace_back(m.text());
  EXPECT_EQ(found, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_EQ(Regex(".").replace_all("\xFF", "x"), "\xFF");
}

TEST(Regex, BadFixedPatternIsAFault) {
  try {
    Regex re("(a");
    FAIL() << "compiled";
  } catch (const InternalFault& fault) {
    EXPECT_TRUE(std::string_view(fault.what()).starts_with("the fixed pattern \"(a\" compiles")) << fault.what();
  }
}

TEST(Regex, LazyPatternCompilesOnceUnderRacingFirstUse) {
  static const LazyRegex lazy{R"((?i)race\s+(\d+))"};
  const std::uint64_t before = regex_compile_count();
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const std::string text = "a RACE " + std::to_string(t);
      auto m = lazy->first_match(text);  // groups view the text
      seen[t] = m ? std::string(m->group(1)) : "none";
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(regex_compile_count() - before, 1u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], std::to_string(t));
  (void)lazy->is_match("race 1");
  EXPECT_EQ(regex_compile_count() - before, 1u);
}

TEST(Regex, LongLazyScanDoesNotExhaustTheEngine) {
  Regex block(R"((?is)<think>.*?</think>)");
  std::string text = "<think>" + std::string(2'000'000, 'x') + "</think>tail";
  EXPECT_EQ(block.replace_all(text, ""), "tail");
}

// A greedy run that gives back one character at a time costs steps in proportion to the
// text; on a text of several megabytes that passes the engine's default step limit, which
// must not turn a plain "no match" into a fault.
TEST(Regex, LinearBacktrackingOverAHugeTextIsNoFault) {
  Regex css(R"(^\s*[.#]?[\w-]+\s*\{[^}]*\}\s*$)");
  EXPECT_FALSE(css.is_match(std::string(6'000'000, 'a') + " b{}"));
  EXPECT_FALSE(css.is_match(std::string(6'000'000, ' ') + "x"));
  EXPECT_TRUE(css.is_match(std::string(6'000'000, 'a') + " {}"));
}

}  // namespace
}  // namespace ovik_kl::js
