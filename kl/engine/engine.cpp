#include "kl/engine/engine.hpp"

#include <malloc.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/trace.hpp"
#include "kl/d2/claims/subject_article_rows.hpp"
#include "kl/d2/conflicts/conflicts.hpp"
#include "kl/d2/follow_up/door_loop.hpp"
#include "kl/d2/follow_up/follow_up_services.hpp"
#include "kl/d2/follow_up/identity_pass.hpp"
#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/read/read_driver.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/d2/served/view_replica.hpp"
#include "kl/engine/conflict_agent_loop.hpp"
#include "kl/engine/page_clear.hpp"
#include "kl/engine/passes.hpp"
#include "kl/engine/program_runs.hpp"
#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine {
namespace {

const std::shared_ptr<spdlog::logger>& engine_target() {
  static const auto logger = tracing_logger("ovik_kl::engine");
  return logger;
}

// Refusal text of writes once the engine has stopped.
constexpr std::string_view kStoppedWrites = "the engine is stopped";

// A task's coroutine may refer to the captures of the callable that made it, so the
// callable lives in this frame for as long as the task runs.
boost::asio::awaitable<void> run_engine_task(Engine::EngineTask task, std::shared_ptr<Engine> engine) {
  co_await task(std::move(engine));
}

}  // namespace

