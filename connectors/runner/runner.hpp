#pragma once
// The one object through which mail sources are registered, synced, cancelled and
// forgotten. Per source it keeps the published state, the mailbox, the run in flight and
// at most one queued run; every change reaches the state store and the subscribers.
//
// Invariants:
// - the registry lock is a plain lock held only for in-memory work: nothing waits, calls
//   the store, a mailbox or the host, spawns or sends on the channel while holding it;
// - every write on behalf of a run (record, cursor, watch, credential, backlog) acts only
//   while that run is its source's run in flight, so a cancelled, replaced or forgotten
//   run never overwrites newer state;
// - two runs of one source never overlap.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "connectors/email/mailbox.hpp"
#include "connectors/runner/knowledge_host.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/run_fact.hpp"
#include "connectors/runner/source_state.hpp"
#include "connectors/runner/source_storage.hpp"
#include "connectors/runner/state_store.hpp"
#include "kl/runtime/async_rw_lock.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::runner {

using email::Mailbox;
using email::RunnerSettings;

inline constexpr std::string_view kRunnerLogTarget = "connectors::runner::runner";
inline constexpr std::string_view kRunLogTarget = "connectors::runner::run";
inline constexpr std::string_view kScheduleLogTarget = "connectors::runner::schedule";

/// The text after a source id when the id is not registered.
inline constexpr std::string_view kNoSuchSource = ": no such source";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using SourceList = std::vector<SourceState>;

/// A uniformly random fraction in [0, 1) for the jitter of the retry delays.
using JitterSource = std::function<double()>;

struct RateSample {
  std::int64_t at_ms = 0;
  std::uint64_t read = 0;
  std::uint64_t ai_read = 0;
};

/// The reading rate of `samples` (oldest first): per minute from the first to the last,
/// rounded to tenths, halves away from zero; zeros when they lie less than 1 ms apart.
Rate rate_of_samples(const std::vector<RateSample>& samples);

/// A receiver of the published source list: it counts the value current when it was made
/// as seen and wakes at the next publish.
class SourcesReceiver {
 public:
  struct Cell;
  explicit SourcesReceiver(std::shared_ptr<Cell> cell);
  /// The latest list, marked as seen.
  std::shared_ptr<const SourceList> borrow_and_update();
  /// Completes once a list newer than the last one seen is published, and answers it.
  boost::asio::awaitable<std::shared_ptr<const SourceList>> changed();

 private:
  std::shared_ptr<Cell> cell_;
  std::uint64_t seen_ = 0;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  struct SourceSettings {
    std::shared_ptr<Mailbox> mailbox;
    std::uint32_t lookback_days = 0;
    RunnerSettings settings;
  };

  /// What a registration answers: the source's state and, when the mailbox failed in a
  /// way that is neither an expired credential nor a missing permission, its error text.
  struct Registration {
    SourceState state;
    std::optional<std::string> note;
  };

