// The reader of ledger text: lines to stored rows, filed for the index and checked for
// the chain as they are read. A run of whole lines long enough is cut at line feeds into
// chunks that several threads read, each parsing and shape-checking a chunk's lines into
// an arena of its own and stopping at the chunk's first bad line. The chunks are then
// taken in order, so the rows come out in ledger order, and from the first bad line on
// the text is read line by line, exactly as a reading on one thread does.

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/js/ascii_space.hpp"
#include "kl/js/json.hpp"

#include <boost/json/monotonic_resource.hpp>

namespace ovik_kl::core::fsl {
namespace {

// A line is trimmed of ASCII white space (space, tab, line feed, form feed, carriage
// return); a vertical tab, and any white space beyond ASCII, is content.
// A line the ledger wrote starts with '{' and ends with '}', neither of them white space:
// it is taken as it stands, without a look-up of its end bytes in the set.
std::string_view trimmed_line(std::string_view line) {
  if (!line.empty() && line.front() == '{' && line.back() == '}') return line;
  return js::trim_ascii(line, js::kAsciiWhiteSpace);
}

// Rows read one by one are filed in batches too: a batch is filed a shard at a time, so
// the tables being filled stay in the cache, where filing row by row would reach into
// every table of the index for each row.
constexpr std::size_t kLinesFiledTogether = std::size_t{1} << 13;

// Memory for parsing one line at a time: a block kept from line to line, and the heap
// for a line that outgrows it (given back when the line is done).
struct ScratchMemory {
  static constexpr std::size_t kKept = std::size_t{256} << 10;
  std::unique_ptr<unsigned char[]> kept{new unsigned char[kKept]};
  json::monotonic_resource resource{kept.get(), kKept};
  void reset() { resource.release(); }
};

// A row read from a line, with what the reading found of the line and the row's fields.
struct StoredLine {
  const StoredRow* row = nullptr;
  LineText text = LineText::unchecked;
  StoredRowFields fields;
};

// The row read before the one being read, and its fields.
struct RowBefore {
  const StoredRow* row = nullptr;
  const StoredRowFields* fields = nullptr;
};

// The stored row of one trimmed, non-blank line (`text`), kept in `arena` after the row
// `before` (when there is one), with its fields; or the fault text. A line as the ledger
// writes it is read in one pass that also finds it to be the row's stringify text; any
// other line is read by the general reader.
std::expected<StoredLine, std::string> read_stored_line(std::string_view text, RowArena& arena, RowBefore before) {
  StoredLine line;
  if (const StoredRow* row =
          arena.keep_stringify_text_after(text, before.fields != nullptr ? before.fields->hash : std::string_view())) {
    if (std::optional<std::string> fault = stored_row_shape_fault(*row, line.fields)) {
      return std::unexpected(std::move(*fault));
    }
    line.row = row;
    line.text = LineText::stringify;
    return line;
  }
  // Any other line is parsed into memory that the thread reuses for every such line,
  // and only the packed row is kept.
  thread_local ScratchMemory scratch;
  auto object = js::parse_json_object(text, js::kMaxJsonDepth, json::storage_ptr(&scratch.resource));
  if (!object) {
    scratch.reset();
    return std::unexpected(std::move(object.error()));
  }
  std::optional<std::string> fault = row_shape_fault(*object, ShapeMode::stored);
  const StoredRow* row = fault ? nullptr : arena.keep(*object, before.row);
  object = {};  // the parsed values go before their memory is reused
  scratch.reset();
  if (fault) return std::unexpected(std::move(*fault));
  line.row = row;
  line.fields = stored_row_fields(*row);
  return line;
}

// The chain check's tests of a row, made while it is fresh in the cache: its hash, and
// its links to the row read before it, when there is one. The rows passed the shape
// check, whose fields give their chain members.
ChainCheck chain_check(const StoredLine& row, std::string_view line, const StoredRowFields* before) {
  if (!stored_hash_holds(*row.row, line, row.text)) return ChainCheck::none;
  if (before == nullptr) return ChainCheck::hash;
  if (row.fields.seq != before->seq + 1) return ChainCheck::hash;
  if (!row.fields.prev_hash.is_string()) return ChainCheck::hash;
  // A `_prev_hash` read as the same text as the `_hash` before it was kept as that text
  // itself: the same place and length needs no compare.
  const std::string_view prev = row.fields.prev_hash.get_string();
  if (!(prev.data() == before->hash.data() && prev.size() == before->hash.size()) && prev != before->hash) {
    return ChainCheck::hash;
  }
  return ChainCheck::hash_and_link;
}

// What a thread made of a chunk: the rows before its first bad line, their chain checks
// (the first row's links are left to the chain check), and the rows filed for the index.
struct ChunkReading {
  std::vector<SharedRow> rows;
  std::vector<ChainCheck> checks;
  FslIndex::Batch filed;
  std::uint64_t lines = 0;       // the lines before the bad one
  std::uint64_t good_bytes = 0;  // their bytes, line feeds included
  std::size_t bad_at = std::string_view::npos;  // where the bad line starts in the chunk
};

// The lists a thread fills while it reads a chunk, kept for its next chunk, so a chunk's
// reading takes one block of memory for each of them.
struct ChunkScratch {
  std::vector<SharedRow> rows;
  std::vector<ChainCheck> checks;
  FslIndex::Batch filed;
  void clear() {
    rows.clear();
    checks.clear();
    filed = FslIndex::Batch{};
  }
};

// Reads the chunk into `reading`, whose batch may hold the room of one filed before.
void read_chunk(std::string_view chunk, const std::shared_ptr<RowArena>& arena, ChunkReading& reading) {
  thread_local ChunkScratch scratch;
  StoredRowFields previous;  // of the row read last in the chunk
  try {
    std::size_t at = 0;
    while (at < chunk.size()) {
      std::size_t end = chunk.find('\n', at);
      std::string_view line = chunk.substr(at, end - at);
      std::string_view text = trimmed_line(line);
      if (!text.empty()) {
        const RowBefore before =
            scratch.rows.empty() ? RowBefore{} : RowBefore{scratch.rows.back().get(), &previous};
        auto row = read_stored_line(text, *arena, before);
        if (!row) {
          reading.bad_at = at;
          break;
        }
        scratch.checks.push_back(chain_check(*row, text, before.fields));
        scratch.rows.push_back(shared_arena_row(arena, row->row));
        scratch.filed.insert(scratch.rows.back(), row->fields);
        previous = row->fields;
      }
      ++reading.lines;
      reading.good_bytes += line.size() + 1;
      at = end + 1;
    }
    reading.rows.assign(std::make_move_iterator(scratch.rows.begin()), std::make_move_iterator(scratch.rows.end()));
    reading.checks.assign(scratch.checks.begin(), scratch.checks.end());
    scratch.filed.take_into(reading.filed);
  } catch (...) {
    scratch.clear();
    throw;
  }
  scratch.rows.clear();
  scratch.checks.clear();
}

}  // namespace

std::expected<void, FslError> LedgerTextReader::feed(std::string_view bytes, Alongside alongside) {
  auto fed = feed_lines(bytes, alongside);
  // The tasks that no run of chunks took.
  for (const std::function<void()>& task : alongside) task();
  return fed;
}

std::expected<void, FslError> LedgerTextReader::feed_lines(std::string_view bytes, Alongside& alongside) {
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
  if (auto taken = take_lines(bytes.substr(0, last + 1), alongside); !taken) return taken;
  carry_.assign(bytes.substr(last + 1));
  return {};
}

std::expected<void, FslError> LedgerTextReader::take_lines_one_by_one(std::string_view text) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (auto taken = take_line(text.substr(0, end), true); !taken) return taken;
    text.remove_prefix(end + 1);
  }
  if (unfiled_lines_ >= kLinesFiledTogether) file_pending();
  return {};
}

