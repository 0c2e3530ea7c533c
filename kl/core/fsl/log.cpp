#include "kl/core/fsl/log.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/core/fsl/mapped_memory.hpp"
#include "kl/core/fsl/replace_file.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::core::fsl {
namespace {

// The ledger holds raw mail and prompts: only its owner may read it.
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
// The most a thread keeps of the buffer of its single appends between two of them.
constexpr std::size_t kKeptLineCapacity = std::size_t{1} << 20;
// The most a thread keeps of the lines of its last batch for the next one. A first sync
// writes batch after batch of a few megabytes each: a buffer made afresh for each is
// grown by doubling (each step a copy of all written so far) into memory the kernel must
// fault in page by page. A batch of one very long mail gives its buffer back.
constexpr std::size_t kKeptBatchCapacity = std::size_t{16} << 20;

// The lines buffer a thread's last batch left, empty, for its next batch.
std::string& spare_batch_lines() {
  thread_local std::string spare;
  return spare;
}

// Gives a batch's lines buffer, done with, to the thread's next batch.
void keep_batch_lines(std::string& lines) {
  lines.clear();
  if (lines.capacity() <= kKeptBatchCapacity && lines.capacity() > spare_batch_lines().capacity()) {
    lines.swap(spare_batch_lines());
  }
}

// A row whose top-level texts pass this many bytes has its line's room made once, to its
// measured size, before it is written: grown as it is written, the buffer would hold up
// to twice the line, and the old and new buffers three times it while it moves. Smaller
// rows are not measured first.
constexpr std::size_t kMeasuredRowTexts = std::size_t{1} << 20;
// What the hash member adds to a line: `,"_hash":"` + 71 characters + `"}` and the line
// feed, in place of the closing brace.
constexpr std::size_t kHashMemberBytes = 10 + 71 + 3;
// The text writer makes room for a slice's worst escapes (six bytes for each byte of a
// 4 KiB slice) past what it has written; without this much more the last slice of a long
// text would still move the whole line to a buffer twice its size.
constexpr std::size_t kStringifySlack = std::size_t{64} << 10;

std::size_t top_level_text_bytes(const Row& row) {
  std::size_t bytes = 0;
  for (const auto& member : row) {
    if (member.value().is_string()) bytes += member.value().get_string().size();
  }
  return bytes;
}

const std::shared_ptr<spdlog::logger>& log_target() {
  static const auto logger = tracing_logger("ovik_kl::core::fsl::log");
  return logger;
}

// Syncs the name of a folder that stood before this open into its parent. It may be the
// deepest folder that an earlier, failed open made and could not sync: the folders such
// an open made above it were each synced before the next was made.
std::error_code sync_standing_folder(FileOps& ops, const std::string& folder) {
  std::string parent = folder_of(folder);
  return parent == folder ? std::error_code{} : ops.sync_folder(parent);
}

// Makes the folder and its missing ancestors, like `mkdir -p`, and syncs each new name
// into its parent, so that a crash cannot drop the ledger with its folder. Gives whether
// the folder was made here.
std::expected<bool, FslError> create_folder(FileOps& ops, const std::string& folder, const std::string& path) {
  auto info = ops.stat(folder);
  if (info) {
    if (info->folder) return false;
    return std::unexpected(FslError::io(path, std::make_error_code(std::errc::not_a_directory)));
  }
  if (info.error() != std::errc::no_such_file_or_directory) return std::unexpected(FslError::io(path, info.error()));
  std::string parent = folder_of(folder);
  if (parent != folder) {
    auto made = create_folder(ops, parent, path);
    if (!made) return made;
    if (!*made) {
      if (auto e = sync_standing_folder(ops, parent)) return std::unexpected(FslError::io(path, e));
    }
  }
  if (auto e = ops.make_folder(folder, kFolderMode); e && e != std::errc::file_exists) {
    return std::unexpected(FslError::io(path, e));
  }
  if (auto e = ops.sync_folder(parent)) return std::unexpected(FslError::io(path, e));
  return true;
}

// Opens, runs `body` on the descriptor, closes; the body's error wins.
template <class Body>
std::expected<void, FslError> with_file(FileOps& ops, const std::string& path, int flags, Body body) {
  auto fd = ops.open(path, flags, kFileMode);
  if (!fd) return std::unexpected(FslError::io(path, fd.error()));
  std::error_code error = body(*fd);
  ops.close(*fd);
  if (error) return std::unexpected(FslError::io(path, error));
  return {};
}

// Keeps a copy of the bytes a repair cuts beside the ledger under `kept`. The copy is
// written under a temporary name, synced and renamed into place, and then the folder is
// synced: the name `kept` only ever holds the whole of them. A failed save removes the
// temporary file; should even that fail, the torn line is still on the ledger (the cut
// comes after the save), so the next open saves it again over the same temporary name.
std::expected<void, FslError> save_torn_copy(FileOps& ops, const std::string& path, const std::string& kept,
                                             std::string_view line) {
  ReplaceFileOptions options;
  options.temp_path = path + ".torn.tmp";
  options.mode = kFileMode;
  if (auto e = replace_file(ops, kept, line, options)) return std::unexpected(FslError::io(kept, e));
  return {};
}

// Reads the file in pieces through the line reader. While the reader takes a large
// piece, the next one is read in parts by the threads that read its lines, as tasks
// beside them (when there is a second CPU), so the reading of the file overlaps the
// reading of its lines and waits for no thread of its own; two pieces are held, each
// buffer kept for the pieces after it. The file is read, not mapped: the buffers' pages
// are faulted in once, where a mapping faults in every page of the file's cache, and on
// a virtual machine each first touch of a page can cost the host a fault of its own.
std::expected<ParsedLedger, FslError> load(FileOps& ops, const std::string& path) {
  auto fd = ops.open(path, O_RDONLY, 0);
  if (!fd) return std::unexpected(FslError::io(path, fd.error()));
  const auto file_size = ops.size(*fd);
  LoadOptions options;
  if (file_size) options.expected_bytes = *file_size;
  LedgerTextReader reader(path, options);
  // A piece grows while reads fill it, so a small ledger is read with a small buffer.
  // With a second CPU a piece is at most a 24th of the file, within 1 to 64 MiB: each
  // piece read alongside the one before ends the threads' run of tasks, and the run
  // waits for its slowest task, longest where the machine's other work holds a thread
  // off its CPU, so the pieces are large and the runs few. On one CPU there are no runs,
  // and a piece is at most a 64th of the file, within 1 to 32 MiB, so that it is still
  // in the cache as its lines are read. Toward the file's end a piece halves until it is
  // at most a quarter of the text still to come: the two pieces held are then no larger
  // than half that text, whose rows' memory is not yet made, so the load's peak, at its
  // end, holds small pieces.
  constexpr std::size_t kReadAheadPiece = std::size_t{1} << 20;
  const bool second_cpu = available_cpus() > 1;
  const std::size_t largest_piece =
      std::clamp<std::uint64_t>(file_size ? *file_size / (second_cpu ? 24 : 64) : 0, kReadAheadPiece,
                                (second_cpu ? std::size_t{64} : std::size_t{32}) << 20);
  // A piece read ahead is read in eight parts, so no part keeps the run waiting long.
  const std::size_t read_part = largest_piece / 8;
  // A piece's buffer is mapped once, as large as the largest piece, and a piece fills
  // its front: the pages are faulted in as reads first reach them and serve every piece
  // after, where a buffer made anew each time the pieces doubled would fault in its
  // pages again. As the pieces halve near the end, the pages past a piece go back to the
  // system, so the load's peak holds no more than the pieces.
  struct GiveBack {
    std::size_t size = 0;
    void operator()(char* buffer) const noexcept { give_back_memory(buffer, size, 1); }
  };
  struct Piece {
    std::unique_ptr<char[], GiveBack> buffer;
    std::size_t size = 0;
    std::expected<std::size_t, std::error_code> read = 0;  // the bytes the piece holds
    // `filled`: the bytes that reads will write into the buffer, at most.
    void make_room(std::size_t bytes, std::size_t capacity, std::size_t filled) {
      if (!buffer) {
        buffer = std::unique_ptr<char[], GiveBack>(static_cast<char*>(take_memory(capacity, 1)), GiveBack{capacity});
        // The pieces soon grow to fill the buffer: its pages are faulted in by one call
        // rather than a fault each as reads first reach them.
        if (capacity >= kMappedFrom && filled > 0) populate_memory(buffer.get(), std::min(capacity, filled));
      } else if (bytes < size) {
        release_pages(buffer.get() + bytes, size - bytes);
      }
      size = bytes;
    }
  };
  std::size_t read_size = std::size_t{64} << 10;
  Piece current;
  Piece next;
  // The reads of the next piece's parts, and the tasks that make them.
  std::vector<std::expected<std::size_t, std::error_code>> part_reads;
  std::vector<std::function<void()>> alongside;
  // The bytes part `part` of the next piece asks for.
  const auto part_length = [&](std::size_t part) { return std::min(read_part, next.size - part * read_part); };
  // A piece is no longer than the file. With a second CPU the pieces are read in parts
  // on the load's threads, which fault their pages in side by side: faulted in here,
  // before any of them starts, the buffers would hold the whole load back.
  const std::size_t filled = second_cpu ? 0 : file_size ? static_cast<std::size_t>(*file_size) : largest_piece;
  current.make_room(read_size, largest_piece, filled);
  current.read = ops.read(*fd, current.buffer.get(), current.size, 0);
  std::uint64_t offset = 0;
  for (;;) {
    if (!current.read) {
      ops.close(*fd);
      return std::unexpected(FslError::io(path, current.read.error()));
    }
    const std::size_t n = *current.read;
    if (n == 0) break;
    offset += n;
    if (n == current.size && read_size < largest_piece) read_size = std::min(2 * read_size, largest_piece);
    const std::uint64_t to_come = file_size && *file_size > offset ? *file_size - offset : 0;
    while (read_size > kReadAheadPiece && read_size > to_come / 4) read_size /= 2;
    next.make_room(read_size, largest_piece, filled);
    alongside.clear();
    const bool reading_ahead = current.size >= kReadAheadPiece && second_cpu;
    if (reading_ahead) {
      part_reads.assign((next.size + read_part - 1) / read_part, 0);
      for (std::size_t part = 0; part < part_reads.size(); ++part) {
        alongside.emplace_back([&, part, at = offset] {
          const std::size_t from = part * read_part;
          part_reads[part] = ops.read(*fd, next.buffer.get() + from, part_length(part), at + from);
        });
      }
    }
    auto fed = reader.feed(std::string_view(current.buffer.get(), n), alongside);
    // The reader keeps nothing of a piece it has taken.
    if (!fed) {
      ops.close(*fd);
      return std::unexpected(fed.error());
    }
    if (reading_ahead) {
      // The piece holds its parts up to the first that was cut short by the file's end
      // (the rest is read with the next piece); a failed part fails it.
      next.read = 0;
      for (std::size_t part = 0; part < part_reads.size(); ++part) {
        if (!part_reads[part]) {
          next.read = std::unexpected(part_reads[part].error());
          break;
        }
        *next.read += *part_reads[part];
        if (*part_reads[part] < part_length(part)) break;
      }
    } else {
      next.read = ops.read(*fd, next.buffer.get(), next.size, offset);
    }
    std::swap(current, next);
  }
  ops.close(*fd);
  // The last rows are filed as the reading ends, when the ledger's memory is at its
  // largest: the pieces go first.
  current = {};
  next = {};
  return reader.finish();
}

void take_head(OpenedLedger& opened) {
  if (opened.rows.empty()) return;
  RowView last = *opened.rows.back();
  opened.count = row_seq(last);
  opened.last_hash = std::string(row_hash_field(last));
}

}  // namespace

