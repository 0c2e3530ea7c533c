#pragma once
// The write gate: the only door through which a row reaches the ledger. It checks that
// every text of the row is valid UTF-8 (the doors repair outside text before it gets
// here; this is the one place that refuses), then the row's provenance, `_epistemic`,
// `_key`, registered schema and shape, appends it, indexes it and tells the append
// subscribers, in that order. A refused row changes nothing. Rows may also go in batches
// that are written and synced together, or be left unsynced for the next batch's commit.

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kl/core/fsl/log.hpp"
#include "kl/core/schemas/registry.hpp"

namespace ovik_kl::core {

/// Deeper rows are refused at the gate: every later reader and writer of a row walks it,
/// and nothing the system writes nests this far. Rows already on disk may be deeper.
inline constexpr std::size_t kMaxRowDepth = 256;

struct GateError {
  struct Rejected {
    std::string reason;
  };
  std::variant<Rejected, fsl::FslError> error;

  static GateError rejected(std::string reason) { return GateError{Rejected{std::move(reason)}}; }
  bool is_rejected() const { return std::holds_alternative<Rejected>(error); }
  /// "FSL write rejected: <reason>", or the ledger's own text.
  std::string display() const;
};

/// Appends a new row (without `_seq`, `_prev_hash`, `_hash`) to a writable log. The
/// caller has exclusive use of the log. Within a `GateBatch` the row is checked, stamped,
/// indexed and given back at once, but it is written, synced and told to the
/// subscribers only when the batch commits.
std::expected<fsl::SharedRow, GateError> gate_write(fsl::FslLog& log, fsl::Row row);

/// Rows written through the gate while a batch is open reach the ledger together: one
/// size query, one write of all their lines and one data sync when it commits, and only
/// then are they acknowledged (the subscribers hear of them, in ledger order). The writer
/// reads its own rows meanwhile, through the log and its index. A batch that fails to
/// commit, or is dropped without committing, takes its rows back out of memory and
/// leaves the file at its length before the batch (a failed commit cuts the file back
/// and syncs the cut, as a failed single append does). A batch opened within another
/// joins it: its commit leaves the rows to the outer one, and its drop takes back only
/// its own rows.
class GateBatch {
 public:
  explicit GateBatch(fsl::FslLog& log);
  ~GateBatch();
  GateBatch(const GateBatch&) = delete;
  GateBatch& operator=(const GateBatch&) = delete;

  /// Writes and syncs the batch's rows (or leaves them to the outer batch) and tells the
  /// subscribers of each. On failure its rows are gone and the error is the ledger's.
  std::expected<void, GateError> commit();
  /// Leaves the batch's rows for the next commit: stamped, kept in memory and readable,
  /// but neither written, synced nor told to the subscribers. The next commit of an
  /// outermost batch (or single write through the gate) writes and syncs them first, in
  /// one write with its own rows, and only then tells the subscribers of them; when that
  /// commit fails they are taken back with its rows. Nested in another batch, it leaves
  /// its rows to the outer one as `commit` does.
  void leave_unsynced();
  /// Takes the batch's rows back; nothing of them was written. Rows left unsynced before
  /// it stay so.
  void drop();

 private:
  fsl::FslLog& log_;
  std::size_t mark_ = 0;
  bool open_ = true;
};

/// Runs `step` (a callable taking nothing) with the rows it writes through the gate held
/// in one `GateBatch`, and commits them once it returns, whether it succeeded or not:
/// rows written before a failure stay, as they would one by one. A ledger step that
/// writes many rows pays one write and one data sync this way, and nothing it wrote is
/// acknowledged (told to the subscribers, or reported by its result) before that sync.
/// Gives the step's result once its rows are durable; when the commit fails the rows are
/// gone and the result is `failed(error)`. A step that throws leaves nothing behind.
template <class Step, class Failed>
auto gate_batched(fsl::FslLog& log, Step&& step, Failed&& failed) -> decltype(step()) {
  GateBatch batch(log);
  auto result = step();
  if (auto committed = batch.commit(); !committed) return failed(std::move(committed.error()));
  return result;
}

/// The same for a step whose result is a `std::expected<T, GateError>`: a failed commit
/// is its error.
template <class Step>
auto gate_batched(fsl::FslLog& log, Step&& step) -> decltype(step()) {
  return gate_batched(log, std::forward<Step>(step), [](GateError error) { return std::unexpected(std::move(error)); });
}

/// Writes, syncs and tells the subscribers of the rows left unsynced, if any: one write
/// and one data sync. On failure they are gone, as a failed commit's rows are.
std::expected<void, GateError> gate_sync_unsynced(fsl::FslLog& log);

/// The rows as one batch, all or nothing: every row passes the gate's checks before any
/// is kept, the first refusal refuses the batch (its reason names the row's place,
/// "row 2: missing _key") and nothing is written; else the rows are appended in order
/// and committed together. The caller has exclusive use of the log.
std::expected<std::vector<fsl::SharedRow>, GateError> gate_write_batch(fsl::FslLog& log, std::vector<fsl::Row> rows);

/// Registers a definition and writes its registration row through the gate: true when
/// written, false when the type and version were registered already.
std::expected<bool, GateError> write_with_schema(fsl::FslLog& log, const schemas::SchemaDefinition& definition,
                                                 const schemas::WriteContext& context);

/// The nesting depth of a value (a scalar is 0, "[]" and "{}" are 1), counted without
/// recursion and stopping once it passes `limit`.
std::size_t json_depth(const boost::json::value& value, std::size_t limit);

}  // namespace ovik_kl::core