// A large run of lines is cut at line feeds into chunks, several a thread, which the
// threads take in turn as they finish the one before: a thread that the system holds
// back delays only the chunk it holds. The same threads first run the tasks alongside
// (which then leave `alongside`), add the previous run's filed rows to the index, each
// part of that work a task of its own, and the previous run's rows to the rows read
// before them, a task too.
std::expected<void, FslError> LedgerTextReader::take_lines(std::string_view text, Alongside& alongside) {
  const unsigned threads = load_threads(options_.threads);
  // After a bad line only blank lines may follow; that is checked line by line.
  if (bad_ || threads < 2 || text.size() < options_.parallel_bytes) return take_lines_one_by_one(text);

  constexpr std::size_t kChunksPerThread = 16;
  std::vector<std::string_view> chunks;
  const std::size_t share = text.size() / (kChunksPerThread * threads) + 1;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', std::min(text.size() - 1, begin + share));
    chunks.push_back(text.substr(begin, end + 1 - begin));
    begin = end + 1;
  }
  // Each thread fills an arena of its own across runs, from slabs of blocks they share,
  // so the only room left unused is the end of one slab a thread. Below 256 MiB of text
  // the last huge page, partly filled, would weigh on the ledger's memory.
  constexpr std::uint64_t kHugePagesFrom = std::uint64_t{256} << 20;
  if (!slabs_) {
    // The arenas take about a sixth more memory than the text their rows are read from.
    slabs_ = std::make_shared<ArenaSlabs>(options_.expected_bytes == 0 || options_.expected_bytes >= kHugePagesFrom,
                                          static_cast<std::size_t>(options_.expected_bytes));
  }
  FslIndex::take_batches(filed_);
  const std::size_t filing_parts = filed_.empty() ? 0 : FslIndex::kBatchParts;
  const double growth = growth_to_come();
  const std::size_t merging = unmerged_.empty() ? 0 : 1;
  const std::size_t tasks = alongside.size() + filing_parts + merging + chunks.size();
  const std::size_t workers = std::min<std::size_t>(threads, tasks);
  while (thread_arenas_.size() < workers) thread_arenas_.push_back(std::make_shared<RowArena>(slabs_));
  std::vector<ChunkReading> readings(chunks.size());
  // The batches filed in the run before keep their room for this run's.
  for (ChunkReading& reading : readings) {
    if (spare_batches_.empty()) break;
    reading.filed = std::move(spare_batches_.back());
    spare_batches_.pop_back();
  }
  std::atomic<std::size_t> next_task{0};
  run_side_by_side(workers, [&](std::size_t w) {
    for (std::size_t task = next_task++; task < tasks; task = next_task++) {
      if (task < alongside.size()) {
        alongside[task]();
      } else if (const std::size_t own = task - alongside.size(); own < filing_parts) {
        parsed_.index.insert_batches_part(filed_, own, growth);
      } else if (own < filing_parts + merging) {
        merge_rows();
      } else {
        const std::size_t chunk = own - filing_parts - merging;
        read_chunk(chunks[chunk], thread_arenas_[w], readings[chunk]);
      }
    }
  });
  alongside = {};
  for (FslIndex::Batch& batch : filed_) spare_batches_.push_back(std::move(batch));
  filed_.clear();
  unfiled_lines_ = 0;
  filed_bytes_ = text.size();

  for (std::size_t i = 0; i < readings.size(); ++i) {
    ChunkReading& reading = readings[i];
    unmerged_.push_back(ChunkRows{std::move(reading.rows), std::move(reading.checks)});
    filed_.push_back(std::move(reading.filed));
    line_number_ += reading.lines;
    good_bytes_ += reading.good_bytes;
    if (reading.bad_at != std::string_view::npos) {
      const std::size_t from = static_cast<std::size_t>(chunks[i].data() - text.data()) + reading.bad_at;
      return take_lines_one_by_one(text.substr(from));
    }
  }
  return {};
}