FslError FslError::io(std::string path, std::error_code error) {
  FslError e;
  e.kind = Kind::io;
  e.path = std::move(path);
  e.os_error = error;
  return e;
}

FslError FslError::unparseable(std::string path, std::uint64_t line, std::string message) {
  FslError e;
  e.kind = Kind::unparseable;
  e.path = std::move(path);
  e.line = line;
  e.detail = std::move(message);
  return e;
}

FslError FslError::read_only(std::string path) {
  FslError e;
  e.kind = Kind::read_only;
  e.path = std::move(path);
  return e;
}

FslError FslError::poisoned(std::string path, Poison poison) {
  FslError e;
  e.kind = Kind::poisoned;
  e.path = std::move(path);
  e.detail = poison.text;
  e.poison = std::move(poison);
  return e;
}

std::string FslError::display() const {
  switch (kind) {
    case Kind::io:
      return fmt::format("FslLog: {}: {}", path, os_error_text(os_error));
    case Kind::unparseable:
      return fmt::format(
          "FslLog: unparseable entry at line {} of {} — not the trailing line, so this is real "
          "corruption, not a torn tail: {}",
          line, path, detail);
    case Kind::read_only:
      return fmt::format("FslLog: {} is open read-only; writes go through the process that holds the lock",
                         path);
    case Kind::poisoned:
      switch (poison.left) {
        case Poison::Left::part_line:
          return fmt::format(
              "FslLog: {} takes no more facts. A write failed part-way and the roll-back failed too ({}), "
              "so the ledger ends in a part-written line. It stays the last line, and the next launch "
              "repairs it. Restart Zelto to write again; every fact already on the ledger is still there.",
              path, poison.text);
        case Poison::Left::whole_line:
          if (poison.lines > 1) {
            return fmt::format(
                "FslLog: {} takes no more facts. A batch of {} lines ({} bytes) was written whole but its sync "
                "failed ({}), and cutting the ledger back to {} bytes failed too ({}), so those lines stay last "
                "and the next launch reads them as rows, although their appends were refused. Restart Zelto to "
                "write again; every fact already on the ledger is still there.",
                path, poison.lines, poison.line_bytes, poison.cause, poison.old_length, poison.text);
          }
          return fmt::format(
              "FslLog: {} takes no more facts. A line of {} bytes was written whole but its sync failed ({}), "
              "and cutting the ledger back to {} bytes failed too ({}), so that line stays last and the next "
              "launch reads it as a row, although its append was refused. Restart Zelto to write again; every "
              "fact already on the ledger is still there.",
              path, poison.line_bytes, poison.cause, poison.old_length, poison.text);
        case Poison::Left::unsynced_cut:
          return fmt::format(
              "FslLog: {} takes no more facts. An append failed ({}) and the ledger was cut back to {} bytes, but "
              "syncing the cut failed too ({}), so a crash before the disk has it may bring back {}. Restart "
              "Zelto to write again; every fact already on the ledger is still there.",
              path, poison.cause, poison.old_length, poison.text,
              !poison.line_whole ? std::string("a part-written last line, which the next launch repairs")
              : poison.lines > 1
                  ? fmt::format("the {} whole lines of a batch ({} bytes), which the next launch would read as "
                                "rows although their appends were refused",
                                poison.lines, poison.line_bytes)
                  : fmt::format("the whole line of {} bytes, which the next launch would read as a row although "
                                "its append was refused",
                                poison.line_bytes));
      }
      break;
  }
  return {};
}

