#include "kl/js/quoted_literal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovik_kl::js {
namespace {

TEST(QuotedLiteral, EscapesTheTableAndKeepsEverythingElse) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"w", R"("w")"},
      {R"(s"1)", R"("s\"1")"},
      {R"(a\b)", R"("a\\b")"},
      {"tab\there", R"("tab\there")"},
      {"cr\rlf\n", R"("cr\rlf\n")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"del\x7f", R"("del\u{7f}")"},
      // C1 controls are control characters as well; the letters after them are not.
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u{80}\\u{9f}\xc2\xa0\""},
      // The single quote, non-ASCII letters and emoji stay as they are.
      {"it's \xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x8d", "\"it's \xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x8d\""},
      // A byte that is not UTF-8 is kept, not dropped or replaced.
      {"a\xff" "b", "\"a\xff" "b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_literal(c.text), c.quoted) << c.quoted;
  }
}

TEST(QuotedLiteral, AppendsAfterWhatIsThere) {
  std::string out = "the world ";
  append_quoted_literal(out, "x\"y");
  EXPECT_EQ(out, R"(the world "x\"y")");
}

}  // namespace
}  // namespace ovik_kl::js
