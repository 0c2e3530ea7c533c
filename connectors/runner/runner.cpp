#include "connectors/runner/runner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "connectors/runner/fault_text.hpp"
#include "connectors/runner/run_stages.hpp"
#include "connectors/runner/runner_registry.hpp"
#include "kl/core/trace.hpp"
#include "kl/runtime/retry_delay.hpp"

namespace zelto::runner {

namespace {

constexpr std::int64_t kRateWindowMs = 60'000;
constexpr std::int64_t kRunSaveSpacingMs = 1'000;

void runner_log_line(spdlog::level::level_enum level, const std::string& text) {
  ovik_kl::tracing_logger(kRunnerLogTarget)->log(level, "{}", text);
}

double rate_in_tenths(std::uint64_t first, std::uint64_t last, std::int64_t span_ms) {
  const std::uint64_t gained = last >= first ? last - first : 0;
  const double per_minute = static_cast<double>(gained) * 60'000.0 / static_cast<double>(span_ms);
  return std::round(per_minute * 10.0) / 10.0;
}

}  // namespace

Rate rate_of_samples(const std::vector<RateSample>& samples) {
  Rate rate;
  if (samples.empty()) return rate;
  const RateSample& first = samples.front();
  const RateSample& last = samples.back();
  if (last.at_ms - first.at_ms < 1) return rate;
  const std::int64_t span = last.at_ms - first.at_ms;
  rate.read_per_min = rate_in_tenths(first.read, last.read, span);
  rate.ai_read_per_min = rate_in_tenths(first.ai_read, last.ai_read, span);
  return rate;
}

SourcesReceiver::SourcesReceiver(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {
  std::lock_guard lock(cell_->mutex);
  seen_ = cell_->version;
}

std::shared_ptr<const SourceList> SourcesReceiver::borrow_and_update() {
  std::lock_guard lock(cell_->mutex);
  seen_ = cell_->version;
  return cell_->value;
}

boost::asio::awaitable<std::shared_ptr<const SourceList>> SourcesReceiver::changed() {
  for (;;) {
    const std::uint64_t epoch = cell_->changed.epoch();
    {
      std::lock_guard lock(cell_->mutex);
      if (cell_->version != seen_) {
        seen_ = cell_->version;
        co_return cell_->value;
      }
    }
    co_await cell_->changed.async_wait_past(epoch);
  }
}

Runner::Runner(std::shared_ptr<StateStore> store, std::shared_ptr<KnowledgeHost> host,
               std::shared_ptr<const Clock> clock, RunnerSettings settings, boost::asio::any_io_executor executor,
               JitterSource jitter)
    : store_(std::move(store)),
      locks_(std::make_shared<SourceLocks>()),
      host_(std::move(host)),
      clock_(std::move(clock)),
      settings_(settings),
      executor_(std::move(executor)),
      jitter_(jitter ? std::move(jitter) : JitterSource(&ovik_kl::engine::retry_jitter_fraction)),
      registry_(std::make_unique<Registry>()),
      sources_(std::make_shared<SourcesReceiver::Cell>()),
      runs_(std::make_unique<RunsCounter>()) {}

Runner::~Runner() = default;

std::shared_ptr<Runner> Runner::create(std::shared_ptr<StateStore> store, std::shared_ptr<KnowledgeHost> host,
                                       std::shared_ptr<const Clock> clock, RunnerSettings settings,
                                       boost::asio::any_io_executor executor, JitterSource jitter) {
  return std::shared_ptr<Runner>(new Runner(std::move(store), std::move(host), std::move(clock), settings,
                                            std::move(executor), std::move(jitter)));
}

std::string Runner::next_run_id() {
  const std::int64_t now = clock_->now_ms();
  const std::uint64_t seq = run_seq_.fetch_add(1);
  return fmt::format("run-{}-{}", now, seq);
}

std::expected<std::string, std::string> Runner::start_run(std::string_view source_id, Reason reason,
                                                          std::vector<ProgramEntry> programs) {
  std::string run_id = next_run_id();
  std::optional<std::string> line;
  std::optional<CancelFlag> spawn_with;
  std::string answer;
  {
    std::lock_guard lock(registry_->mutex);
    SourceEntry* entry = registry_->find(source_id);
    if (entry == nullptr) return std::unexpected(std::string(source_id) + std::string(kNoSuchSource));
    if (entry->current) {
      if (entry->queued) {
        answer = entry->queued->run_id;
        if (!programs.empty() && programs != entry->queued->programs) {
          std::string names;
          for (const auto& program : programs) {
            if (!names.empty()) names += ", ";
            names += program.name;
          }
          line = fmt::format("{} {}: a run is already queued; it carries its own programs and these ride the engine's "
                             "own tracking instead: {}",
                             source_id, answer, names);
        }
      } else {
        entry->queued = QueuedRun{run_id, reason, std::move(programs)};
        line = fmt::format("{} {}: queued behind the run in flight", source_id, run_id);
        answer = run_id;
      }
    } else {
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      entry->current = CurrentRun{run_id, cancel};
      entry->rate_samples.clear();
      spawn_with = cancel;
      answer = run_id;
    }
  }
  if (line) runner_log_line(spdlog::level::info, *line);
  if (spawn_with) spawn_run(std::string(source_id), run_id, *spawn_with, reason, std::move(programs));
  return answer;
}

std::expected<std::optional<std::string>, std::string> Runner::cancel(std::string_view source_id) {
  std::optional<std::string> asked;
  {
    std::lock_guard lock(registry_->mutex);
    SourceEntry* entry = registry_->find(source_id);
    if (entry == nullptr) return std::unexpected(std::string(source_id) + std::string(kNoSuchSource));
    entry->queued.reset();
    if (entry->current) {
      entry->current->cancel->store(true);
      asked = entry->current->run_id;
    }
  }
  if (asked) runner_log_line(spdlog::level::info, fmt::format("{} {}: asked to stop", source_id, *asked));
  return asked;
}

SourcesReceiver Runner::subscribe() const { return SourcesReceiver(sources_); }

SourceList Runner::sources_snapshot() const {
  std::lock_guard lock(sources_->mutex);
  return *sources_->value;
}

std::optional<std::pair<std::string, RunFact>> Runner::latest_run_snapshot() const {
  std::shared_ptr<const SourceList> list;
  {
    std::lock_guard lock(sources_->mutex);
    list = sources_->value;
  }
  for (const auto& state : *list) {
    if (state.current) return std::pair{state.id, *state.current};
  }
  return std::nullopt;
}

std::optional<SourceState> Runner::source_state(std::string_view source_id) const {
  std::lock_guard lock(registry_->mutex);
  const SourceEntry* entry = registry_->find(source_id);
  if (entry == nullptr) return std::nullopt;
  return entry->state;
}

std::optional<Runner::SourceSettings> Runner::source_settings(std::string_view source_id) const {
  std::lock_guard lock(registry_->mutex);
  const SourceEntry* entry = registry_->find(source_id);
  if (entry == nullptr) return std::nullopt;
  return SourceSettings{entry->mailbox, entry->state.lookback_days, entry->settings};
}

bool Runner::is_current_run(std::string_view source_id, std::string_view run_id) const {
  std::lock_guard lock(registry_->mutex);
  const SourceEntry* entry = registry_->find(source_id);
  return entry != nullptr && entry->current && entry->current->run_id == run_id;
}

std::vector<std::string> Runner::source_ids() const {
  std::lock_guard lock(registry_->mutex);
  std::vector<std::string> ids;
  ids.reserve(registry_->entries.size());
  for (const auto& entry : registry_->entries) ids.push_back(entry.state.id);
  return ids;
}

std::uint64_t Runner::runs_in_flight() const { return runs_->count.load(); }

const ovik_kl::engine::EventCount& Runner::runs_changed() const { return runs_->changed; }

boost::asio::awaitable<void> Runner::wait_runs_idle() const {
  for (;;) {
    const std::uint64_t epoch = runs_->changed.epoch();
    if (runs_->count.load() == 0) co_return;
    co_await runs_->changed.async_wait_past(epoch);
  }
}

void Runner::send_sources(SourceList list) {
  auto value = std::make_shared<const SourceList>(std::move(list));
  {
    std::lock_guard lock(sources_->mutex);
    sources_->value = std::move(value);
    ++sources_->version;
  }
  sources_->changed.advance();
}

std::optional<RunFact> Runner::publish_now(std::string_view source_id, RunFact* run) {
  const std::int64_t now = clock_->now_ms();
  std::optional<RunFact> to_save;
  SourceList list;
  {
    std::lock_guard lock(registry_->mutex);
    SourceEntry* entry = registry_->find(source_id);
    if (entry != nullptr) {
      if (run != nullptr) {
        if (entry->current && entry->current->run_id == run->run_id) {
          auto& samples = entry->rate_samples;
          samples.push_back({now, run->counts.read, run->counts.ai_read});
          // A sample stays while it is at most a minute old; a clock that went back
          // keeps it too.
          auto keep_from = std::find_if(samples.begin(), samples.end(), [&](const RateSample& sample) {
            return now <= sample.at_ms || now - sample.at_ms <= kRateWindowMs;
          });
          samples.erase(samples.begin(), keep_from);
          const bool saved_recently =
              now >= entry->last_saved_ms && now - entry->last_saved_ms < kRunSaveSpacingMs;
          const bool needs_save = !(run->progress_at == entry->saved_progress_at || saved_recently);
          run->rate = rate_of_samples(samples);
          entry->state.current = *run;
          if (needs_save) to_save = *run;
        }
      } else {
        entry->rate_samples.clear();
        entry->state.current.reset();
      }
    }
    list = registry_->states();
  }
  send_sources(std::move(list));
  return to_save;
}

boost::asio::awaitable<void> Runner::publish_source(std::string source_id, RunFact* run) {
  std::optional<RunFact> to_save = publish_now(source_id, run);
  if (to_save) co_await save_run(std::move(source_id), std::move(*to_save));
}

boost::asio::awaitable<void> Runner::save_run(std::string source_id, RunFact run) {
  if (!is_current_run(source_id, run.run_id)) co_return;
  auto saved = co_await save_run_list(*store_, *locks_, source_id, run);
  if (!saved) {
    runner_log_line(spdlog::level::warn,
                    fmt::format("{} {}: the checkpoint was not stored: {}", source_id, run.run_id, saved.error()));
    co_return;
  }
  const std::int64_t now = clock_->now_ms();
  std::lock_guard lock(registry_->mutex);
  if (SourceEntry* entry = registry_->find(source_id)) {
    entry->last_saved_ms = now;
    entry->saved_progress_at = run.progress_at;
  }
}

boost::asio::awaitable<void> Runner::enter_stage(std::string source_id, RunFact& run, Stage stage) {
  run.set_stage(stage, iso_time_from_ms(clock_->now_ms()));
  co_await save_run(source_id, run);
  co_await publish_source(std::move(source_id), &run);
}

void Runner::write_state_for_run(std::string_view source_id, std::string_view run_id,
                                 const std::function<void(SourceState&)>& change, std::string_view what) {
  std::optional<SourceState> copy;
  {
    std::lock_guard lock(registry_->mutex);
    SourceEntry* entry = registry_->find(source_id);
    if (entry == nullptr || !entry->current || entry->current->run_id != run_id) return;
    change(entry->state);
    copy = entry->state;
  }
  auto saved = save_source_state(*store_, *copy);
  if (!saved) {
    runner_log_line(spdlog::level::warn,
                    fmt::format("{} {}: the {} was not stored: {}", source_id, run_id, what, saved.error()));
  }
}

void Runner::set_cursor(std::string_view source_id, std::string_view run_id, std::string cursor) {
  write_state_for_run(
      source_id, run_id, [&](SourceState& state) { state.cursor = cursor; }, "cursor");
}

void Runner::set_watch(std::string_view source_id, std::string_view run_id, Watch watch) {
  write_state_for_run(
      source_id, run_id, [&](SourceState& state) { state.watch = watch; }, "watch");
}

void Runner::set_credential_state(std::string_view source_id, std::string_view run_id, std::string state_word) {
  write_state_for_run(
      source_id, run_id, [&](SourceState& state) { state.credential.state = state_word; }, "credential state");
}

void Runner::save_backlog(std::string_view source_id, std::string_view run_id, const PendingIds& ids) {
  if (!is_current_run(source_id, run_id)) return;
  auto saved = save_source_backlog(*store_, source_id, ids);
  if (!saved) {
    runner_log_line(spdlog::level::warn,
                    fmt::format("{} {}: the backlog was not stored: {}", source_id, run_id, saved.error()));
  }
}

boost::asio::awaitable<void> Runner::finish_run(std::string source_id, RunFact run, Outcome outcome,
                                                std::optional<std::string> error) {
  run.set_stage(Stage::done, iso_time_from_ms(clock_->now_ms()));
  run.ended_at = iso_time_from_ms(clock_->now_ms());
  run.outcome = outcome;
  run.error = std::move(error);
  run.retry.reset();
  if (!is_current_run(source_id, run.run_id)) {
    runner_log_line(spdlog::level::info,
                    fmt::format("{} {}: the source was disconnected mid-run", source_id, run.run_id));
    co_return;
  }
  co_await save_run(source_id, run);
  auto runs = load_source_runs(*store_, source_id);

  std::optional<SourceState> copied;
  std::optional<QueuedRun> next;
  CancelFlag next_cancel;
  {
    std::lock_guard lock(registry_->mutex);
    SourceEntry* entry = registry_->find(source_id);
    if (entry != nullptr && entry->current && entry->current->run_id == run.run_id) {
      entry->current.reset();
      entry->state.current.reset();
      entry->state.last = run;
      entry->state.runs = runs ? std::move(*runs) : std::vector<RunFact>{};
      if (entry->queued) {
        next = std::move(*entry->queued);
        entry->queued.reset();
        next_cancel = std::make_shared<std::atomic<bool>>(false);
        entry->current = CurrentRun{next->run_id, next_cancel};
        entry->rate_samples.clear();
      }
      copied = entry->state;
    }
  }
  if (copied) {
    auto saved = save_source_state(*store_, *copied);
    if (!saved) {
      runner_log_line(spdlog::level::warn,
                      fmt::format("{} {}: the run was not stored: {}", source_id, run.run_id, saved.error()));
    }
  }
  if (run.error) {
    runner_log_line(spdlog::level::warn, fmt::format("{} {}: the run stopped — {}", source_id, run.run_id, *run.error));
  } else {
    runner_log_line(spdlog::level::info, fmt::format("{} {}: read {}, stored {}, {} left", source_id, run.run_id,
                                                     run.counts.read, run.counts.accepted, run.counts.left));
  }
  co_await publish_source(source_id, nullptr);
  if (next) spawn_run(std::move(source_id), next->run_id, next_cancel, next->reason, std::move(next->programs));
}

boost::asio::awaitable<void> Runner::record_fault(std::string source_id, std::string run_id, Reason reason,
                                                  std::exception_ptr payload) {
  const std::string message = fault_payload_message(payload);
  runner_log_line(spdlog::level::warn,
                  fmt::format("{} {}: the run stopped on an internal fault: {}", source_id, run_id, message));
  runner_log_line(spdlog::level::err, fmt::format("{} {}: the run stopped on an internal fault", source_id, run_id));
  auto backlog = load_source_backlog(*store_, source_id);
  const std::uint64_t count = backlog ? backlog->size() : 0;
  RunFact fresh = RunFact::make(run_id, reason, iso_time_from_ms(clock_->now_ms()));
  fresh.counts.left = count;
  co_await finish_run(std::move(source_id), std::move(fresh), Outcome::failed,
                      fmt::format("the sync stopped on an internal fault: {}. {} mail stay on the backlog and the "
                                  "next run reads them.",
                                  message, count));
}

void Runner::spawn_run(std::string source_id, std::string run_id, CancelFlag cancel, Reason reason,
                       std::vector<ProgramEntry> programs) {
  RunFact run = RunFact::make(run_id, reason, iso_time_from_ms(clock_->now_ms()));
  // The first save of the record is the run's own, when it starts; publishing here only
  // shows it at once.
  (void)publish_now(source_id, &run);
  runs_->count.fetch_add(1);
  runs_->changed.advance();
  boost::asio::co_spawn(executor_,
                        run_task(shared_from_this(), std::move(source_id), std::move(run_id), std::move(cancel),
                                 reason, std::move(programs)),
                        boost::asio::detached);
}

boost::asio::awaitable<void> Runner::run_task(std::shared_ptr<Runner> self, std::string source_id,
                                              std::string run_id, CancelFlag cancel, Reason reason,
                                              std::vector<ProgramEntry> programs) {
  struct LowerOnEnd {
    RunsCounter& runs;
    ~LowerOnEnd() {
      runs.count.fetch_sub(1);
      runs.changed.advance();
    }
  } lower{*self->runs_};
  std::exception_ptr fault;
  try {
    co_await run_source(self, source_id, run_id, reason, std::move(programs), std::move(cancel));
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) co_await self->record_fault(std::move(source_id), std::move(run_id), reason, std::move(fault));
}

}  // namespace zelto::runner
