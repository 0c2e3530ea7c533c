#pragma once
// The Engine: the one shared handle of an open knowledge layer. Hosts never touch the
// ledger or the surface directly; they call the engine's operations, which check its
// guards first (read-only, stopped, keyless, surface attached) and answer an
// `EngineError` when one trips. The engine has no thread of its own: it runs on its
// callers' threads and keeps its background tasks on the caller's runtime.
//
// Lock order: the view replica's lock, then the engine lock, then the stop signal, then
// the surface's read lock. The model-slot lock and the task set's lock are never taken
// while the engine lock is held. Writers never take the view replica's lock: the build
// of a held view holds it for the whole build and the engine lock only to take the new
// rows. The held view's own lock guards only the handle and is taken last, alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/delegations.hpp"
#include "kl/core/fsl/lock.hpp"
#include "kl/d2/conflicts/refine_cycle.hpp"
#include "kl/d2/follow_up/ingest_backlog.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/ledger_stats.hpp"
#include "kl/d2/served/served_parts.hpp"
#include "kl/engine/acts.hpp"
#include "kl/engine/acts_catalogue.hpp"
#include "kl/engine/cartridge.hpp"
#include "kl/runtime/broadcast.hpp"
#include "kl/runtime/engine_lock.hpp"
#include "kl/runtime/errors.hpp"
#include "kl/runtime/runtime.hpp"
#include "kl/runtime/task_set.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::d2 {
struct FollowUpOperations;
struct EngineView;
struct HeldView;
struct SearchResult;
struct ArtifactSource;
class ViewReplica;
}
namespace ovik_kl::ai {
struct AgentOptions;
struct AgentReport;
}

namespace ovik_kl::engine {

struct ProgramRuns;

/// The answer of `Engine::health`.
struct Health {
  /// The ingest door's phase and failure record, when a surface with a follow-up
  /// status is attached.
  std::optional<d2::FollowUpStatus> follow_up;
  std::string interface = "runtime-interface-v0";
  std::uint64_t article_count = 0;
  bool keyless = true;
};

/// Live articles: distinct authored-article keys plus article keys whose newest row does
/// not carry `tombstoned` true (version-1 rows only).
std::uint64_t live_article_count(std::span<const core::fsl::SharedRow> rows);

/// What `Engine::rewrite` did with one subject of its request.
struct PageClear {
  std::string slug;
  /// Absent when the article was cleared; otherwise "'<slug>' has no standing article
  /// to clear.".
  std::optional<std::string> reason;
  /// A clearing row was written for the subject.
  bool cleared = false;
  bool operator==(const PageClear&) const = default;
};

/// What `Engine::recognize` read.
struct Recognition {
  /// The mails the read walked and handed to its identity pass.
  std::uint64_t identities = 0;
  /// Distinct keys of the ledger's "form-recognition" rows after the read.
  std::uint64_t forms = 0;
  bool operator==(const Recognition&) const = default;
};

class ViewReleaser;

class Engine : public EngineLock, public std::enable_shared_from_this<Engine> {
 public:
  /// One background job of the engine, started by `spawn_task` on the caller's runtime.
  using EngineTask = std::function<boost::asio::awaitable<void>(std::shared_ptr<Engine>)>;

