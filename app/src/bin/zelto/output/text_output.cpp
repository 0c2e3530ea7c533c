#include "app/src/bin/zelto/output/text_output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "connectors/runner/construction_result.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/text.hpp"

namespace zelto::cli {

namespace js = ovik_kl::js;

namespace {

constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kGutter = "  ";
// The last column is never cut below this, however short its header: a column narrower
// than this shows too little of a cell to be read.
constexpr std::size_t kLastColumnFloor = 12;
// Table lines are handed to the output in pieces of about this size, whole lines each.
constexpr std::size_t kTableFlushBytes = std::size_t{64} << 10;

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset at which the text's character number `n` (from 0) begins, or the
// text's size when it has no more than `n` characters. Always a character boundary.
std::size_t offset_of_character(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_utf8_continuation(text[i])) continue;
    if (seen == n) return i;
    ++seen;
  }
  return text.size();
}

// Removes the Unicode White_Space characters at the end of `line`, not before `floor`.
void trim_white_space_end(std::string& line, std::size_t floor) {
  while (line.size() > floor) {
    std::size_t start = line.size() - 1;
    while (start > floor && is_utf8_continuation(line[start])) --start;
    if (js::unicode_white_space_at(line, start) != line.size() - start) return;
    line.resize(start);
  }
}

void append_column_fill(std::string& out, std::size_t width, std::size_t used) {
  if (width > used) out.append(width - used, ' ');
}

// Any ASCII byte that is White_Space: tab to carriage return, and the space.
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<std::uint64_t> parse_columns(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t terminal_width_of(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    if (auto parsed = parse_columns(columns)) return static_cast<std::size_t>(*parsed);
  }
  return kDefaultTerminalWidth;
}

std::size_t terminal_width() { return terminal_width_of(STDOUT_FILENO); }

std::size_t help_width() {
  if (const char* columns = std::getenv("COLUMNS")) {
    if (auto parsed = parse_columns(columns); parsed && *parsed != 0) return static_cast<std::size_t>(*parsed);
  }
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
  return kDefaultTerminalWidth;
}

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_utf8_continuation(c); }));
}

std::string truncate_to_width(std::string_view text, std::size_t width) {
  if (width == 0) return {};
  const std::size_t cut = offset_of_character(text, width - 1);
  if (cut == text.size() || offset_of_character(text.substr(cut), 1) == text.size() - cut) {
    // At most `width` characters: nothing, or one last character, follows the cut.
    return std::string(text);
  }
  std::string out;
  out.reserve(cut + kCutMark.size());
  out.append(text.substr(0, cut));
  out.append(kCutMark);
  return out;
}

std::string truncate_around(std::string_view text, std::size_t width, std::size_t match_at, std::size_t match_length) {
  const std::size_t count = character_count(text);
  match_at = std::min(match_at, count);
  const std::size_t match_end = std::min(count, match_at + match_length);
  // The plain cut keeps the first width - 1 characters; a window needs room for two marks
  // and a character.
  if (count <= width || match_end < width || width < 3) return truncate_to_width(text, width);
  std::size_t begin = 0;
  std::size_t room = width - 1;
  if (count - room <= match_at) {
    // The match is in the last width - 1 characters: a leading mark alone.
    begin = count - room;
  } else {
    // Both marks: the match in the middle of the room between them, or from its start
    // when it alone fills the room. The window ends before the text does, since it
    // starts no later than the match.
    room = width - 2;
    const std::size_t length = match_end - match_at;
    begin = length >= room ? match_at : match_at - std::min(match_at, (room - length) / 2);
    if (begin == 0) return truncate_to_width(text, width);
  }
  const std::size_t from = offset_of_character(text, begin);
  const std::size_t to = offset_of_character(text, begin + room);
  std::string out;
  out.reserve(to - from + 2 * kCutMark.size());
  out.append(kCutMark);
  out.append(text.substr(from, to - from));
  if (to < text.size()) out.append(kCutMark);
  return out;
}

