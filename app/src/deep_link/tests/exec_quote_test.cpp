#include "app/src/deep_link/exec_quote.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace zelto::deep_link {
namespace {

struct QuoteCase {
  std::string_view argument;
  std::string_view in_the_file;
};

TEST(DesktopExecQuote, QuotesEscapesAndDoublesPercentInThatOrder) {
  const std::vector<QuoteCase> cases = {
      {"/opt/Zelto.AppImage", "/opt/Zelto.AppImage"},
      {"--hidden", "--hidden"},
      {"/a$b", R"("/a\\$b")"},
      {"/a%b", "/a%%b"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/my apps/Zelto", R"("/my apps/Zelto")"},
      {"/a`b", R"("/a\\`b")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a'b", R"("/a'b")"},
      {"/a b%c", R"("/a b%%c")"},
      // A tab and a line feed are reserved (quoted), then written as value escapes; a
      // carriage return is not reserved, only escaped.
      {"/a\tb", R"("/a\tb")"},
      {"/a\nb", R"("/a\nb")"},
      {"/a\rb", R"(/a\rb)"},
      {"", ""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(desktop_exec_quote(c.argument), c.in_the_file) << c.argument;
  }
}

}  // namespace
}  // namespace zelto::deep_link