  /// Builds the engine around a booted runtime. Without a lock the engine is read-only.
  static std::shared_ptr<Engine> create(std::unique_ptr<core::KlRuntime> runtime,
                                        std::optional<core::fsl::LedgerLock> lock, std::string lock_path,
                                        std::shared_ptr<ai::ModelClient> model);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Background work.
  /// Starts `task` on the calling thread's runtime: false when read-only, when the
  /// thread drives no runtime, or when stopped.
  bool spawn_task(EngineTask task);
  /// A background task ended in an internal fault: its text becomes the follow-up
  /// status's failure record (charged to the current phase) and is logged.
  void record_job_fault(std::exception_ptr fault);
  /// The last background fault's text ("the pass stopped on an internal fault: ..."), if any.
  std::optional<std::string> last_job_fault() const;
  /// Raises the stop signal and closes the ledger to every further write, both under the
  /// engine lock; joins the tasks (`grace` in all, then cancels the rest and gives them
  /// a moment to end; one still running after that is left behind, unable to write);
  /// then closes the ledger lock file under the engine lock, so that another engine here
  /// or in another process may take the ledger at once, even while other handles to
  /// this one are still held. With a pool, the two locked steps (they wait for the
  /// engine lock) run on a thread it starts beside its own, so they never queue behind
  /// its busy threads. Never fails; a second stop finds nothing left to do.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds grace = TaskSet::kJoinDeadline,
                                    BlockingPool* blocking = nullptr);
  /// A receiver of the events appended from now on.
  BroadcastReceiver subscribe();
  /// Starts the ingest door's loop as an engine task on the calling thread's runtime:
  /// false when there is no door (no surface), or when `spawn_task` refuses. Without a
  /// table the loop runs the program's own phase bodies.
  bool start_door_loop(std::shared_ptr<const d2::FollowUpOperations> operations = {});
  /// What the ingest door still owes from an earlier process (mail not read, projects
  /// never searched, records behind the read), queued on the door now; under the engine
  /// lock, answered also when stopped. Zeros when no door is attached.
  d2::IngestBacklog pending_follow_ups();
  /// For a caller that waits for the follow-up to settle: the epoch of the door's
  /// `settled` channel, read first, after the door was told that nothing more is on its
  /// way (`IngestDoor::door_due_now`); none without a door loop. Takes no engine lock.
  std::optional<std::uint64_t> hurry_follow_up();
  /// Completes once a pass or early read settled after `seen` (an epoch of
  /// `hurry_follow_up`); never without a door loop.
  boost::asio::awaitable<void> follow_up_settled_past(std::uint64_t seen);
  /// The stop signal, for background loops that wait on it between steps.
  WatchReceiver stop_signal() const { return stop_.subscribe(); }

  // Served reads, answered from the held view: the whole served view built once per
  // ledger position from the view replica, outside the engine lock, and shared by every
  // reader until the ledger moves on. A read waits for a build only when rows came since
  // the held one; it answers from the immutable view outside every lock, so reads run
  // side by side and neither writers nor other readers wait for its answer.
  /// Runs `closure` over the view replica once it holds every row appended before the
  /// call: under the replica's lock, which the builds of the held view share, and outside
  /// the engine lock, so writers go on meanwhile. The replica's ledger is read-only and
  /// has its surface attached when the engine's has; the closure must not call the served
  /// reads (they may wait for this very lock). Stopped when the engine has stopped.
  std::expected<void, EngineError> view_replica_run(const std::function<void(core::KlRuntime&)>& closure);
  /// The held view of at least every row appended before the call (a caller's own
  /// writes included): the served view with raw mail texts left out and the refine
  /// conflicts that still need attention, beside each artifact's ledger row. Built when
  /// the ledger moved since the held one, by one caller while the others that need it
  /// wait for it. Stopped when the engine has stopped; SurfaceDetached without a surface.
  std::expected<std::shared_ptr<const d2::HeldView>, EngineError> held_view();
  /// A copy of the held view's served view and conflicts, for a caller that keeps its own.
  std::expected<d2::EngineView, EngineError> view();
  /// The same view built from the live runtime under the engine lock, for a process that
  /// reads a view or two and ends (the command-line tool): no view replica is made, whose
  /// index would be a second one of the whole ledger, and writers wait for the build.
  /// Stopped when the engine has stopped.
  std::expected<d2::EngineView, EngineError> view_in_place(d2::ServedParts parts);
  /// The served programs and the backfill runs (kl/engine/program_runs.hpp), read in
  /// place under the engine lock without building a view. Stopped when the engine has
  /// stopped.
  std::expected<ProgramRuns, EngineError> program_runs();
  /// The hits of `query` in the held view, at most `limit` (50 when none is given); an
  /// empty query is refused, one of only spaces is searched.
  std::expected<d2::SearchResult, EngineError> search(std::string_view query,
                                                      std::optional<std::uint64_t> limit = std::nullopt);
  /// One artifact's entry of the held view with its full raw text, read from its row, and
  /// its envelope and other arrivals, looked up under the engine lock.
  std::expected<d2::ArtifactSource, EngineError> source(std::string_view artifact_ref);

  // Reads, under the engine lock.
  std::expected<d2::Stats, EngineError> stats();
  std::expected<Health, EngineError> health();
  std::expected<core::ProvenanceAudit, EngineError> provenance();
  /// The ledger's current sequence number; answers also when stopped.
  std::uint64_t shared_slot();
  static std::vector<ActInfo> actions() { return act_catalogue(); }

  // Writes.
  std::expected<ActResult, EngineError> act(const Act& act, std::string_view requester);
  std::expected<ActResult, EngineError> act_as_agent(const Act& act, std::string_view requester,
                                                     const core::AgentInfo& agent);