ColumnLayout table_layout(const std::vector<std::string_view>& headers, const std::vector<TableRow>& rows,
                          std::size_t terminal) {
  ColumnLayout layout;
  layout.widths.reserve(headers.size());
  for (std::string_view header : headers) layout.widths.push_back(character_count(header));
  if (headers.empty()) return layout;
  const std::size_t last = headers.size() - 1;
  for (const TableRow& row : rows) {
    const std::size_t cells = std::min(row.size(), last);
    for (std::size_t i = 0; i < cells; ++i) layout.widths[i] = std::max(layout.widths[i], character_count(row[i]));
  }
  std::size_t fixed = 0;
  for (std::size_t i = 0; i < last; ++i) fixed += layout.widths[i] + kGutter.size();
  const std::size_t available = terminal > fixed ? terminal - fixed : 0;
  layout.last_width = std::max(available, kLastColumnFloor);
  return layout;
}

void append_row_line(std::string& out, const ColumnLayout& layout, std::span<const std::string_view> cells) {
  const std::size_t start = out.size();
  const std::size_t columns = layout.column_count();
  for (std::size_t i = 0; i < columns; ++i) {
    const std::string_view cell = i < cells.size() ? cells[i] : std::string_view();
    if (i + 1 == columns) {
      out.append(truncate_to_width(cell, layout.last_width));
    } else {
      out.append(cell);
      append_column_fill(out, layout.widths[i], character_count(cell));
      out.append(kGutter);
    }
  }
  trim_white_space_end(out, start);
  out.push_back('\n');
}

std::string format_row(const ColumnLayout& layout, std::span<const std::string_view> cells) {
  std::string line;
  append_row_line(line, layout, cells);
  line.pop_back();
  return line;
}

void print_table(Output& output, const std::vector<std::string_view>& headers, const std::vector<TableRow>& rows) {
  print_table(output, headers, rows, terminal_width());
}

void print_table(Output& output, const std::vector<std::string_view>& headers, const std::vector<TableRow>& rows,
                 std::size_t terminal) {
  if (headers.empty()) return;
  const ColumnLayout layout = table_layout(headers, rows, terminal);
  std::string buffer;
  buffer.reserve(kTableFlushBytes + 1024);
  append_row_line(buffer, layout, headers);
  std::vector<std::string_view> cells;
  cells.reserve(headers.size());
  for (const TableRow& row : rows) {
    cells.assign(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(std::min(row.size(), headers.size())));
    append_row_line(buffer, layout, cells);
    if (buffer.size() >= kTableFlushBytes) {
      output.out(buffer);
      buffer.clear();
    }
  }
  if (!buffer.empty()) output.out(buffer);
}

void print_key_values(Output& output, const KeyValueRows& rows) {
  if (rows.empty()) return;
  std::size_t label_width = 0;
  for (const auto& [label, value] : rows) label_width = std::max(label_width, character_count(label));
  std::string text;
  for (const auto& [label, value] : rows) {
    text.append(label);
    append_column_fill(text, label_width, character_count(label));
    text.append(kGutter);
    text.append(value);
    text.push_back('\n');
  }
  output.out(text);
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space_pending = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    const std::size_t white = byte < 0x80 ? (is_ascii_white_space(byte) ? 1 : 0) : js::unicode_white_space_at(text, pos);
    if (white != 0) {
      space_pending = !out.empty();
      pos += white;
      continue;
    }
    if (space_pending) {
      out.push_back(' ');
      space_pending = false;
    }
    // One byte at a time: a byte inside a character is never the start of white space.
    out.push_back(text[pos++]);
  }
  return out;
}

std::string field_text(js::ObjectView object, std::string_view key) {
  const js::ValueView value = object.if_contains(key);
  if (!value || value.is_null()) return {};
  if (value.is_string()) return std::string(value.get_string());
  return js::compact_json_text(value);
}

std::string construction_summary(const runner::ConstructionResult& result) {
  std::vector<std::string> items;
  for (const runner::CapabilityChip& chip : result.capabilities) {
    items.push_back(chip.entity + "=" + std::to_string(chip.count));
  }
  if (result.surfaced) items.push_back("records=" + std::to_string(result.surfaced->records));
  if (!result.plan.skipped.empty()) {
    std::string skipped = "skipped=";
    for (std::size_t i = 0; i < result.plan.skipped.size(); ++i) {
      if (i != 0) skipped.push_back(',');
      skipped.append(result.plan.skipped[i]);
    }
    items.push_back(std::move(skipped));
  }
  std::string summary;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) summary.push_back(' ');
    summary.append(items[i]);
  }
  return summary;
}

}  // namespace zelto::cli