ChainError chain_broken_error(std::uint64_t index, RowView row, std::string reason) {
  ChainError error;
  error.key = std::string(row_key(row));
  error.reason = std::move(reason);
  error.index = index;
  error.seq = row_seq(row);
  return error;
}

std::expected<OpenedLedger, FslError> FslLog::open(const std::string& path, std::shared_ptr<FileOps> ops) {
  std::string folder = folder_of(path);
  auto made = create_folder(*ops, folder, path);
  if (!made) return std::unexpected(made.error());
  OpenedLedger opened;
  opened.path = path;
  opened.ops = ops;

  bool exists = true;
  if (auto info = ops->stat(path); !info) {
    if (info.error() != std::errc::no_such_file_or_directory) return std::unexpected(FslError::io(path, info.error()));
    exists = false;
  }
  if (exists) {
    auto parsed = load(*ops, path);
    if (!parsed) return std::unexpected(parsed.error());
    opened.rows = std::move(parsed->rows);
    opened.index = std::move(parsed->index);
    opened.checks = std::move(parsed->checks);
    if (parsed->torn) {
      const TornTail& torn = *parsed->torn;
      // What the cut takes may be someone's fact (a whole row of a bad shape, an
      // acknowledged row in bytes that are no UTF-8, the start of an append): it is
      // copied beside the ledger before the cut, and a copy that fails stops the open
      // with the ledger uncut.
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      const std::string kept = fmt::format("{}.torn-{}", path, now);
      if (auto saved = save_torn_copy(*ops, path, kept, parsed->torn_text); !saved) {
        return std::unexpected(saved.error());
      }
      log_target()->warn(
          "FslLog: discarding torn trailing line {} of {} (incomplete final append); truncating to {} bytes; "
          "the line is kept in {}",
          torn.line, path, torn.good_bytes, kept);
      auto cut = with_file(*ops, path, O_WRONLY, [&](int fd) { return ops->truncate(fd, torn.good_bytes); });
      if (!cut) return std::unexpected(cut.error());
    } else if (!parsed->ends_with_line_feed) {
      log_target()->warn(
          "FslLog: the last line of {} carries no newline; ending it before the next append, so the {} "
          "entries it holds stay readable",
          path, opened.rows.size());
      auto ended = with_file(*ops, path, O_WRONLY | O_APPEND, [&](int fd) {
        if (auto e = write_all(*ops, fd, "\n", 1)) return e;
        return ops->data_sync(fd);
      });
      if (!ended) return std::unexpected(ended.error());
    }
  }
  take_head(opened);
  auto fd = ops->open(path, O_WRONLY | O_APPEND | O_CREAT, kFileMode);
  if (!fd) return std::unexpected(FslError::io(path, fd.error()));
  // The mode applies only when the file is created; an older ledger is narrowed too.
  std::error_code failure = ops->change_mode(*fd, kFileMode);
  // A new ledger's name, and its folder's, must be durable before its first row is
  // acknowledged.
  if (!failure && !exists) failure = ops->sync_folder(folder);
  if (!failure && !exists && !*made) failure = sync_standing_folder(*ops, folder);
  if (failure) {
    ops->close(*fd);
    return std::unexpected(FslError::io(path, failure));
  }
  opened.fd = *fd;
  return opened;
}

