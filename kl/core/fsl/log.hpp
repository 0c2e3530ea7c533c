#pragma once
// The open ledger of one folder: `log.jsonl`, one row per line, hash-chained by `_seq`,
// `_prev_hash` and `_hash`. The whole file lives in memory once opened; appends are
// durable one at a time, or a batch at a time with one write and one sync; a failed
// append is rolled back, and when even the roll-back fails the log refuses every later
// write (poisoned) so the file is never made worse.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kl/core/fsl/derived_views.hpp"
#include "kl/core/fsl/file_ops.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/fsl/row_arena.hpp"
#include "kl/core/schemas/registry.hpp"

namespace ovik_kl::core::fsl {

/// What a refused append whose roll-back failed left in the file. The roll-back cuts
/// the file back to its old length and syncs it; when either step fails the outcome on
/// disk is one of these, and the ledger takes no more rows.
struct Poison {
  enum class Left {
    part_line,     // the cut failed after a write that failed part-way: a torn last line
    whole_line,    // the cut failed after the line was written whole and only its sync
                   // failed: a restart reads it as a row
    unsynced_cut,  // the cut was made but not synced: a crash may undo it
  };
  Left left = Left::part_line;
  std::string text;              // the roll-back's error text
  std::string cause;             // the append's own error text
  std::uint64_t line_bytes = 0;  // the refused line's length, its line feed included
                                 // (of a batch: all its lines)
  std::uint64_t lines = 1;       // the lines refused: more than one for a batch
  std::uint64_t old_length = 0;  // the file's length before the append
  bool line_whole = false;       // the line had been written whole (its sync failed)
};

/// The error of the ledger operations; `display()` is the text users see.
struct FslError {
  enum class Kind { io, unparseable, read_only, poisoned };
  Kind kind = Kind::io;
  std::string path;
  std::error_code os_error;   // io
  std::uint64_t line = 0;     // unparseable: 1-based
  std::string detail;         // unparseable: the line's message; poisoned: the roll-back error
  Poison poison;              // poisoned

  static FslError io(std::string path, std::error_code error);
  static FslError unparseable(std::string path, std::uint64_t line, std::string message);
  static FslError read_only(std::string path);
  static FslError poisoned(std::string path, Poison poison);

  std::string display() const;
};

/// The first break that `FslLog::verify_chain` finds.
struct ChainError {
  std::string key;
  std::string reason;
  std::uint64_t index = 0;  // 0-based entry index
  std::uint64_t seq = 0;
};

ChainError chain_broken_error(std::uint64_t index, RowView row, std::string reason);

/// What a load found of a row's place in the chain, so that `FslLog::verify_chain` need
/// not look at the row again.
enum class ChainCheck : std::uint8_t {
  none,
  hash,           // its `_hash` is right
  hash_and_link,  // and its `_seq` and `_prev_hash` follow the row before it
};

/// An interrupted last append: where the good text ends.
struct TornTail {
  std::uint64_t line = 0;        // 1-based
  std::uint64_t good_bytes = 0;  // bytes before the torn line
  bool complete_json = false;    // the line reads as JSON (it failed the shape check)
};

struct ParsedLedger {
  std::vector<SharedRow> rows;
  FslIndex index;               // `rows`, filed while they were read
  std::vector<ChainCheck> checks;  // per row, made while it was read
  std::optional<TornTail> torn;
  std::string torn_text;        // from the torn line to the end: the bytes a repair cuts
  std::uint64_t total_bytes = 0;
  bool ends_with_line_feed = true;  // also true for an empty text
};

/// How a load spreads its work over threads.
struct LoadOptions {
  unsigned threads = 0;                            // 0: one per CPU this process may use
  std::size_t parallel_bytes = std::size_t{512} << 10;  // shorter runs of lines: one thread
  std::uint64_t expected_bytes = 0;  // the whole text's size, when known
};

/// Reads ledger text in pieces of any size, so a large file is never held whole: each
/// non-blank line is read as a stored row. A bad line with nothing but blank lines
/// after it is a torn tail; any other bad line is corruption (Unparseable). The lines of
/// a large piece are read on several threads, each into an arena of its own; the rows,
/// the first bad line and every text come out as a reading line by line gives them.
class LedgerTextReader {
 public:
  explicit LedgerTextReader(std::string_view path, LoadOptions options = {}) : path_(path), options_(options) {}
  /// Tasks to run while a piece is read (each once, from any thread, side by side with
  /// the piece's lines where those are read on threads): the reading of the next piece.
  using Alongside = std::span<const std::function<void()>>;
  std::expected<void, FslError> feed(std::string_view bytes, Alongside alongside = {});
  std::expected<ParsedLedger, FslError> finish();