// The row read last, or null.
const StoredRow* LedgerTextReader::last_row() const {
  for (auto part = unmerged_.rbegin(); part != unmerged_.rend(); ++part) {
    if (!part->rows.empty()) return part->rows.back().get();
  }
  return parsed_.rows.empty() ? nullptr : parsed_.rows.back().get();
}

// Adds the rows of the last run of chunks to those read before them.
void LedgerTextReader::merge_rows() {
  std::size_t rows = parsed_.rows.size();
  for (const ChunkRows& part : unmerged_) rows += part.rows.size();
  reserve_rows(rows);
  for (ChunkRows& part : unmerged_) {
    std::move(part.rows.begin(), part.rows.end(), std::back_inserter(parsed_.rows));
    parsed_.checks.insert(parsed_.checks.end(), part.checks.begin(), part.checks.end());
  }
  unmerged_.clear();
}

// Room for `rows` rows in the list of rows read, and for the rows the rest of the text
// likely holds, at the rows a byte read so far, so the list is seldom moved; room not
// yet filled takes no memory. The rows of a few lines foretell too little: until there
// are more, the room doubles.
void LedgerTextReader::reserve_rows(std::size_t rows) {
  if (rows <= parsed_.rows.capacity()) return;
  constexpr std::size_t kForetelling = 1024;
  std::size_t likely = rows;
  if (rows >= kForetelling && good_bytes_ > 0 && options_.expected_bytes > good_bytes_) {
    likely = static_cast<std::size_t>(static_cast<double>(rows) * 1.125 * static_cast<double>(options_.expected_bytes) /
                                      static_cast<double>(good_bytes_));
  }
  parsed_.rows.reserve(std::max({rows, likely, 2 * parsed_.rows.capacity()}));
}

// The text still to come, as a multiple of the text whose rows wait to be filed: the
// index's tables are sized for the rows to come as they are filed, where growing them
// step by step would move each text into a new table about three times over a load.
double LedgerTextReader::growth_to_come() const {
  if (filed_bytes_ == 0 || options_.expected_bytes <= good_bytes_) return 0.0;
  return static_cast<double>(options_.expected_bytes - good_bytes_) / static_cast<double>(filed_bytes_);
}

