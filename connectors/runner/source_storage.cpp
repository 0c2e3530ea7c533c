#include "connectors/runner/source_storage.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "connectors/runner/platform/clock.hpp"

namespace zelto::runner {

namespace json = boost::json;

namespace {

// How long the newest open run may go without progress before it counts as stale.
constexpr std::int64_t kStaleAfterMs = 60'000;
constexpr std::int64_t kStaleWhileStoringAfterMs = 300'000;

json::array backlog_array(auto first, auto last, std::size_t size) {
  json::array list;
  list.reserve(size);
  for (; first != last; ++first) list.emplace_back(*first);
  return list;
}

}  // namespace

StateKey source_state_key(std::string_view source_id) { return {"sources", std::string(source_id)}; }
StateKey source_runs_key(std::string_view source_id) { return {"sources", std::string(source_id), "runs"}; }
StateKey source_backlog_key(std::string_view source_id) { return {"sources", std::string(source_id), "backlog"}; }
StateKey legacy_sync_cursor_key(std::string_view source_id) {
  return {"tenant", std::string(source_id), "syncCursor"};
}

boost::asio::awaitable<ovik_kl::engine::AsyncMutex::Guard> SourceLocks::lock(std::string_view source_id) {
  // Not a coroutine: the id is looked up now, so the caller's view need not outlive
  // the wait.
  return mutex_of(source_id).lock();
}

ovik_kl::engine::AsyncMutex& SourceLocks::mutex_of(std::string_view source_id) {
  const std::lock_guard hold(table_mutex_);
  auto entry = table_.find(source_id);
  if (entry == table_.end()) {
    entry = table_.emplace(std::string(source_id), std::make_unique<ovik_kl::engine::AsyncMutex>()).first;
  }
  return *entry->second;
}

std::expected<std::optional<SourceState>, std::string> load_source_state(StateStore& store,
                                                                          std::string_view source_id) {
  auto stored = store.get(source_state_key(source_id));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return std::optional<SourceState>{};
  auto state = read_source_state(**stored);
  if (!state) return std::unexpected(std::move(state.error()));
  return std::optional<SourceState>(std::move(*state));
}

std::expected<void, std::string> save_source_state(StateStore& store, const SourceState& state) {
  return store.set(source_state_key(state.id), json::value(serialize_stored_source_state(state)));
}

std::expected<std::vector<RunFact>, std::string> load_source_runs(StateStore& store, std::string_view source_id) {
  auto stored = store.get(source_runs_key(source_id));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return std::vector<RunFact>{};
  return read_list(**stored, read_run_fact);
}

std::expected<void, std::string> save_source_runs(StateStore& store, std::string_view source_id,
                                                  std::span<const RunFact> runs) {
  return store.set(source_runs_key(source_id), json::value(serialize_run_facts(runs)));
}

std::expected<std::vector<std::string>, std::string> load_source_backlog(StateStore& store,
                                                                          std::string_view source_id) {
  auto stored = store.get(source_backlog_key(source_id));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return std::vector<std::string>{};
  return json_read_string_list(**stored);
}

std::expected<void, std::string> save_source_backlog(StateStore& store, std::string_view source_id,
                                                     std::span<const std::string> ids) {
  return store.set(source_backlog_key(source_id), json::value(backlog_array(ids.begin(), ids.end(), ids.size())));
}

std::expected<void, std::string> save_source_backlog(StateStore& store, std::string_view source_id,
                                                     const PendingIds& ids) {
  return store.set(source_backlog_key(source_id),
                   json::value(backlog_array(ids.ids().begin(), ids.ids().end(), ids.size())));
}

bool has_backlog(StateStore& store, std::string_view source_id) {
  const auto backlog = load_source_backlog(store, source_id);
  return backlog && !backlog->empty();
}

boost::asio::awaitable<std::expected<void, std::string>> save_run_list(StateStore& store, SourceLocks& locks,
                                                                       std::string source_id, RunFact run) {
  const auto hold = co_await locks.lock(source_id);
  auto runs = load_source_runs(store, source_id);
  if (!runs) co_return std::unexpected(std::move(runs.error()));
  auto same = std::find_if(runs->begin(), runs->end(), [&](const RunFact& stored) { return stored.run_id == run.run_id; });
  if (same != runs->end()) {
    *same = std::move(run);
  } else {
    runs->insert(runs->begin(), std::move(run));
  }
  if (runs->size() > kStoredRunsLimit) runs->resize(kStoredRunsLimit);
  co_return save_source_runs(store, source_id, *runs);
}

boost::asio::awaitable<std::expected<std::vector<RunFact>, std::string>> close_stale_runs(
    StateStore& store, SourceLocks& locks, std::string source_id, std::optional<std::string> current_run_id,
    std::int64_t now_ms) {
  const auto hold = co_await locks.lock(source_id);
  auto runs = load_source_runs(store, source_id);
  if (!runs) co_return std::unexpected(std::move(runs.error()));

  // The newest run stays open while it still moves: its progressAt is later than the
  // threshold, compared as fixed-width time texts.
  std::optional<std::string> keep_alive;
  if (!runs->empty() && !runs->front().outcome) {
    const RunFact& newest = runs->front();
    const std::int64_t quiet = newest.stage == Stage::storing ? kStaleWhileStoringAfterMs : kStaleAfterMs;
    if (newest.progress_at > iso_time_from_ms(now_ms - quiet)) keep_alive = newest.run_id;
  }

  const std::string now = iso_time_from_ms(now_ms);
  std::vector<RunFact> closed;
  for (RunFact& run : *runs) {
    if (run.outcome) continue;
    if (current_run_id && run.run_id == *current_run_id) continue;
    if (keep_alive && run.run_id == *keep_alive) continue;
    closed.push_back(run);
    run.set_stage(Stage::done, now);
    run.ended_at = now;
    run.outcome = Outcome::failed;
    run.error = std::string(kStaleRunError);
    run.retry.reset();
  }
  if (!closed.empty()) {
    auto saved = save_source_runs(store, source_id, *runs);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }
  co_return closed;
}

boost::asio::awaitable<std::expected<void, std::string>> load_legacy_sync_cursor(StateStore& store,
                                                                                 SourceLocks& locks,
                                                                                 std::string source_id) {
  const auto hold = co_await locks.lock(source_id);
  auto legacy = store.get(legacy_sync_cursor_key(source_id));
  if (!legacy) co_return std::unexpected(std::move(legacy.error()));
  if (!legacy->has_value()) co_return std::expected<void, std::string>{};
  const json::value* cursor = (*legacy)->is_object() ? (*legacy)->get_object().if_contains("cursor") : nullptr;
  if (cursor == nullptr || !cursor->is_string()) co_return std::expected<void, std::string>{};

  auto stored = load_source_state(store, source_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  SourceState state = stored->has_value() ? std::move(**stored) : SourceState::make(source_id);
  if (state.cursor) co_return std::expected<void, std::string>{};
  state.cursor = std::string(cursor->get_string());
  co_return save_source_state(store, state);
}

boost::asio::awaitable<std::expected<void, std::string>> load_source_state_parts(StateStore& store,
                                                                                 SourceLocks& locks,
                                                                                 std::string source_id) {
  const auto hold = co_await locks.lock(source_id);
  auto stored = load_source_state(store, source_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) co_return std::expected<void, std::string>{};
  SourceState& state = **stored;
  state.credential.state = "missing";
  state.watch.reset();
  co_return save_source_state(store, state);
}

}  // namespace zelto::runner