 private:
  // `feed` without the tasks alongside that are left in `alongside` when it returns.
  std::expected<void, FslError> feed_lines(std::string_view bytes, Alongside& alongside);
  std::expected<void, FslError> take_line(std::string_view line, bool terminated);
  // Whole lines, each ended by a line feed.
  std::expected<void, FslError> take_lines(std::string_view text, Alongside& alongside);
  std::expected<void, FslError> take_lines_one_by_one(std::string_view text);
  void file_pending();
  FslIndex::Batch spare_batch();
  std::size_t lines_to_file_together() const;
  void merge_rows();
  void reserve_rows(std::size_t rows);
  double growth_to_come() const;
  const StoredRow* last_row() const;

  // The rows of a run of chunks (and of the lines read one by one after it) and their
  // chain checks, in ledger order: added to the rows read before them while the next run
  // is read.
  struct ChunkRows {
    std::vector<SharedRow> rows;
    std::vector<ChainCheck> checks;
  };

  struct BadLine {
    std::uint64_t line = 0;
    std::uint64_t good_bytes = 0;
    std::string message;
    bool complete_json = false;
  };
  std::string path_;
  LoadOptions options_;
  std::string carry_;  // the start of a line whose end has not come yet
  ParsedLedger parsed_;
  std::shared_ptr<RowArena> arena_;  // the rows read on the calling thread
  // The fields of the row `last_fields_row_` (null: none), the one read last when it was
  // read line by line.
  StoredRowFields last_fields_;
  const StoredRow* last_fields_row_ = nullptr;
  std::shared_ptr<ArenaSlabs> slabs_;                     // where the thread arenas take their blocks
  std::vector<std::shared_ptr<RowArena>> thread_arenas_;  // one a thread of a run of chunks
  std::vector<FslIndex::Batch> filed_;  // the last run's rows, not yet in the index
  std::uint64_t filed_bytes_ = 0;       // the text of the rows in `filed_`
  std::vector<FslIndex::Batch> spare_batches_;  // filed, their room kept for the next run
  std::vector<ChunkRows> unmerged_;     // the last run's rows, not yet in `parsed_.rows`
  std::size_t unfiled_lines_ = 0;       // rows read one by one since `filed_` was last filed
  std::uint64_t line_number_ = 0;
  std::uint64_t good_bytes_ = 0;
  std::optional<BadLine> bad_;
};

/// The whole text at once.
std::expected<ParsedLedger, FslError> parse_ledger_text(std::string_view bytes, std::string_view path,
                                                        LoadOptions options = {});

/// What an open hands to the log.
struct OpenedLedger {
  std::string path;
  std::vector<SharedRow> rows;
  std::optional<FslIndex> index;  // `rows` filed, when the load filed them
  /// Without an index: file `rows` on threads of their own while the log is used, the
  /// index waited for when it is first asked for (or the rows change).
  bool index_aside = false;
  std::vector<ChainCheck> checks;  // per row, from the load (may be shorter than `rows`)
  std::optional<std::string> last_hash;
  std::uint64_t count = 0;
  int fd = -1;  // -1: read-only
  std::shared_ptr<FileOps> ops;
};

using AppendSubscriber = std::function<void(const SharedRow&)>;

class FslLog {
 public:
  /// Opens for appending: creates the folder (0700) and the file (0600) when absent,
  /// cuts a torn last line (after keeping the cut bytes in a side file, whatever made the
  /// line unreadable; a copy that cannot be made whole leaves the ledger uncut and fails
  /// the open) and ends an unterminated last line with a line feed. Every name it creates
  /// is made durable by a sync of the folder that holds it.
  static std::expected<OpenedLedger, FslError> open(const std::string& path,
                                                    std::shared_ptr<FileOps> ops = posix_file_ops());
  /// Opens without a file: never writes, ignores a torn tail.
  static std::expected<OpenedLedger, FslError> open_read_only(
      const std::string& path, std::shared_ptr<FileOps> ops = posix_file_ops());