std::expected<OpenedLedger, FslError> FslLog::open_read_only(const std::string& path,
                                                              std::shared_ptr<FileOps> ops) {
  OpenedLedger opened;
  opened.path = path;
  opened.ops = ops;
  auto parsed = load(*ops, path);
  if (!parsed) return std::unexpected(parsed.error());
  opened.rows = std::move(parsed->rows);
  opened.index = std::move(parsed->index);
  opened.checks = std::move(parsed->checks);
  if (parsed->torn) {
    log_target()->warn("FslLog: ignoring torn trailing line {} of {} (incomplete final append); the file is left as is",
                       parsed->torn->line, path);
  }
  take_head(opened);
  return opened;
}

FslLog::FslLog(OpenedLedger parts)
    : path_(std::move(parts.path)),
      rows_(std::move(parts.rows)),
      load_checks_(std::move(parts.checks)),
      last_hash_(std::move(parts.last_hash)),
      count_(parts.count),
      fd_(parts.fd),
      ops_(parts.ops ? std::move(parts.ops) : posix_file_ops()) {
  if (parts.index) {
    index_ = std::move(*parts.index);
  } else if (parts.index_aside) {
    filed_index_ = std::async(std::launch::async, [rows = std::span<const SharedRow>(rows_)] {
      return index_rows_side_by_side(rows);
    });
    index_filing_.store(true, std::memory_order_release);
  } else {
    for (const SharedRow& row : rows_) index_.insert(row);
  }
}