// One thread, started at the first release, that lets go of what it is given in order.
class ViewReleaser {
 public:
  ViewReleaser() = default;
  ViewReleaser(const ViewReleaser&) = delete;
  ViewReleaser& operator=(const ViewReleaser&) = delete;
  // Lets go of whatever is still queued before it returns.
  ~ViewReleaser() {
    {
      std::lock_guard lock(lock_);
      closing_ = true;
    }
    queued_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // `before`, when given, runs first. The view may be null; `trim` gives the heap's free
  // room back to the system after it.
  void release(std::shared_ptr<const d2::HeldView> view, bool trim, std::function<void()> before = {}) {
    {
      std::lock_guard lock(lock_);
      queue_.push_back(Release{std::move(before), std::move(view), trim});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    queued_.notify_one();
  }

 private:
  struct Release {
    std::function<void()> before;
    std::shared_ptr<const d2::HeldView> view;
    bool trim = false;
  };

  void run() {
    std::unique_lock lock(lock_);
    while (true) {
      queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Release next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (next.before) next.before();
      next.before = nullptr;
      next.view.reset();
      if (next.trim) ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable queued_;
  std::deque<Release> queue_;
  bool closing_ = false;
  std::thread thread_;
};

std::uint64_t live_article_count(std::span<const core::fsl::SharedRow> rows) {
  std::unordered_set<std::string_view> authored;
  std::unordered_map<std::string_view, const core::fsl::StoredRow*> newest_article;
  for (const core::fsl::SharedRow& row : rows) {
    if (core::fsl::row_version(*row) != 1) continue;
    std::string_view schema = core::fsl::row_schema(*row);
    if (schema == "authored-article") {
      authored.insert(core::fsl::row_key(*row));
    } else if (schema == "article") {
      newest_article[core::fsl::row_key(*row)] = row.get();
    }
  }
  std::uint64_t live = authored.size();
  for (const auto& [key, row] : newest_article) {
    js::ValueView tombstoned = row->if_contains("tombstoned");
    if (!(tombstoned && tombstoned->is_bool() && tombstoned->get_bool())) ++live;
  }
  return live;
}

Engine::Engine(std::unique_ptr<core::KlRuntime> runtime, std::optional<core::fsl::LedgerLock> lock,
               std::string lock_path, std::shared_ptr<ai::ModelClient> model)
    : lock_path_(std::move(lock_path)),
      lock_(std::move(lock)),
      runtime_(std::move(runtime)),
      replica_(std::make_unique<d2::ViewReplica>()),
      model_(std::move(model)),
      follow_up_(runtime_->follow_up_state),
      tasks_([this](std::exception_ptr fault) { record_job_fault(std::move(fault)); }) {}

std::shared_ptr<Engine> Engine::create(std::unique_ptr<core::KlRuntime> runtime,
                                       std::optional<core::fsl::LedgerLock> lock, std::string lock_path,
                                       std::shared_ptr<ai::ModelClient> model) {
  std::shared_ptr<Engine> engine(new Engine(std::move(runtime), std::move(lock), std::move(lock_path), std::move(model)));
  // Every appended row becomes an event; the subscriber runs inside the append, under
  // the engine lock, and sending never waits.
  Engine* raw = engine.get();
  engine->ledger_rows_.store(engine->runtime_->log->count(), std::memory_order_release);
  engine->runtime_->log->add_subscriber([raw](const core::fsl::SharedRow& row) {
    // Stored before the append returns to its writer: a read that writer starts next
    // asks for a view with its row.
    raw->ledger_rows_.store(raw->runtime_->log->count(), std::memory_order_release);
    raw->appends_.send(AppendEvent{std::string(core::fsl::row_schema(*row)), std::string(core::fsl::row_key(*row)),
                                   core::fsl::row_seq(*row)});
  });
  return engine;
}

Engine::~Engine() {
  tasks_.close();
  appends_.close();
  stop_.close();
}

bool Engine::spawn_task(EngineTask task) {
  if (read_only()) return false;
  auto executor = current_async_executor();
  if (!executor) return false;
  if (stopped()) return false;
  return tasks_.spawn(*executor, run_engine_task(std::move(task), shared_from_this())).has_value();
}

namespace {

boost::asio::awaitable<void> door_loop_task(std::shared_ptr<d2::IngestDoor> door,
                                            std::shared_ptr<const d2::FollowUpOperations> operations,
                                            std::shared_ptr<Engine> engine) {
  WatchReceiver stop = engine->stop_signal();
  co_await d2::door_loop(std::move(engine), std::move(door), std::move(operations), std::move(stop));
}

/// The conflicts nobody has decided yet, for the subject records that list them.
std::vector<d2::OpenConflict> undecided_conflicts(const core::KlRuntime& runtime) {
  std::vector<d2::OpenConflict> open;
  for (d2::ConflictRecord& conflict : d2::list_conflicts(runtime)) {
    if (!conflict.resolved) open.push_back({std::move(conflict.conflict_ref), std::move(conflict.neighbor_article)});
  }
  return open;
}

}  // namespace

bool Engine::start_door_loop(std::shared_ptr<const d2::FollowUpOperations> operations) {
  std::shared_ptr<d2::IngestDoor> door;
  engine_lock_run([&](core::KlRuntime& runtime) { door = d2::surface_ingest_door(runtime); });
  if (!door) return false;
  if (!operations) operations = d2::program_follow_up_operations(undecided_conflicts);
  std::shared_ptr<d2::IngestDoor> kept = door;
  // A plain function keeps the door and the table in the task's own frame.
  if (!spawn_task(std::bind_front(door_loop_task, std::move(door), std::move(operations)))) return false;
  std::lock_guard lock(door_mutex_);
  looping_door_ = std::move(kept);
  return true;
}

std::optional<std::uint64_t> Engine::hurry_follow_up() {
  std::shared_ptr<d2::IngestDoor> door;
  {
    std::lock_guard lock(door_mutex_);
    door = looping_door_;
  }
  if (!door) return std::nullopt;
  const std::uint64_t seen = door->settled().epoch();
  door->door_due_now();
  return seen;
}

boost::asio::awaitable<void> Engine::follow_up_settled_past(std::uint64_t seen) {
  std::shared_ptr<d2::IngestDoor> door;
  {
    std::lock_guard lock(door_mutex_);
    door = looping_door_;
  }
  if (!door) {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::duration::max());
    auto waiting = never.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
    co_return;
  }
  auto waiting = door->settled().async_wait_past(seen);
  co_await std::move(waiting);
}

d2::IngestBacklog Engine::pending_follow_ups() {
  d2::IngestBacklog backlog;
  engine_lock_run([&](core::KlRuntime& runtime) {
    if (auto door = d2::surface_ingest_door(runtime)) backlog = d2::ingest_backlog(runtime, *door);
  });
  return backlog;
}

void Engine::record_job_fault(std::exception_ptr fault) {
  std::string text = fault_message(fault);
  engine_target()->error("{}", text);
  if (follow_up_) follow_up_->record_failure(follow_up_->snapshot().phase, text);
  std::lock_guard lock(fault_mutex_);
  last_job_fault_ = std::move(text);
}

std::optional<std::string> Engine::last_job_fault() const {
  std::lock_guard lock(fault_mutex_);
  return last_job_fault_;
}

boost::asio::awaitable<void> Engine::stop(std::chrono::milliseconds grace, BlockingPool* blocking) {
  // The stop flag and the closed write gate go up together under the engine lock: a
  // write in progress finishes first, and nothing is appended once the stop is raised,
  // not even by a task during its grace.
  auto close_writes = [this] {
    std::lock_guard lock(runtime_mutex_);
    stop_.raise();
    // Rows a call left unsynced for a commit that will not come now are synced and told
    // before the gate closes: nothing written stays unsynced past the stop.
    if (auto synced = core::gate_sync_unsynced(*runtime_->log); !synced)
      engine_target()->error("the stop could not sync the rows waiting for it: {}", synced.error().display());
    runtime_->log->refuse_writes(std::string(kStoppedWrites));
  };
  // The lock file is closed under the engine lock too, after the tasks are joined, so an
  // operation that began before the stop finishes before another process can take the
  // ledger.
  auto release_lock = [this] {
    std::lock_guard lock(runtime_mutex_);
    if (lock_) lock_->release();
  };
  // Both steps wait for the engine lock, so with a pool they run on a thread it starts
  // beside its own: every pool thread may be busy with work that an interrupt abandoned,
  // and the stop must not queue behind it. A failure to start that thread changes
  // nothing the stop could mend: the step runs here instead.
  auto locked_step = [blocking](std::move_only_function<void()>& step) -> boost::asio::awaitable<void> {
    bool ran = false;
    if (blocking != nullptr) {
      try {
        co_await blocking->run_beside([&step, &ran] {
          step();
          ran = true;
        });
      } catch (...) {
      }
    }
    if (!ran) step();
  };
  std::move_only_function<void()> first = close_writes;
  co_await locked_step(first);
  tasks_.close();
  co_await tasks_.join(grace);
  std::move_only_function<void()> last = release_lock;
  co_await locked_step(last);
}

bool Engine::holds_ledger_lock() const {
  std::lock_guard lock(runtime_mutex_);
  return lock_ && lock_->held();
}

BroadcastReceiver Engine::subscribe() { return appends_.subscribe(); }

std::expected<d2::Stats, EngineError> Engine::stats() {
  std::lock_guard lock(runtime_mutex_);
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  return d2::ledger_stats(runtime_->log->rows());
}

std::expected<void, EngineError> Engine::view_replica_run(const std::function<void(core::KlRuntime&)>& closure) {
  std::lock_guard replica_lock(replica_mutex_);
  d2::ReplicaTake taken;
  {
    std::lock_guard lock(runtime_mutex_);
    if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
    taken = replica_->take(*runtime_);
  }
  closure(replica_->catch_up(std::move(taken)));
  return {};
}

std::expected<std::shared_ptr<const d2::HeldView>, EngineError> Engine::held_view() {
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  // Every row appended before this call, the caller's own included, is counted here.
  const std::uint64_t wanted = ledger_rows_.load(std::memory_order_acquire);
  auto current = [&]() -> std::shared_ptr<const d2::HeldView> {
    std::lock_guard lock(held_mutex_);
    if (held_ && held_->rows >= wanted) return held_;
    return nullptr;
  };
  if (auto held = current()) return held;
  // One build at a time: a reader that waited here finds the view the one before it
  // built, when that one holds its rows.
  std::lock_guard replica_lock(replica_mutex_);
  if (auto held = current()) return held;
  d2::ReplicaTake taken;
  {
    std::lock_guard lock(runtime_mutex_);
    if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
    taken = replica_->take(*runtime_);
    // The count as the ledger has it now, should a write that was rolled back have left
    // the subscriber's count past it: later reads then find this view current.
    ledger_rows_.store(runtime_->log->count(), std::memory_order_release);
  }
  const bool first_build = [&] {
    std::lock_guard lock(held_mutex_);
    return held_ == nullptr;
  }();
  core::KlRuntime& replica = replica_->catch_up(std::move(taken));
  auto built = d2::hold_served_view(replica);
  if (!built) return std::unexpected(std::move(built.error()));
  std::shared_ptr<const d2::HeldView> before;
  {
    std::lock_guard lock(held_mutex_);
    before = std::exchange(held_, *built);
  }
  // The view before, unless a reader still answers from it, is freed record by record: at
  // a large ledger a good part of a build's time, which this read need not wait for.
  // The first build makes the whole view and the replica's tables afresh and frees its
  // working tables in many small blocks on the threads that ran it; the heap would keep
  // them for those threads while the view is held, at a large ledger a good part of its
  // size. They go back to the system after it, while the readers already answer from the
  // new view. A later build frees only what its new rows touched, which the next one
  // takes again, and a trim takes time in proportion to the heap: it is left to the first.
  // The memo's own copies of the commitments, now the new view's to serve, are freed there
  // too, before any later build uses the memo: each build waits for the replica.
  if (!releaser_) releaser_ = std::make_unique<ViewReleaser>();
  releaser_->release(std::move(before), first_build, [this, &replica, held = *built] {
    std::lock_guard replica_lock(replica_mutex_);
    d2::share_held_commitments(replica, held);
  });
  return std::move(*built);
}

std::expected<d2::EngineView, EngineError> Engine::view() {
  auto held = held_view();
  if (!held) return std::unexpected(std::move(held.error()));
  return (*held)->view;
}

std::expected<d2::EngineView, EngineError> Engine::view_in_place(d2::ServedParts parts) {
  std::lock_guard lock(runtime_mutex_);
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  return d2::served_view(*runtime_, parts);
}

std::expected<ProgramRuns, EngineError> Engine::program_runs() {
  std::lock_guard lock(runtime_mutex_);
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  return served_program_runs(*runtime_);
}

std::expected<d2::SearchResult, EngineError> Engine::search(std::string_view query,
                                                            std::optional<std::uint64_t> limit) {
  // The refusals in their order: stopped, the empty query, then no surface.
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  if (query.empty()) return std::unexpected(EngineError{EngineError::InvalidArgument{"query", ""}});
  auto held = held_view();
  if (!held) return std::unexpected(std::move(held.error()));
  return d2::served_search(**held, query, limit);
}

std::expected<d2::ArtifactSource, EngineError> Engine::source(std::string_view artifact_ref) {
  auto held = held_view();
  if (!held) return std::unexpected(std::move(held.error()));
  // The envelope and the arrivals are looked up in the live index, which holds at least
  // the view's rows; the lookups are short, and the mail text comes from its row.
  std::lock_guard lock(runtime_mutex_);
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  return d2::served_source(**held, runtime_->log->index(), artifact_ref);
}

std::expected<d2::RefineCycleReport, EngineError> Engine::refine() {
  return engine_refine<d2::RefineCycleReport>(shared_from_this(), program_refine_cycle());
}

std::expected<ai::AgentReport, EngineError> Engine::run_conflict_agent(ai::AgentOptions options) {
  return ai::conflict_agent_pass(shared_from_this(), std::move(options));
}

std::expected<Health, EngineError> Engine::health() {
  std::lock_guard lock(runtime_mutex_);
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  Health health;
  if (runtime_->surface && runtime_->follow_up_state) health.follow_up = runtime_->follow_up_state->snapshot();
  health.article_count = live_article_count(runtime_->log->rows());
  health.keyless = runtime_->model == nullptr;
  return health;
}

std::expected<d2::IngestReceipt, EngineError> Engine::ingest_batch(d2::IngestBatch batch) {
  if (read_only()) return std::unexpected(EngineError{EngineError::ReadOnly{lock_path_}});
  std::lock_guard lock(runtime_mutex_);
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  return d2::run_ingest_batch(*runtime_, runtime_->model, std::move(batch));
}

std::expected<core::ProvenanceAudit, EngineError> Engine::provenance() {
  std::lock_guard lock(runtime_mutex_);
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  return core::provenance_audit(runtime_->log->rows());
}

std::uint64_t Engine::shared_slot() {
  std::lock_guard lock(runtime_mutex_);
  return runtime_->log->count();
}

std::expected<void, EngineError> Engine::write_guards_before_lock() const {
  if (read_only()) return std::unexpected(EngineError{EngineError::ReadOnly{lock_path_}});
  return {};
}

std::expected<std::shared_ptr<d2::D2Surface>, EngineError> Engine::write_guards_under_lock() {
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  if (!runtime_->surface) return std::unexpected(EngineError{EngineError::SurfaceDetached{}});
  return runtime_->surface;
}

std::expected<ActResult, EngineError> Engine::act(const Act& act, std::string_view requester) {
  if (auto guard = write_guards_before_lock(); !guard) return std::unexpected(std::move(guard.error()));
  std::lock_guard lock(runtime_mutex_);
  auto surface = write_guards_under_lock();
  if (!surface) return std::unexpected(std::move(surface.error()));
  runtime_->current_agent.reset();
  return dispatch_act(*surface, *runtime_, act, requester);
}

std::expected<ActResult, EngineError> Engine::act_as_agent(const Act& act, std::string_view requester,
                                                           const core::AgentInfo& agent) {
  if (auto guard = write_guards_before_lock(); !guard) return std::unexpected(std::move(guard.error()));
  std::lock_guard lock(runtime_mutex_);
  auto surface = write_guards_under_lock();
  if (!surface) return std::unexpected(std::move(surface.error()));
  return dispatch_agent_act(*surface, *runtime_, act, requester, agent);
}

std::expected<void, EngineError> Engine::check_model_call() {
  if (read_only()) return std::unexpected(EngineError{EngineError::ReadOnly{lock_path_}});
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  std::shared_lock lock(model_mutex_);
  if (!model_) return std::unexpected(EngineError{EngineError::Keyless{}});
  return {};
}

void Engine::set_model(std::shared_ptr<ai::ModelClient> model) {
  {
    std::unique_lock lock(model_mutex_);
    model_ = model;
  }
  std::lock_guard lock(runtime_mutex_);
  runtime_->model = std::move(model);
}

std::shared_ptr<ai::ModelClient> Engine::model() const {
  std::shared_lock lock(model_mutex_);
  return model_;
}

std::expected<std::vector<PageClear>, EngineError> Engine::rewrite(std::span<const std::string> slugs) {
  if (auto guard = check_model_call(); !guard) return std::unexpected(std::move(guard.error()));
  std::vector<PageClear> pages;
  std::shared_ptr<d2::IngestDoor> door;
  {
    std::lock_guard lock(runtime_mutex_);
    if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
    std::unordered_set<std::string_view> seen;
    bool any_cleared = false;
    for (const std::string& slug : slugs) {
      if (!seen.insert(slug).second) continue;
      core::fsl::SharedRow standing =
          core::fsl::latest_row_by_key(runtime_->log->index(), d2::subject_article_key(slug));
      if (!standing || !page_article_stands(*standing)) {
        pages.push_back(PageClear{slug, page_clear_refusal(slug), false});
        continue;
      }
      auto written = d2::run_article_write(*runtime_, page_clearing_write(*standing, slug));
      if (!written) return std::unexpected(EngineError{EngineError::Fault{written.error().display()}});
      pages.push_back(PageClear{slug, std::nullopt, true});
      any_cleared = true;
    }
    if (any_cleared) door = d2::surface_ingest_door(*runtime_);
  }
  // Outside the engine lock: the article pass that the kick starts takes it itself.
  if (door) door->door_kick();
  return pages;
}

std::expected<CartridgeFiles, EngineError> Engine::eject() {
  // No read-only or model check: the cartridge is a read. The lock is held for the
  // whole build, so the cartridge is one cut of the ledger.
  std::lock_guard lock(runtime_mutex_);
  if (stopped()) return std::unexpected(EngineError{EngineError::Stopped{}});
  return build_cartridge(runtime_->log->rows());
}

namespace {

constexpr std::string_view kRecognizeOperation = "Engine::recognize";

// A failed read step as the engine's error: the stop itself once the engine stopped,
// otherwise the step's own text ("FSL write rejected: ..." for a gate refusal).
template <class StepError>
EngineError recognize_failure(const Engine& engine, const StepError& error) {
  if (engine.stopped()) return EngineError{EngineError::Stopped{}};
  return EngineError{EngineError::Fault{error.display()}};
}

// The steps of the follow-ups' staged read, keeping the count of the mails the driver
// hands to the identity pass, then the count of the form-recognition keys.
boost::asio::awaitable<std::expected<Recognition, EngineError>> recognize_read(std::shared_ptr<Engine> engine) {
  auto worker = make_pass_worker(*engine);
  if (!worker) co_return std::unexpected(std::move(worker.error()));
  std::shared_ptr<const d2::ReadOperations> operations = d2::make_read_operations();
  d2::ReadResult<d2::ReadPreparation> prepared = operations->read_prepare_mail(*engine, *worker);
  if (!prepared) co_return std::unexpected(recognize_failure(*engine, prepared.error()));
  auto driving = d2::read_driver(operations, engine, *worker, std::move(prepared->prospects),
                                 std::move(prepared->artifacts), d2::ReadProgress{});
  std::expected<d2::ReadDriverOutcome, d2::ReadError> driven = co_await std::move(driving);
  if (!driven) co_return std::unexpected(recognize_failure(*engine, driven.error()));
  d2::ReadResult<d2::ReadOutcome> passed = operations->read_identity_pass(*engine, *worker, *driven);
  if (!passed) co_return std::unexpected(recognize_failure(*engine, passed.error()));
  auto forms = engine->with_runtime([](core::KlRuntime& runtime) {
    const std::vector<core::fsl::SharedRow> rows = core::fsl::rows_of_schema(*runtime.log, "form-recognition");
    std::unordered_set<std::string_view> keys;
    for (const core::fsl::SharedRow& row : rows) keys.insert(core::fsl::row_key(*row));
    return static_cast<std::uint64_t>(keys.size());
  });
  if (!forms) co_return std::unexpected(std::move(forms.error()));
  co_return Recognition{static_cast<std::uint64_t>(driven->covered_refs.size()), *forms};
}

}  // namespace

std::expected<Recognition, EngineError> Engine::recognize() {
  if (auto guard = check_model_call(); !guard) return std::unexpected(std::move(guard.error()));
  PrivateRuntime runtime = call_blocking_runtime(kRecognizeOperation);
  return runtime.block_on(recognize_read(shared_from_this()));
}

}  // namespace ovik_kl::engine
