#include "app/src/bin/zelto/output/text_output.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "connectors/runner/construction_result.hpp"
#include "kl/js/json.hpp"

namespace zelto::cli {
namespace {

using testing::CapturedOutput;
using zelto::testing::ScopedEnv;

std::string table_text(const std::vector<std::string_view>& headers, const std::vector<TableRow>& rows,
                       std::size_t width) {
  CapturedOutput output;
  print_table(output, headers, rows, width);
  EXPECT_EQ(output.err_text(), "");
  return output.out_text();
}

std::string repeated_text(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Both ends of a pipe, closed when the test ends.
struct WidthPipe {
  WidthPipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~WidthPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST(TerminalWidth, ColumnsIsReadWhenTheDescriptorIsNoTerminal) {
  struct Case {
    std::optional<std::string> columns;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 100},
      {"+80", 80},
      {"80", 80},
      {" 80", 100},
      {"80 ", 100},
      {"-80", 100},
      {"abc", 100},
      {"8a", 100},
      {"", 100},
      {"+", 100},
      {"++80", 100},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 100},
      {"99999999999999999999", 100},
      {"\xEF\xBC\x98", 100},  // a full-width digit eight is no digit here
  };
  WidthPipe pipe;
  for (const Case& c : cases) {
    ScopedEnv columns("COLUMNS", c.columns);
    EXPECT_EQ(terminal_width_of(pipe.fds[1]), c.width) << c.columns.value_or("(unset)");
  }
}

TEST(TerminalWidth, ATerminalsOwnColumnCountComesBeforeColumns) {
  int primary = -1;
  int secondary = -1;
  ASSERT_EQ(::openpty(&primary, &secondary, nullptr, nullptr, nullptr), 0);
  ScopedEnv columns("COLUMNS", "30");
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 57;
  ASSERT_EQ(::ioctl(secondary, TIOCSWINSZ, &size), 0);
  EXPECT_EQ(terminal_width_of(secondary), 57u);
  // A terminal that reports no columns leaves the choice to COLUMNS.
  size.ws_col = 0;
  ASSERT_EQ(::ioctl(secondary, TIOCSWINSZ, &size), 0);
  EXPECT_EQ(terminal_width_of(secondary), 30u);
  ::close(secondary);
  ::close(primary);
}

// Standard output sent to a file, with COLUMNS unset: every table is laid out for 100.
TEST(TerminalWidth, StandardOutputRedirectedToAFileGivesOneHundred) {
  std::fflush(stdout);
  char name[] = "/tmp/zelto-width-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(file, STDOUT_FILENO), 0);
  std::size_t width = 0;
  {
    ScopedEnv columns("COLUMNS", std::nullopt);
    width = terminal_width();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  ::unlink(name);
  EXPECT_EQ(width, 100u);
}

TEST(TruncateToWidth, CutsByCharactersAndEndsWithTheEllipsis) {
  struct Case {
    std::string_view text;
    std::size_t width;
    std::string_view cut;
  };
  const std::vector<Case> cases = {
      {"abcdef", 4, "abc\xE2\x80\xA6"},
      {"abc", 3, "abc"},
      {"abc", 4, "abc"},
      {"abc", 0, ""},
      {"", 0, ""},
      {"", 5, ""},
      {"ab", 1, "\xE2\x80\xA6"},
      {"a", 1, "a"},
      // Multi-byte characters count one each, and a cut never splits one.
      {"Zo\xC3\xAB \xC3\x9Cnal", 8, "Zo\xC3\xAB \xC3\x9Cnal"},
      {"Zo\xC3\xAB \xC3\x9Cnal", 4, "Zo\xC3\xAB\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80\xE2\x80\xA6"},
      {"\xE4\xB8\xAD\xE6\x96\x87", 2, "\xE4\xB8\xAD\xE6\x96\x87"},  // wide characters count one each
      {"\xE2\x80\xA6\xE2\x80\xA6\xE2\x80\xA6", 3, "\xE2\x80\xA6\xE2\x80\xA6\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_to_width(c.text, c.width), c.cut) << c.text << " to " << c.width;
    EXPECT_LE(character_count(truncate_to_width(c.text, c.width)), c.width);
  }
}

TEST(PrintTable, FillsByCharactersAndFitsTheLastColumnToTheTerminal) {
  const std::string xs = repeated_text("x", 30);
  EXPECT_EQ(table_text({"id", "name", "note"}, {{"a1", "Zo\xC3\xAB \xC3\x9Cnal", xs}}, 30),
            "id  name      note\n"
            "a1  Zo\xC3\xAB \xC3\x9Cnal  " +
                repeated_text("x", 15) + "\xE2\x80\xA6\n");

  // Two headers of 2 and 7 characters, a last cell of 19 on 20 columns: the fixed part
  // is 4, so the cell is cut to 15 characters and the ellipsis.
  EXPECT_EQ(table_text({"ab", "snippet"}, {{"k", repeated_text("s", 19)}}, 20),
            "ab  snippet\n"
            "k   " +
                repeated_text("s", 15) + "\xE2\x80\xA6\n");
}

TEST(PrintTable, ShortRowsEndWithoutTrailingSpacesAndLongRowsLoseTheirSurplus) {
  EXPECT_EQ(table_text({"id", "name", "note"}, {{"b2"}, {"c3", "Cleo"}, {"d4", "Dan", "n", "surplus"}, {}}, 80),
            "id  name  note\n"
            "b2\n"
            "c3  Cleo\n"
            "d4  Dan   n\n"
            "\n");
  // An empty middle cell before an empty last one leaves nothing after the first.
  EXPECT_EQ(table_text({"a", "b", "c"}, {{"1", "", ""}}, 80), "a  b  c\n1\n");
  // Trailing Unicode white space of the last cell goes too; leading fill stays.
  EXPECT_EQ(table_text({"a", "b"}, {{"", "x\xE3\x80\x80 \xC2\xA0"}}, 80), "a  b\n   x\n");
}

TEST(PrintTable, TheLastColumnKeepsItsFloorWhenTheOthersLeaveNoRoom) {
  const std::string wide = repeated_text("w", 200);
  const std::string long_header = repeated_text("h", 20);
  EXPECT_EQ(table_text({"first", long_header}, {{wide, "value that is long"}}, 30),
            "first" + repeated_text(" ", 197) + repeated_text("h", 11) + "\xE2\x80\xA6\n" + wide + "  value that \xE2\x80\xA6\n");
  // Twelve holds for a short header too.
  EXPECT_EQ(table_text({"first", "note"}, {{wide, "value that is long"}}, 30),
            "first" + repeated_text(" ", 197) + "note\n" + wide + "  value that \xE2\x80\xA6\n");
  // A terminal of 0 columns (COLUMNS=0) gives the last column its floor alone.
  EXPECT_EQ(table_text({"id", "snippet"}, {{"1", "a snippet of some length"}}, 0),
            "id  snippet\n"
            "1   a snippet o\xE2\x80\xA6\n");
}

TEST(TruncateAround, TheCutKeepsTheMatchInSight) {
  const std::string cut = "\xE2\x80\xA6";
  struct Case {
    std::string text;
    std::size_t width, at, length;
    std::string expected;
  };
  const std::vector<Case> cases{
      // Fits, or the plain cut already shows the match.
      {"short", 12, 0, 5, "short"},
      {"the plan is on for May", 12, 4, 4, "the plan is" + cut},
      // The match near the end: a leading mark alone.
      {"a long lead-in before the plan", 12, 26, 4, cut + "re the plan"},
      // In the middle: both marks, the match centred in the room between them.
      {"a long lead-in before the plan and a long tail after it", 12, 26, 4, cut + "he plan an" + cut},
      // A match wider than the room shows from its start.
      {"a long lead-in before the planning meeting was moved", 12, 26, 16, cut + "planning m" + cut},
      // Characters, not bytes: the window never splits one.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 plan \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 8, 7, 4,
       cut + " plan " + cut},
      {"anything", 0, 3, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string out = truncate_around(c.text, c.width, c.at, c.length);
    EXPECT_EQ(out, c.expected);
    EXPECT_LE(character_count(out), c.width);
  }
}

TEST(PrintTable, CellsOfTheLastColumnNeverWidenIt) {
  // The natural width of the last column is its header, so a terminal that is wide
  // enough gives it the rest of the line, and its cells are only cut, never filled.
  const ColumnLayout layout = table_layout({"id", "note"}, {{"1", repeated_text("n", 50)}}, 30);
  EXPECT_EQ(layout.widths, (std::vector<std::size_t>{2, 4}));
  EXPECT_EQ(layout.last_width, 26u);
  EXPECT_EQ(format_row(layout, std::vector<std::string_view>{"1", "short"}), "1   short");
}

TEST(PrintTable, ABreakInACellIsPrintedUnchangedAndCountsAsOneCharacter) {
  EXPECT_EQ(table_text({"a", "b"}, {{"x\ny", "z"}}, 80), "a    b\nx\ny  z\n");
}

TEST(PrintTable, NoHeadersPrintsNothingAtAll) {
  EXPECT_EQ(table_text({}, {{"a", "b"}}, 80), "");
  EXPECT_EQ(table_text({"only"}, {}, 80), "only\n");
}

// The table reaches the output in pieces that each end at a line's end, however many
// rows it has.
TEST(PrintTable, EveryWriteHoldsWholeLines) {
  class Pieces final : public Output {
   public:
    void out(std::string_view bytes) override { pieces.emplace_back(bytes); }
    void err(std::string_view bytes) override { pieces.emplace_back(bytes); }
    std::vector<std::string> pieces;
  };
  std::vector<TableRow> rows;
  for (int i = 0; i < 20000; ++i) rows.push_back({std::to_string(i), "row text " + std::to_string(i)});
  Pieces output;
  print_table(output, {"n", "text"}, rows, 80);
  ASSERT_GT(output.pieces.size(), 1u);
  std::string whole;
  for (const std::string& piece : output.pieces) {
    ASSERT_FALSE(piece.empty());
    EXPECT_EQ(piece.back(), '\n');
    whole += piece;
  }
  EXPECT_EQ(whole, table_text({"n", "text"}, rows, 80));
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 20001);
}

TEST(PrintKeyValues, FillsEveryLabelToTheWidestAndKeepsTheFillOfAnEmptyValue) {
  CapturedOutput output;
  print_key_values(output, {{"ab", "first"}, {"identities", "0"}, {"ab", ""}, {"\xC3\xA9t\xC3\xA9", "multi"}});
  EXPECT_EQ(output.out_text(),
            "ab          first\n"
            "identities  0\n"
            "ab          \n"
            "\xC3\xA9t\xC3\xA9         multi\n");
  const std::string text = output.out_text();
  // Every value starts in column 13.
  EXPECT_EQ(text.find("first"), 12u);

  CapturedOutput none;
  print_key_values(none, {});
  EXPECT_EQ(none.out_text(), "");
}

TEST(CollapseWhitespace, JoinsTheWordsBetweenUnicodeWhiteSpaceRuns) {
  struct Case {
    std::string_view text;
    std::string_view collapsed;
  };
  const std::vector<Case> cases = {
      {"  a\t\n b  ", "a b"},
      {"", ""},
      {" \t\r\n\v\f ", ""},
      {"one", "one"},
      {"a\xC2\xA0\xC2\x85" "b", "a b"},                   // U+00A0, U+0085
      {"a\xE3\x80\x80" "b\xE2\x80\xA8" "c\xE2\x80\xAF" "d", "a b c d"},  // U+3000, U+2028, U+202F
      {"a\xE1\x9A\x80" "b\xE2\x80\x8A" "c\xE2\x81\x9F" "d", "a b c d"},  // U+1680, U+200A, U+205F
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},        // U+200B is no white space
      {"a\xEF\xBB\xBF" "b", "a\xEF\xBB\xBF" "b"},        // nor is U+FEFF
      {"a\x1c" "b", "a\x1c" "b"},                         // nor the information separators
      {"Zo\xC3\xAB  \xC3\x9Cnal", "Zo\xC3\xAB \xC3\x9Cnal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collapse_whitespace(c.text), c.collapsed) << c.text;
    EXPECT_EQ(one_line(c.text), c.collapsed) << c.text;
  }
}

TEST(FieldText, GivesStringsUnquotedAndOtherValuesAsCompactJson) {
  const auto object = ovik_kl::js::parse_json_object(
      R"({"s":"te\"xt","n":null,"i":7,"d":2.0,"b":true,"a":[1,"a"],"o":{"k":"v"},"e":""})");
  ASSERT_TRUE(object.has_value());
  struct Case {
    std::string_view key;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"s", "te\"xt"}, {"n", ""},          {"missing", ""},        {"i", "7"}, {"d", "2.0"},
      {"b", "true"},   {"a", "[1,\"a\"]"}, {"o", "{\"k\":\"v\"}"}, {"e", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field_text(*object, c.key), c.text) << c.key;
    EXPECT_EQ(json_text_field(*object, c.key), c.text) << c.key;
  }
}

TEST(ConstructionSummary, ListsTheChipsTheRecordsAndTheSkippedParts) {
  runner::ConstructionResult result;
  EXPECT_EQ(construction_summary(result), "");
  result.capabilities = {{"network", "People", 12}, {"projects", "Programs", 3}};
  EXPECT_EQ(construction_summary(result), "network=12 projects=3");
  result.surfaced = runner::Surfaced{40, {}};
  result.plan.skipped = {"briefing", "projects"};
  EXPECT_EQ(construction_summary(result), "network=12 projects=3 records=40 skipped=briefing,projects");
  result.capabilities.clear();
  result.surfaced.reset();
  EXPECT_EQ(construction_summary(result), "skipped=briefing,projects");
}

}  // namespace
}  // namespace zelto::cli