void FslLog::take_filed_index() const {
  std::lock_guard lock(index_lock_);
  if (!index_failure_ && index_filing_.load(std::memory_order_relaxed)) {
    try {
      index_ = filed_index_.get();
      index_filing_.store(false, std::memory_order_release);
    } catch (...) {
      index_failure_ = std::current_exception();
    }
  }
  if (index_failure_) std::rethrow_exception(index_failure_);
}

FslLog::~FslLog() {
  if (fd_ >= 0) ops_->close(fd_);
}

std::expected<SharedRow, FslError> FslLog::append(Row row) {
  settle_index();
  if (poisoned_) return std::unexpected(FslError::poisoned(path_, *poisoned_));
  if (fd_ < 0) return std::unexpected(FslError::read_only(path_));

  row["_seq"] = count_ + 1;
  if (last_hash_) {
    row["_prev_hash"] = *last_hash_;
  } else {
    row["_prev_hash"] = nullptr;
  }
  // The hash covers the row without `_hash`: write the text once and splice the hash
  // member in before the closing brace, so the line is exactly the stringified row. In a
  // batch the line is written straight to the end of the batch's lines, so a large row
  // (a long mail) is held as text once, not also in a line of its own.
  thread_local std::string single_line;
  std::string& lines = batch_ ? batch_->lines : single_line;
  if (!batch_) single_line.clear();
  const std::size_t start = lines.size();
  if (top_level_text_bytes(row) > kMeasuredRowTexts) {
    lines.reserve(start + js::js_stringify_size(row) + kHashMemberBytes + kStringifySlack);
  }
  try {
    js::js_stringify_object(lines, row);
  } catch (...) {
    lines.resize(start);
    throw;
  }
  std::string hash = sha256_prefixed(std::string_view(lines).substr(start));
  lines.pop_back();
  lines.append(",\"_hash\":\"").append(hash).append("\"}\n");
  row["_hash"] = hash;

  if (batch_) {
    batch_->line_ends.push_back(batch_->lines.size());
  } else {
    auto written = write_lines(single_line, 1);
    // The buffer is kept for the next row, unless a large row grew it: a thread that once
    // wrote a long mail does not hold its size for the rest of its life.
    if (single_line.capacity() > kKeptLineCapacity) std::string().swap(single_line);
    if (!written) return std::unexpected(std::move(written.error()));
  }
  ++count_;
  last_hash_ = std::move(hash);
  if (!appended_) appended_ = std::make_shared<RowArena>();
  auto shared = shared_arena_row(appended_, appended_->keep(row, rows_.empty() ? nullptr : rows_.back().get()));
  rows_.push_back(shared);
  return shared;
}