  /// The ingest door's batch, under the engine lock: read-only, stopped, keyless and
  /// surface checks first; a door failure comes back as `Fault` with its text. The door
  /// takes the batch (a caller that keeps its own passes a copy).
  std::expected<d2::IngestReceipt, EngineError> ingest_batch(d2::IngestBatch batch);

  // Model work.
  /// The refine cycle over the edited articles, in one blocking call on a private
  /// runtime (the same thread rule as `run_conflict_agent`).
  std::expected<d2::RefineCycleReport, EngineError> refine();
  /// The conflict agent over the conflicts the agent may resolve, in one blocking call
  /// on a private runtime: call it from a blocking-pool thread or a thread that drives
  /// no asynchronous runtime (the process stops otherwise).
  std::expected<ai::AgentReport, EngineError> run_conflict_agent(ai::AgentOptions options);
  std::expected<void, EngineError> check_model_call();

  // Operations only the command-line tool calls; each blocks until its work is done.
  /// Clears the standing subject article of each slug (repeats dropped, first order kept)
  /// with a forced empty article row, so the article pass renders it afresh; kicks the
  /// ingest door after the lock is released when anything was cleared. The model guard
  /// (read-only, stopped, keyless) first, also for an empty list. A refused write ends
  /// the operation with its text; the rows written before it stay.
  std::expected<std::vector<PageClear>, EngineError> rewrite(std::span<const std::string> slugs);
  /// The cartridge of the whole ledger (`build_cartridge`), built under the engine lock
  /// as one cut; answered also on a read-only or keyless engine, not on a stopped one.
  std::expected<CartridgeFiles, EngineError> eject();
  /// The staged read of the pending mail outside the follow-ups, on a private runtime:
  /// call it from a thread that drives no asynchronous runtime (the process stops
  /// otherwise). The model guard first.
  std::expected<Recognition, EngineError> recognize();
  void set_model(std::shared_ptr<ai::ModelClient> model);
  std::shared_ptr<ai::ModelClient> model() const;

  void engine_lock_run(const std::function<void(core::KlRuntime&)>& closure) override {
    std::lock_guard lock(runtime_mutex_);
    closure(*runtime_);
  }
  bool stopped() const override { return stop_.raised(); }

  bool read_only() const { return !lock_.has_value(); }
  /// The lock file's path; it keeps answering after the stop closed the lock.
  const std::string& lock_path() const { return lock_path_; }
  /// Whether this engine still holds the ledger lock (false when read-only or stopped).
  bool holds_ledger_lock() const;

 private:
  Engine(std::unique_ptr<core::KlRuntime> runtime, std::optional<core::fsl::LedgerLock> lock, std::string lock_path,
         std::shared_ptr<ai::ModelClient> model);

  std::expected<void, EngineError> write_guards_before_lock() const;
  std::expected<std::shared_ptr<d2::D2Surface>, EngineError> write_guards_under_lock();

  std::string lock_path_;
  // Declared first so it is released last, after the runtime and its ledger are gone.
  std::optional<core::fsl::LedgerLock> lock_;
  BroadcastSender appends_;
  WatchSender stop_;
  mutable std::mutex runtime_mutex_;
  std::unique_ptr<core::KlRuntime> runtime_;
  std::mutex replica_mutex_;
  std::unique_ptr<d2::ViewReplica> replica_;
  // The live ledger's row count, kept by the append subscriber, so that a read learns
  // whether the held view is current without waiting for the engine lock.
  std::atomic<std::uint64_t> ledger_rows_ = 0;
  std::mutex held_mutex_;
  std::shared_ptr<const d2::HeldView> held_;
  mutable std::shared_mutex model_mutex_;
  std::shared_ptr<ai::ModelClient> model_;
  std::shared_ptr<d2::FollowUpState> follow_up_;
  // The door whose loop runs, kept apart from the runtime so that a waiter reaches it
  // without the engine lock, which a read holds for its builds and applies.
  mutable std::mutex door_mutex_;
  std::shared_ptr<d2::IngestDoor> looping_door_;
  TaskSet tasks_;
  mutable std::mutex fault_mutex_;
  std::optional<std::string> last_job_fault_;
  // Lets go of the views a newer one replaced, and trims the heap after the first build,
  // on a thread of its own instead of in the read that built the new view. Declared last
  // so it is gone first: what it still holds is let go before the runtime goes.
  std::unique_ptr<ViewReleaser> releaser_;
};

}  // namespace ovik_kl::engine