  /// Takes the loaded rows with their index (built here when the load built none); the
  /// registry and subscribers start empty.
  explicit FslLog(OpenedLedger parts);
  ~FslLog();
  FslLog(const FslLog&) = delete;
  FslLog& operator=(const FslLog&) = delete;

  /// Stamps `_seq`, `_prev_hash`, `_hash`, writes the line and syncs it: one size query,
  /// one write, one data sync. Only the write gate calls this; it also indexes the row
  /// and tells the subscribers. While a batch is open the row is stamped and kept in
  /// memory at once, and its line waits for the batch's end.
  std::expected<SharedRow, FslError> append(Row row);

  // A batch of appends: the rows appended while it is open are stamped and kept in memory
  // one by one, as single appends are, so the writer reads its own rows, but their lines
  // reach the file together when the batch ends: one size query, one write of all of
  // them and one data sync. A failed write or sync cuts the file back to its length
  // before the batch and syncs the cut (or poisons the log, as a single append does) and
  // takes every row of the batch back out of memory: the log stands as before the batch.
  // Batches nest: an inner one joins the one open, and only the outermost writes.
  // The write gate drives these (core::GateBatch); rows appended in a batch are
  // acknowledged only when it has been written and synced.

  /// Opens a batch, or joins the one open. Gives the batch's mark: the rows before it.
  std::size_t begin_batch();
  /// Takes back out of memory the rows appended since `mark` (given by `begin_batch` of
  /// the batch open), newest first, from the rows, the index and the derived views; none
  /// of their lines was written.
  void drop_appends_since(std::size_t mark);
  /// Ends the batch that `begin_batch` opened or joined last. The outermost end writes
  /// and syncs the lines of every row appended in it and gives those rows; an inner end
  /// gives none (they are written with the outer batch). On failure the batch's rows are
  /// taken back and the error is what a single append would give.
  std::expected<std::span<const SharedRow>, FslError> end_batch();
  /// Ends the batch that `begin_batch` opened or joined last without writing: the
  /// outermost end leaves its rows (after those left so before) unsynced, stamped, kept
  /// in memory and readable with their lines held, until the next outermost `end_batch`
  /// writes and syncs them with its own rows and gives them with its own, oldest first.
  /// When that write or sync fails they are taken back with its rows. A crash before it
  /// loses them and every row after them, so the file stays a prefix of the chain.
  void end_batch_unsynced();
  bool in_batch() const { return batch_ && batch_->depth > 0; }
  /// Whether rows left unsynced wait for the next outermost `end_batch`.
  bool has_unsynced() const { return batch_ && batch_->depth == 0; }

  /// The number of rows, or the first break of the chain.
  std::expected<std::uint64_t, ChainError> verify_chain() const;

  const std::vector<SharedRow>& rows() const { return rows_; }
  std::uint64_t count() const { return count_; }
  const std::optional<std::string>& last_hash() const { return last_hash_; }
  const std::string& path() const { return path_; }
  bool read_only() const { return fd_ < 0; }
  const std::optional<Poison>& poisoned() const { return poisoned_; }

  FslIndex& index() {
    settle_index();
    return index_;
  }
  const FslIndex& index() const {
    settle_index();
    return index_;
  }
  schemas::SchemaRegistry& registry() { return registry_; }
  const schemas::SchemaRegistry& registry() const { return registry_; }