  /// Run tasks start on `executor`. `jitter` defaults to the per-thread generator of the
  /// retry delays.
  static std::shared_ptr<Runner> create(std::shared_ptr<StateStore> store, std::shared_ptr<KnowledgeHost> host,
                                        std::shared_ptr<const Clock> clock, RunnerSettings settings,
                                        boost::asio::any_io_executor executor, JitterSource jitter = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs.
  std::expected<std::string, std::string> start_run(std::string_view source_id, Reason reason,
                                                    std::vector<ProgramEntry> programs);
  std::expected<std::optional<std::string>, std::string> cancel(std::string_view source_id);

  // Reading.
  SourcesReceiver subscribe() const;
  SourceList sources_snapshot() const;
  std::optional<std::pair<std::string, RunFact>> latest_run_snapshot() const;
  std::optional<SourceState> source_state(std::string_view source_id) const;
  std::optional<SourceSettings> source_settings(std::string_view source_id) const;
  bool is_current_run(std::string_view source_id, std::string_view run_id) const;
  /// The registered ids, in registration order.
  std::vector<std::string> source_ids() const;
  /// Run tasks alive now.
  std::uint64_t runs_in_flight() const;
  /// Completes once no run task is alive.
  boost::asio::awaitable<void> wait_runs_idle() const;
  /// Advanced after every change of `runs_in_flight`: as a run task starts and as it ends.
  const ovik_kl::engine::EventCount& runs_changed() const;

  // Writes on behalf of a run.
  boost::asio::awaitable<void> enter_stage(std::string source_id, RunFact& run, Stage stage);
  boost::asio::awaitable<void> save_run(std::string source_id, RunFact run);
  /// Publishes every source's state; with `run`, records a rate sample for it, writes
  /// the rate into it and makes it the source's current run (only while it is the run in
  /// flight), saving it at most once a second and only when its progressAt moved.
  boost::asio::awaitable<void> publish_source(std::string source_id, RunFact* run);
  void set_cursor(std::string_view source_id, std::string_view run_id, std::string cursor);
  void set_watch(std::string_view source_id, std::string_view run_id, Watch watch);
  void set_credential_state(std::string_view source_id, std::string_view run_id, std::string state);
  void save_backlog(std::string_view source_id, std::string_view run_id, const PendingIds& ids);
  boost::asio::awaitable<void> finish_run(std::string source_id, RunFact run, Outcome outcome,
                                          std::optional<std::string> error);
  boost::asio::awaitable<void> record_fault(std::string source_id, std::string run_id, Reason reason,
                                            std::exception_ptr payload);

  // Registration.
  /// Holds the read side of the registration gate throughout.
  boost::asio::awaitable<std::expected<Registration, std::string>> register_source(
      std::string source_id, std::shared_ptr<Mailbox> mailbox, std::uint32_t lookback_days,
      std::optional<std::string> user_name);
  /// The caller holds the write side of `registration_gate()` around it.
  boost::asio::awaitable<std::expected<void, std::string>> forget_source(std::string source_id);
  /// `forget_source` under the write side of the gate.
  boost::asio::awaitable<std::expected<void, std::string>> forget_source_gated(std::string source_id);
  ovik_kl::engine::AsyncRwLock& registration_gate() { return gate_; }

  // Parts.
  StateStore& store() const { return *store_; }
  SourceLocks& locks() const { return *locks_; }
  KnowledgeHost& host() const { return *host_; }
  const Clock& clock() const { return *clock_; }
  const RunnerSettings& settings() const { return settings_; }
  double jitter_fraction() const { return jitter_(); }

 private:
  struct SourceEntry;
  struct Registry;
  struct RunsCounter;

  Runner(std::shared_ptr<StateStore> store, std::shared_ptr<KnowledgeHost> host, std::shared_ptr<const Clock> clock,
         RunnerSettings settings, boost::asio::any_io_executor executor, JitterSource jitter);

  std::string next_run_id();
  void spawn_run(std::string source_id, std::string run_id, CancelFlag cancel, Reason reason,
                 std::vector<ProgramEntry> programs);
  static boost::asio::awaitable<void> run_task(std::shared_ptr<Runner> self, std::string source_id, std::string run_id, CancelFlag cancel,
                                        Reason reason, std::vector<ProgramEntry> programs);
  void send_sources(SourceList list);
  /// The in-memory part of `publish_source`: answers the record when it needs a save.
  std::optional<RunFact> publish_now(std::string_view source_id, RunFact* run);
  /// Changes the state of `source_id` under the lock while `run_id` is in flight and
  /// saves the copy; `what` names the record in the warning of a failed save.
  void write_state_for_run(std::string_view source_id, std::string_view run_id,
                           const std::function<void(SourceState&)>& change, std::string_view what);

  std::shared_ptr<StateStore> store_;
  std::shared_ptr<SourceLocks> locks_;
  std::shared_ptr<KnowledgeHost> host_;
  std::shared_ptr<const Clock> clock_;
  RunnerSettings settings_;
  boost::asio::any_io_executor executor_;
  JitterSource jitter_;
  std::atomic<std::uint64_t> run_seq_{1};
  ovik_kl::engine::AsyncRwLock gate_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<SourcesReceiver::Cell> sources_;
  std::unique_ptr<RunsCounter> runs_;
};

/// Forgets the source; the caller holds the write side of the runner's registration gate.
inline boost::asio::awaitable<std::expected<void, std::string>> runner_forget_source(Runner& runner,
                                                                                     std::string source_id) {
  return runner.forget_source(std::move(source_id));
}

}  // namespace zelto::runner
