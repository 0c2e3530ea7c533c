// Text redaction: the patterns' step-limit answer, the apostrophe rule and the caps.

#include <gtest/gtest.h>

#include <string>

#include "boost/json/value.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/text_scrub.hpp"

namespace tellvane {
namespace {

ScrubContext context_with_home(std::optional<std::string> home) {
  ScrubContext context;
  context.home_dir = std::move(home);
  return context;
}

TEST(ScrubText, TableOfTexts) {
  struct Case {
    std::string text;
    bool web;
    std::string expected;
  };
  const Case cases[] = {
      {R"(say "a \"b\" c" then)", false, R"(say "<text>" then)"},
      {"unclosed \" quote", false, "unclosed \" quote"},
      {"line \"one\ntwo\"", false, "line \"<text>\""},  // a span may cross lines
      {"esc \"a\\\nb\" end", false, "esc \"a\\\nb\" end"},  // but no escaped line feed
      {"Ana@Example.COM wrote", false, "<email> wrote"},
      {"C:\\Users\\ana\\x", false, "C:\\Users\\ana\\x"},
      {"\\home\\ana\\notes.txt", false, "~\\notes.txt"},
      {"l'été 'a@b' it's", true, "l’été '<text>' it’s"},
      {"'x' and ' y'", true, "'x' and '<text>'"},
      {"bearer tok \"q\"", false, "bearer [redacted] \"<text>\""},
  };
  const ScrubContext context = context_with_home("/home/ana");
  for (const Case& c : cases) EXPECT_EQ(scrub_text(context, c.text, c.web), c.expected) << c.text;
}

TEST(ScrubText, CapsCountCharacters) {
  std::string e301;
  for (int i = 0; i < 301; ++i) e301 += "\xC3\xA9";
  EXPECT_EQ(cap_chars(e301, 300), e301.substr(0, 600));
  EXPECT_EQ(cap_chars(e301, 301), e301);
  EXPECT_EQ(cap_chars("\xF0\x9F\x98\x80z", 1), "\xF0\x9F\x98\x80");
  const ScrubContext context = context_with_home(std::nullopt);
  EXPECT_EQ(scrub_short_text(context, "ana@example.com and more", 9), "<email> a");
}

TEST(ScrubText, AdversarialTextsStayLinearAndAreRedacted) {
  // Unmatched quotes and bare at-signs by the ten thousand: possessive and bounded
  // patterns keep the work linear, and the redaction still applies before the cap.
  const ScrubContext context = context_with_home(std::nullopt);
  std::string pairs;
  for (int i = 0; i < 125; ++i) pairs += "\"<text>\"";
  EXPECT_EQ(scrub_text(context, std::string(20001, '"'), false), pairs);
  std::string ats;
  for (int i = 0; i < 10000; ++i) ats += "a@";
  EXPECT_EQ(scrub_text(context, ats, false), ats.substr(0, 1000));
}

TEST(ScrubAllStrings, ReachesEveryTextButNotNames) {
  auto value = ovik_kl::js::parse_json(R"({"/home/ana":["/home/ana/a",{"k":"x@y.org"}],"n":1.5})");
  ASSERT_TRUE(value);
  scrub_all_strings(context_with_home("/home/ana/"), *value);
  EXPECT_EQ(ovik_kl::js::js_stringify(*value), R"({"/home/ana":["~/a",{"k":"<email>"}],"n":1.5})");
}

}  // namespace
}  // namespace tellvane
