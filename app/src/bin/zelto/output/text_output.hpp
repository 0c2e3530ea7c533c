#pragma once
// What the tool prints for people: tables fitted to the terminal, label and value blocks,
// and one-line text helpers. Every width, fill and cut counts Unicode scalar values of
// the UTF-8 text (never bytes, UTF-16 units or display cells), and a cut never splits a
// character's bytes. Everything goes to standard output one complete line at a time;
// nothing here fails on a text's content.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/bin/zelto/output/output.hpp"
#include "kl/js/json_view.hpp"

namespace zelto::runner {
struct ConstructionResult;
}  // namespace zelto::runner

namespace zelto::cli {

/// One row of cells of a table, in column order.
using TableRow = std::vector<std::string>;

/// (label, value) pairs of a record view; the labels are the caller's texts.
using KeyValueRows = std::vector<std::pair<std::string_view, std::string>>;

/// The width used when neither the terminal nor `COLUMNS` gives one.
inline constexpr std::size_t kDefaultTerminalWidth = 100;

/// The `COLUMNS` rule: an unsigned base-10 number that fits 64 bits, one leading "+"
/// allowed; nothing for an empty text, a lone sign, a minus sign, any other character
/// (spaces included) or overflow.
std::optional<std::uint64_t> parse_columns(std::string_view text);

/// The columns of the terminal behind `fd` when it is one and reports a count other than
/// 0; otherwise `COLUMNS` when it parses; otherwise 100.
std::size_t terminal_width_of(int fd);

/// `terminal_width_of` standard output.
std::size_t terminal_width();

/// The width help is wrapped to: `COLUMNS` when it parses to a count other than 0, else
/// the columns of the terminal behind standard output, else 100.
std::size_t help_width();

/// The number of characters (Unicode scalar values) of a UTF-8 text.
std::size_t character_count(std::string_view text);

/// The text when it has at most `width` characters; the empty text for width 0; else its
/// first width - 1 characters and "…", so a cut text has exactly `width` characters.
std::string truncate_to_width(std::string_view text, std::size_t width);

/// The text cut to `width` characters so that the characters from `match_at` (counted
/// from 0) to `match_at + match_length` show: `truncate_to_width` when that cut keeps
/// them; else a window with "…" in place of what is cut at either end, the match as
/// near its middle as the text allows (as much of the match as fits when it alone is
/// wider). The empty text for width 0.
std::string truncate_around(std::string_view text, std::size_t width, std::size_t match_at, std::size_t match_length);

/// The widths a table's lines are laid out with, computed once per table.
struct ColumnLayout {
  /// One per header; the last column's entry is its header's width.
  std::vector<std::size_t> widths;
  /// What the last column is cut to.
  std::size_t last_width = 0;

  std::size_t column_count() const { return widths.size(); }
};

/// The layout of a table for a terminal of `terminal` columns: every column but the last
/// as wide as its widest cell or header, the last one given the rest of the terminal but
/// never less than 12 characters. Cells of the last column never widen it.
ColumnLayout table_layout(const std::vector<std::string_view>& headers, const std::vector<TableRow>& rows,
                          std::size_t terminal);

/// One line of a table, without its line feed: each cell filled to its column's width
/// and followed by two spaces, the last one cut to `last_width`, trailing Unicode white
/// space removed. Cells past the layout's columns are dropped; missing ones are empty.
std::string format_row(const ColumnLayout& layout, std::span<const std::string_view> cells);

/// `format_row` appended to `out`, with its line feed.
void append_row_line(std::string& out, const ColumnLayout& layout, std::span<const std::string_view> cells);

/// Prints the header line and then every row in the given order, laid out for
/// `terminal_width()` columns. Without headers nothing is printed, the rows neither.
void print_table(Output& output, const std::vector<std::string_view>& headers, const std::vector<TableRow>& rows);

/// The same for a terminal of `terminal` columns.
void print_table(Output& output, const std::vector<std::string_view>& headers, const std::vector<TableRow>& rows,
                 std::size_t terminal);

/// One line per pair: the label filled with spaces to the widest label, two spaces, the
/// value. The line is not trimmed, so an empty value keeps its fill. Nothing for no
/// pairs.
void print_key_values(Output& output, const KeyValueRows& rows);

/// The text split at runs of Unicode White_Space and joined again with one space: no
/// white space at either end, and a text of white space alone becomes empty.
std::string collapse_whitespace(std::string_view text);

/// The name the read commands' answers use for `collapse_whitespace`.
inline std::string one_line(std::string_view text) { return collapse_whitespace(text); }

/// A member of an object as display text: "" for a missing member or null, a string's
/// own text unquoted, and the compact JSON text of any other value.
std::string field_text(ovik_kl::js::ObjectView object, std::string_view key);

/// The name the read commands' answers use for `field_text`.
inline std::string json_text_field(ovik_kl::js::ObjectView object, std::string_view key) {
  return field_text(object, key);
}

/// The one-line summary of a first build: "entity=count" for each capability chip,
/// "records=N" when the surfaced part is there, "skipped=a,b" when parts were skipped,
/// joined with one space; "" when there is none of these.
std::string construction_summary(const runner::ConstructionResult& result);

}  // namespace zelto::cli