std::expected<void, FslError> FslLog::write_lines(std::string_view lines, std::uint64_t count) {
  auto old_length = ops_->size(fd_);
  if (!old_length) return std::unexpected(FslError::io(path_, old_length.error()));
  std::error_code write_failure = write_all(*ops_, fd_, lines.data(), lines.size());
  std::error_code failure = write_failure ? write_failure : ops_->data_sync(fd_);
  if (!failure) return {};
  return std::unexpected(roll_back(failure, !write_failure, *old_length, lines.size(), count));
}

std::size_t FslLog::begin_batch() {
  // Rows left unsynced are the start of the next batch: its end writes them first.
  if (batch_) {
    ++batch_->depth;
  } else {
    batch_.emplace();
    batch_->lines.swap(spare_batch_lines());
    batch_->first = rows_.size();
    batch_->count_before = count_;
    batch_->last_hash_before = last_hash_;
  }
  return rows_.size();
}

void FslLog::drop_appends_since(std::size_t mark) {
  if (!batch_ || mark < batch_->first || mark > rows_.size()) {
    throw InternalFault("only rows of the batch open are taken back");
  }
  const std::size_t kept = mark - batch_->first;
  batch_->lines.resize(kept == 0 ? 0 : batch_->line_ends[kept - 1]);
  batch_->line_ends.resize(kept);
  take_back_rows(mark);
}

