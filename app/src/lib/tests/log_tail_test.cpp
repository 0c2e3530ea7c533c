// The end of a text and of a real log file in a temp folder.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "app/src/lib/log_tail.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::lib {
namespace {

using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

/// "line 1\n" … "line <count>\n".
std::string numbered_lines(std::size_t count, std::string_view end = "\n") {
  std::string text;
  for (std::size_t i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i);
    text += end;
  }
  return text;
}

/// "line <first>" … "line <last>" joined by "\n".
std::string joined_lines(std::size_t first, std::size_t last) {
  std::string text;
  for (std::size_t i = first; i <= last; ++i) {
    if (i > first) text += '\n';
    text += "line " + std::to_string(i);
  }
  return text;
}

TEST(TailLines, CutsTheEndOffATable) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", 200, ""},
      {"\n", 200, ""},
      {"a\nb\nc", 200, "a\nb\nc"},
      {"a\nb\n", 1, "b"},
      {"a\r\nb\r\nc\r\n", 200, "a\nb\nc"},
      {"a\r\nb", 5, "a\nb"},
      {"a\n\nb\n", 2, "\nb"},
      {"a\rb\n", 5, "a\rb"},  // a "\r" not before "\n" stays
      {"a\nb\nc\n", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tail_lines(c.text, c.n), c.expected) << "text: " << testing::PrintToString(std::string(c.text));
  }
}

TEST(LogTailBody, AnswersTheLastTwoHundredLinesOfTheFile) {
  const TempDir dir;
  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {numbered_lines(150), joined_lines(1, 150)},
      {numbered_lines(1000), joined_lines(801, 1000)},
      {numbered_lines(1000, "\r\n"), joined_lines(801, 1000)},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string file = dir.file("app.log");
    write_file(file, c.content);
    auto tail = log_tail_body(file);
    ASSERT_TRUE(tail) << tail.error();
    EXPECT_EQ(*tail, c.expected);
  }
}

TEST(LogTailBody, AMissingOrNonUtf8FileIsAReadError) {
  const TempDir dir;
  const std::string missing = dir.file("missing.log");
  auto absent = log_tail_body(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "read " + missing + ": No such file or directory");

  const std::string broken = dir.file("broken.log");
  write_file(broken, "fine line\nbad \xff byte\n");
  auto invalid = log_tail_body(broken);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "read " + broken + ": " + std::string(kNotUtf8Text));

  auto folder = log_tail_body(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace zelto::lib