  /// From now on the write gate refuses every row with this reason: the owner of the
  /// log has stopped and nothing may reach the ledger after it.
  void refuse_writes(std::string reason) { write_refusal_ = std::move(reason); }
  const std::optional<std::string>& write_refusal() const { return write_refusal_; }

  void add_subscriber(AppendSubscriber subscriber) { subscribers_.push_back(std::move(subscriber)); }
  const std::vector<AppendSubscriber>& subscribers() const { return subscribers_; }

  /// The view `tag` names as derived from the rows the log holds now: the one kept for
  /// this row count, else `build()`'s, kept with the log until the rows change.
  template <class T, class Build>
  std::shared_ptr<const T> derived_view(const DerivedViewTag& tag, Build&& build) const {
    return derived_views_.at<T>(tag, rows_.size(), std::forward<Build>(build));
  }
  const DerivedViews& derived_views() const { return derived_views_; }

 private:
  FslError roll_back(std::error_code failure, bool line_whole, std::uint64_t old_length, std::uint64_t line_bytes,
                     std::uint64_t lines = 1);
  // Writes `lines` (one or more whole lines) at the end of the file and syncs them, or
  // rolls the file back to its length before them.
  std::expected<void, FslError> write_lines(std::string_view lines, std::uint64_t count);
  void take_back_rows(std::size_t mark);
  // Waits for the index being filed aside, if it still is (and rethrows what the filing
  // threw).
  void settle_index() const {
    if (index_filing_.load(std::memory_order_acquire)) [[unlikely]] take_filed_index();
  }
  void take_filed_index() const;

  // The batch open: where the log stood when it began, and the lines of its rows, not yet
  // written.
  struct OpenBatch {
    std::size_t depth = 1;  // the batches begun and not yet ended (nested ones join);
                            // 0: none is open, its rows wait unsynced for the next one
    std::size_t first = 0;  // the rows before it
    std::uint64_t count_before = 0;
    std::optional<std::string> last_hash_before;
    std::string lines;
    std::vector<std::size_t> line_ends;  // where each row's line ends in `lines`
  };

  std::string path_;
  std::vector<SharedRow> rows_;
  std::vector<ChainCheck> load_checks_;  // of the rows the open read
  std::optional<std::string> last_hash_;
  std::optional<Poison> poisoned_;
  std::optional<std::string> write_refusal_;
  std::uint64_t count_ = 0;
  int fd_ = -1;
  std::shared_ptr<FileOps> ops_;
  schemas::SchemaRegistry registry_;
  std::vector<AppendSubscriber> subscribers_;
  // Filed aside, the index is put here once, under `index_lock_`, when first asked for.
  mutable FslIndex index_;
  mutable std::atomic<bool> index_filing_{false};
  mutable std::mutex index_lock_;
  mutable std::future<FslIndex> filed_index_;  // reads `rows_`, so it goes before them
  mutable std::exception_ptr index_failure_;
  mutable DerivedViews derived_views_;
  std::shared_ptr<RowArena> appended_;  // the rows appended since the open, packed
  std::optional<OpenBatch> batch_;

 public:
  /// Takes rows that the log of the same ledger has already stamped and stored, oldest
  /// first, each the next one after this log's last: it keeps, indexes and tells the
  /// subscribers of every row as the write gate does after an append, and writes
  /// nothing. Only for a read-only log that follows another one; the rows are shared.
  void adopt(std::span<const SharedRow> rows);
};

/// The ledger's rows of one type over its accepted versions, in ledger order, and the
/// current row of every key of the type.
inline std::vector<SharedRow> rows_of_schema(const FslLog& log, std::string_view schema) {
  return rows_of_schema(log.index(), schema);
}
inline std::vector<SharedRow> current_rows_of_schema(const FslLog& log, std::string_view schema) {
  return current_rows_of_schema(log.index(), schema);
}

}  // namespace ovik_kl::core::fsl