// Puts the rows that wait to be filed into the index.
void LedgerTextReader::file_pending() {
  const double growth = growth_to_come();
  unfiled_lines_ = 0;
  filed_bytes_ = 0;
  if (filed_.empty()) return;
  FslIndex::Batch room = spare_batch();
  FslIndex::take_batches(filed_, room);
  parsed_.index.insert_batches(filed_, options_.threads, growth);
  // The batches' room serves the filings to come. Once less text is to come than this
  // filing took, the rows to come fill less than a batch, whose room is made as they
  // come: kept, the room of whole batches would add to the memory that the load's end,
  // its peak, holds.
  if (growth > 1.0) {
    spare_batches_.push_back(std::move(room));
    for (FslIndex::Batch& batch : filed_) spare_batches_.push_back(std::move(batch));
  }
  filed_.clear();
}

// The lines the next batch of rows read one by one likely takes: a whole batch's, or
// fewer where less text is to come, at the bytes a line read so far (a batch made in
// the room of one filed before has room for a whole batch already).
std::size_t LedgerTextReader::lines_to_file_together() const {
  if (options_.expected_bytes <= good_bytes_) return 1;
  const std::uint64_t to_come = options_.expected_bytes - good_bytes_;
  constexpr std::uint64_t kShortLine = 256;  // before any line is read
  const std::uint64_t line_bytes =
      line_number_ > 1 ? std::max<std::uint64_t>(1, good_bytes_ / (line_number_ - 1)) : kShortLine;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(to_come / line_bytes + 1, 1, kLinesFiledTogether));
}

// A batch filed before, with its room, or a new one.
FslIndex::Batch LedgerTextReader::spare_batch() {
  if (spare_batches_.empty()) return {};
  FslIndex::Batch batch = std::move(spare_batches_.back());
  spare_batches_.pop_back();
  return batch;
}

std::expected<void, FslError> LedgerTextReader::take_line(std::string_view line, bool terminated) {
  ++line_number_;
  std::string_view text = trimmed_line(line);
  if (bad_) {
    // A bad line is a torn tail only when nothing but blank lines follows it.
    if (!text.empty()) {
      return std::unexpected(FslError::unparseable(path_, bad_->line, std::move(bad_->message)));
    }
    parsed_.torn_text.append(line);
    if (terminated) parsed_.torn_text.push_back('\n');
    return {};
  }
  if (!text.empty()) {
    if (!arena_) arena_ = std::make_shared<RowArena>();
    const StoredRow* const before_row = last_row();
    // The fields of the row before are kept from its reading when it was read here.
    if (before_row != nullptr && last_fields_row_ != before_row) {
      last_fields_ = stored_row_fields(*before_row);
      last_fields_row_ = before_row;
    }
    const RowBefore before{before_row, before_row != nullptr ? &last_fields_ : nullptr};
    auto row = read_stored_line(text, *arena_, before);
    if (!row) {
      // Whatever the line holds (a part-written append, complete JSON of a bad shape,
      // bytes that are no UTF-8), the repair that cuts it keeps these bytes aside first.
      const bool complete_json = js::parse_json(text).has_value();
      bad_ = BadLine{line_number_, good_bytes_, std::move(row.error()), complete_json};
      parsed_.torn_text.assign(line);
      if (terminated) parsed_.torn_text.push_back('\n');
      return {};
    }
    // The row follows the rows of the last run of chunks when they wait to be added.
    if (unmerged_.empty()) reserve_rows(parsed_.rows.size() + 1);
    std::vector<SharedRow>& rows = unmerged_.empty() ? parsed_.rows : unmerged_.back().rows;
    std::vector<ChainCheck>& checks = unmerged_.empty() ? parsed_.checks : unmerged_.back().checks;
    checks.push_back(chain_check(*row, text, before.fields));
    rows.push_back(shared_arena_row(arena_, row->row));
    // The row waits to be filed after every row read before it.
    if (filed_.empty()) {
      filed_.push_back(spare_batch());
      filed_.back().reserve(lines_to_file_together());
    }
    filed_.back().insert(rows.back(), row->fields);
    last_fields_ = row->fields;
    last_fields_row_ = row->row;
    ++unfiled_lines_;
  }
  good_bytes_ += line.size() + 1;
  filed_bytes_ += line.size() + 1;
  return {};
}

std::expected<ParsedLedger, FslError> LedgerTextReader::finish() {
  // The last piece when the text does not end with a line feed.
  merge_rows();
  if (!carry_.empty()) {
    std::string last = std::move(carry_);
    carry_.clear();
    if (auto taken = take_line(last, false); !taken) return std::unexpected(taken.error());
  }
  file_pending();
  spare_batches_.clear();
  if (bad_) parsed_.torn = TornTail{bad_->line, bad_->good_bytes, bad_->complete_json};
  return std::move(parsed_);
}

std::expected<ParsedLedger, FslError> parse_ledger_text(std::string_view bytes, std::string_view path,
                                                        LoadOptions options) {
  options.expected_bytes = bytes.size();
  LedgerTextReader reader(path, options);
  if (auto fed = reader.feed(bytes); !fed) return std::unexpected(fed.error());
  return reader.finish();
}

}  // namespace ovik_kl::core::fsl
