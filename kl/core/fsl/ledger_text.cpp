// The reader of ledger text: lines to stored rows. A run of whole lines long enough is
// cut at line feeds into one range a thread; each thread parses and shape-checks its
// lines into an arena of its own and stops at its first bad line. The ranges are then
// taken in order, so the rows come out in ledger order, and from the first bad line on
// the text is read line by line, exactly as a reading on one thread does.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::core::fsl {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii(std::string_view line) {
  while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
  return line;
}

// The stored row of one trimmed, non-blank line, kept in `arena`; or the fault text.
std::expected<const Row*, std::string> read_stored_line(std::string_view text, RowArena& arena) {
  RowArena::Scope scope(arena);
  auto object = js::parse_json_object(text, js::kMaxJsonDepth, arena_storage());
  if (!object) return std::unexpected(std::move(object.error()));
  auto row = check_stored_row(std::move(*object));
  if (!row) return std::unexpected(std::move(row.error()));
  return arena.keep(std::move(*row));
}

// What one thread made of its range: the rows before its first bad line.
struct RangeReading {
  std::vector<SharedRow> rows;
  std::uint64_t lines = 0;       // the lines before the bad one
  std::uint64_t good_bytes = 0;  // their bytes, line feeds included
  std::size_t bad_at = std::string_view::npos;  // where the bad line starts in the range
};

RangeReading read_range(std::string_view range, const std::shared_ptr<RowArena>& arena) {
  RangeReading reading;
  std::size_t at = 0;
  while (at < range.size()) {
    std::size_t end = range.find('\n', at);
    std::string_view line = range.substr(at, end - at);
    std::string_view text = trim_ascii(line);
    if (!text.empty()) {
      auto row = read_stored_line(text, *arena);
      if (!row) {
        reading.bad_at = at;
        break;
      }
      reading.rows.push_back(shared_arena_row(arena, *row));
    }
    ++reading.lines;
    reading.good_bytes += line.size() + 1;
    at = end + 1;
  }
  return reading;
}

}  // namespace

std::expected<void, FslError> LedgerTextReader::feed(std::string_view bytes) {
  if (bytes.empty()) return {};
  parsed_.total_bytes += bytes.size();
  parsed_.ends_with_line_feed = bytes.back() == '\n';
  if (!carry_.empty()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      carry_.append(bytes);
      return {};
    }
    carry_.append(bytes.substr(0, end));
    auto taken = take_line(carry_, true);
    carry_.clear();
    if (!taken) return taken;
    bytes.remove_prefix(end + 1);
  }
  std::size_t last = bytes.rfind('\n');
  if (last == std::string_view::npos) {
    carry_.assign(bytes);
    return {};
  }
  if (auto taken = take_lines(bytes.substr(0, last + 1)); !taken) return taken;
  carry_.assign(bytes.substr(last + 1));
  return {};
}

std::expected<void, FslError> LedgerTextReader::take_lines_one_by_one(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (auto taken = take_line(text.substr(0, end), true); !taken) return taken;
    text.remove_prefix(end + 1);
  }
  return {};
}

std::expected<void, FslError> LedgerTextReader::take_lines(std::string_view text) {
  const unsigned threads = load_threads(options_.threads);
  // After a bad line only blank lines may follow; that is checked line by line.
  if (bad_ || threads < 2 || text.size() < options_.parallel_bytes) return take_lines_one_by_one(text);

  std::vector<std::string_view> ranges;
  const std::size_t share = text.size() / threads + 1;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', std::min(text.size() - 1, begin + share));
    ranges.push_back(text.substr(begin, end + 1 - begin));
    begin = end + 1;
  }
  // The range at the same place of every piece fills the same arena, so the only room
  // left unused is the end of one block a range.
  constexpr std::size_t kRangeBlock = std::size_t{2} << 20;
  while (range_arenas_.size() < ranges.size()) range_arenas_.push_back(std::make_shared<RowArena>(kRangeBlock));
  std::vector<RangeReading> readings(ranges.size());
  run_side_by_side(ranges.size(), [&](std::size_t i) { readings[i] = read_range(ranges[i], range_arenas_[i]); });

  std::size_t rows = parsed_.rows.size();
  for (const RangeReading& reading : readings) rows += reading.rows.size();
  if (rows > parsed_.rows.capacity()) parsed_.rows.reserve(std::max(rows, 2 * parsed_.rows.capacity()));
  for (std::size_t i = 0; i < readings.size(); ++i) {
    RangeReading& reading = readings[i];
    std::move(reading.rows.begin(), reading.rows.end(), std::back_inserter(parsed_.rows));
    line_number_ += reading.lines;
    good_bytes_ += reading.good_bytes;
    if (reading.bad_at != std::string_view::npos) {
      const std::size_t from = static_cast<std::size_t>(ranges[i].data() - text.data()) + reading.bad_at;
      return take_lines_one_by_one(text.substr(from));
    }
  }
  return {};
}

std::expected<void, FslError> LedgerTextReader::take_line(std::string_view line, bool terminated) {
  ++line_number_;
  std::string_view text = trim_ascii(line);
  if (bad_) {
    // A bad line is a torn tail only when nothing but blank lines follows it.
    if (!text.empty()) {
      return std::unexpected(FslError::unparseable(path_, bad_->line, std::move(bad_->message)));
    }
    if (bad_->complete_json) {
      parsed_.torn_text.append(line);
      if (terminated) parsed_.torn_text.push_back('\n');
    }
    return {};
  }
  if (!text.empty()) {
    if (!arena_) arena_ = std::make_shared<RowArena>();
    auto row = read_stored_line(text, *arena_);
    if (!row) {
      // Complete JSON that failed as a row (not an object, or a bad shape) is kept aside
      // by the repair, a part-written line is not.
      const bool complete_json = js::parse_json(text).has_value();
      bad_ = BadLine{line_number_, good_bytes_, std::move(row.error()), complete_json};
      if (complete_json) {
        parsed_.torn_text.assign(line);
        if (terminated) parsed_.torn_text.push_back('\n');
      }
      return {};
    }
    parsed_.rows.push_back(shared_arena_row(arena_, *row));
  }
  good_bytes_ += line.size() + 1;
  return {};
}

std::expected<ParsedLedger, FslError> LedgerTextReader::finish() {
  // The last piece when the text does not end with a line feed.
  if (!carry_.empty()) {
    std::string last = std::move(carry_);
    carry_.clear();
    if (auto taken = take_line(last, false); !taken) return std::unexpected(taken.error());
  }
  if (bad_) parsed_.torn = TornTail{bad_->line, bad_->good_bytes, bad_->complete_json};
  return std::move(parsed_);
}

std::expected<ParsedLedger, FslError> parse_ledger_text(std::string_view bytes, std::string_view path,
                                                        LoadOptions options) {
  LedgerTextReader reader(path, options);
  if (auto fed = reader.feed(bytes); !fed) return std::unexpected(fed.error());
  return reader.finish();
}

}  // namespace ovik_kl::core::fsl