// The rows past `mark`, all of the batch open, leave the index, the rows and the views
// derived from them, newest first, and the chain's head goes back to the row at `mark`.
void FslLog::take_back_rows(std::size_t mark) {
  settle_index();
  while (rows_.size() > mark) {
    (void)index_.remove_last(rows_.back());  // rows appended past the gate were never filed
    rows_.pop_back();
  }
  count_ = batch_->count_before + (mark - batch_->first);
  last_hash_ = mark == batch_->first ? batch_->last_hash_before
                                      : std::optional<std::string>(row_hash_field(*rows_.back()));
  derived_views_.forget_after(mark);
}

void FslLog::end_batch_unsynced() {
  if (!in_batch()) throw InternalFault("a batch is ended only while one is open");
  if (--batch_->depth == 0 && batch_->line_ends.empty()) {
    keep_batch_lines(batch_->lines);
    batch_.reset();
  }
}

std::expected<std::span<const SharedRow>, FslError> FslLog::end_batch() {
  if (!in_batch()) throw InternalFault("a batch is ended only while one is open");
  if (--batch_->depth > 0) return std::span<const SharedRow>{};
  const std::size_t first = batch_->first;
  std::expected<void, FslError> written;
  // Rows of the batch are on a writable, healthy log: a poisoned or read-only one
  // refused every append of it.
  if (!batch_->line_ends.empty()) written = write_lines(batch_->lines, batch_->line_ends.size());
  keep_batch_lines(batch_->lines);
  if (!written) {
    take_back_rows(first);
    batch_.reset();
    return std::unexpected(std::move(written.error()));
  }
  batch_.reset();
  return std::span<const SharedRow>(rows_).subspan(first);
}

// After a failed write or sync the line's fate on disk is unknown, so it is cut back off
// and the cut synced: a restart must never show a row whose append was refused. Only
// when that fails too does the ledger stop taking rows, and the error says what the file
// holds.
FslError FslLog::roll_back(std::error_code failure, bool line_whole, std::uint64_t old_length,
                           std::uint64_t line_bytes, std::uint64_t lines) {
  // A write that failed before any byte reached the file leaves nothing to roll back.
  if (!line_whole) {
    if (auto landed = ops_->size(fd_); landed && *landed == old_length) return FslError::io(path_, failure);
  }
  std::error_code cut = ops_->truncate(fd_, old_length);
  std::error_code synced = cut ? std::error_code{} : ops_->full_sync(fd_);
  if (!cut && !synced) return FslError::io(path_, failure);

  Poison poison;
  poison.text = os_error_text(cut ? cut : synced);
  poison.cause = os_error_text(failure);
  poison.line_bytes = line_bytes;
  poison.lines = lines;
  poison.old_length = old_length;
  poison.line_whole = line_whole;
  if (!cut) {
    poison.left = Poison::Left::unsynced_cut;
    log_target()->error(
        "FslLog: the failed append to {} ({}) was cut back to {} bytes, but the cut could not be synced ({}); this "
        "ledger takes no more facts, and a crash may bring back {}",
        path_, poison.cause, old_length, poison.text,
        !line_whole  ? std::string("a part-written line")
        : lines > 1 ? fmt::format("the {} whole lines of {} bytes", lines, line_bytes)
                    : fmt::format("the whole line of {} bytes", line_bytes));
  } else if (line_whole) {
    poison.left = Poison::Left::whole_line;
    log_target()->error(
        "FslLog: the append to {} wrote {} of {} bytes but could not sync it ({}), and the cut back to {} bytes "
        "failed ({}); this ledger takes no more facts, and the next launch reads {} as {}",
        path_, lines > 1 ? fmt::format("the {} whole lines of a batch", lines) : std::string("its whole line"),
        line_bytes, poison.cause, old_length, poison.text, lines > 1 ? "those lines" : "the line",
        lines > 1 ? "rows" : "a row");
  } else {
    poison.left = Poison::Left::part_line;
    std::uint64_t now_length = ops_->size(fd_).value_or(old_length);
    log_target()->error(
        "FslLog: the failed append to {} left {} bytes that could not be rolled back to {} ({}); this ledger "
        "takes no more facts, so the part-written line stays last and the next launch repairs it",
        path_, now_length, old_length, poison.text);
  }
  poisoned_ = poison;
  return FslError::poisoned(path_, std::move(poison));
}

