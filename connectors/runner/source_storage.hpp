#pragma once
// A source's records in the state store: its state under ("sources", id), its recent
// runs under ("sources", id, "runs"), its backlog under ("sources", id, "backlog"), and
// the cursor an earlier layout left under ("tenant", id, "syncCursor"), read once.
//
// Every failure is one text: the store's own for a failing get or set, the reader's for
// a stored value that does not read. Nothing partial is answered and nothing is written
// after a failure; a stored value that does not read is never overwritten by an
// operation that reads it first.
//
// The operations that load, change and save the same key (`save_run_list`,
// `close_stale_runs`, `load_legacy_sync_cursor`, `load_source_state_parts`) each hold
// the source's lock from `SourceLocks` across that one load and save, so two of them on
// one source never lose a write, whichever tasks and threads run them. The lock is held
// across nothing else. The coroutines take their texts and records by value, so they
// may be spawned with temporaries; the store and the locks must outlive them.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/runner/pending_ids.hpp"
#include "connectors/runner/run_fact.hpp"
#include "connectors/runner/source_state.hpp"
#include "connectors/runner/state_store.hpp"
#include "kl/runtime/async_mutex.hpp"

namespace zelto::runner {

/// A stored source keeps this many runs, newest first.
inline constexpr std::size_t kStoredRunsLimit = 10;

/// The error of a closed stale run.
inline constexpr std::string_view kStaleRunError = "the app stopped before this run ended";

/// The keys of a source's records.
StateKey source_state_key(std::string_view source_id);
/// The same key under its earlier name: it answers the state key, not a backlog key.
inline StateKey read_source_backlog(std::string_view source_id) { return source_state_key(source_id); }
StateKey source_runs_key(std::string_view source_id);
StateKey source_backlog_key(std::string_view source_id);
StateKey legacy_sync_cursor_key(std::string_view source_id);

/// One lock per source id for the read-modify-write operations. One table serves every
/// writer of a state store: whoever holds the store holds its table beside it.
class SourceLocks {
 public:
  boost::asio::awaitable<ovik_kl::engine::AsyncMutex::Guard> lock(std::string_view source_id);

 private:
  ovik_kl::engine::AsyncMutex& mutex_of(std::string_view source_id);

  std::mutex table_mutex_;
  // Entries are never dropped: a process meets few source ids, and a guard points at its
  // mutex.
  std::map<std::string, std::unique_ptr<ovik_kl::engine::AsyncMutex>, std::less<>> table_;
};

/// The stored state, none when nothing is stored.
std::expected<std::optional<SourceState>, std::string> load_source_state(StateStore& store,
                                                                          std::string_view source_id);
/// Stores a copy of `state` with `current` absent and `runs` empty; `last` is kept.
std::expected<void, std::string> save_source_state(StateStore& store, const SourceState& state);

/// The stored runs, empty when nothing is stored.
std::expected<std::vector<RunFact>, std::string> load_source_runs(StateStore& store, std::string_view source_id);
/// Stores the list as it is.
std::expected<void, std::string> save_source_runs(StateStore& store, std::string_view source_id,
                                                  std::span<const RunFact> runs);

/// The stored backlog, empty when nothing is stored.
std::expected<std::vector<std::string>, std::string> load_source_backlog(StateStore& store,
                                                                          std::string_view source_id);
std::expected<void, std::string> save_source_backlog(StateStore& store, std::string_view source_id,
                                                     std::span<const std::string> ids);
std::expected<void, std::string> save_source_backlog(StateStore& store, std::string_view source_id,
                                                     const PendingIds& ids);
/// Whether the stored backlog is a non-empty list; false when it is empty, absent or
/// does not read.
bool has_backlog(StateStore& store, std::string_view source_id);

/// Saves `run` into the stored runs: in place of the entry with its runId, else first;
/// the entries after the tenth are dropped. A stored list that does not read fails the
/// save and stays as it is.
boost::asio::awaitable<std::expected<void, std::string>> save_run_list(StateStore& store, SourceLocks& locks,
                                                                       std::string source_id, RunFact run);

/// Closes the stored runs left open by a program that stopped: every run without an
/// outcome except the one named `current_run_id` and except the newest run while it still
/// moves (its progressAt later than `now_ms` less five minutes in stage storing, less one
/// minute otherwise, compared as texts). A closed run is done at now, failed, with the
/// stale-run error and no retry. Answers the closed runs as they were before; writes only
/// when one was closed.
boost::asio::awaitable<std::expected<std::vector<RunFact>, std::string>> close_stale_runs(
    StateStore& store, SourceLocks& locks, std::string source_id, std::optional<std::string> current_run_id,
    std::int64_t now_ms);

/// Carries a cursor of the earlier layout over into a stored state that has none (a new
/// state when none is stored). The earlier key is never written or removed; a cursor
/// that is not a JSON string carries nothing.
boost::asio::awaitable<std::expected<void, std::string>> load_legacy_sync_cursor(StateStore& store,
                                                                                 SourceLocks& locks,
                                                                                 std::string source_id);

/// Marks a stored source signed out: credential "missing", no watch. Writes nothing when
/// no state is stored.
boost::asio::awaitable<std::expected<void, std::string>> load_source_state_parts(StateStore& store,
                                                                                 SourceLocks& locks,
                                                                                 std::string source_id);

}  // namespace zelto::runner