namespace {

// The first break of the chain at row `i` (0-based), given the row before it, or none.
// A row breaks it when its `_seq` is not i + 1, when its `_hash` is not the hash of its
// stringified text without that member, or when its `_prev_hash` is not the `_hash` of
// the row before (null for the first).
// `hash_checked`: the load already found the row's `_hash` right.
std::optional<ChainError> chain_break(std::uint64_t i, RowView row, const StoredRow* before, bool hash_checked) {
  std::uint64_t seq = row_seq(row);
  if (seq != i + 1) return chain_broken_error(i, row, fmt::format("seq gap: expected {}, got {}", i + 1, seq));

  if (!hash_checked) {
    std::string_view stored = row_hash_field(row);
    std::string recomputed = stored_row_hash(row);
    if (stored != recomputed) {
      return chain_broken_error(i, row, fmt::format("hash mismatch: stored {} != recomputed {}", stored, recomputed));
    }
  }

  // The texts of a break are made only for a break: a load leaves the links of the first
  // row of each of its thousands of chunks to this check.
  js::ValueView prev = row.if_contains("_prev_hash");
  std::optional<std::string_view> previous;
  if (before) previous = row_hash_field(*before);
  bool linked = previous ? (prev && prev->is_string() && prev->get_string() == *previous)
                         : (prev == nullptr || prev->is_null());
  if (linked) return std::nullopt;
  const std::string_view shown_prev = (prev && prev->is_string()) ? std::string_view(prev->get_string()) : "null";
  return chain_broken_error(i, row, fmt::format("prev_hash break: {} != {}", shown_prev, previous.value_or("null")));
}

}  // namespace

// Rows are checked in ranges side by side; the break reported is the one at the lowest
// row, as a check from the first row on finds it: every row before a row's range that
// reaches it has passed, so its `_prev_hash` is compared with a `_hash` that passed.
// A row whose hash and links the load checked is passed over: it breaks the chain only
// where the row before it does (its `_seq` is one more than that row's), so it is never
// the lowest break.
std::expected<std::uint64_t, ChainError> FslLog::verify_chain() const {
  constexpr std::size_t kRowsPerRange = 4096;
  const std::size_t count = rows_.size();
  const std::size_t ranges = std::max<std::size_t>(1, std::min<std::size_t>(load_threads(0), count / kRowsPerRange));
  std::vector<std::optional<ChainError>> breaks(ranges);
  const std::size_t share = count / ranges + 1;
  run_side_by_side(ranges, [&](std::size_t r) {
    const std::size_t end = std::min(count, (r + 1) * share);
    for (std::size_t i = r * share; i < end; ++i) {
      const ChainCheck checked = i < load_checks_.size() ? load_checks_[i] : ChainCheck::none;
      if (checked == ChainCheck::hash_and_link) continue;
      if (auto broken = chain_break(i, *rows_[i], i > 0 ? rows_[i - 1].get() : nullptr, checked == ChainCheck::hash)) {
        breaks[r] = std::move(broken);
        return;
      }
    }
  });
  for (std::optional<ChainError>& broken : breaks) {
    if (broken) return std::unexpected(std::move(*broken));
  }
  return count;
}

void FslLog::adopt(std::span<const SharedRow> rows) {
  settle_index();
  for (const SharedRow& row : rows) {
    rows_.push_back(row);
    ++count_;
    last_hash_ = std::string(row_hash_field(*row));
    index_.insert(row);
    for (const auto& subscriber : subscribers_) subscriber(row);
  }
}

}  // namespace ovik_kl::core::fsl
