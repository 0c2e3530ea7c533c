#include "app/src/bin/zelto/engine.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/src/kl/kl_folder.hpp"
#include "app/src/kl/open_layer.hpp"
#include "connectors/runner/in_process_host.hpp"
#include "connectors/runner/knowledge_host.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/served/surface.hpp"

namespace zelto::cli {

namespace asio = boost::asio;
namespace kl_engine = ovik_kl::engine;
namespace fsl = ovik_kl::core::fsl;

namespace {

constexpr std::string_view kEngineOpenFailed = "the knowledge layer did not open: ";

void engine_note(Output& output, bool quiet, std::string_view line) {
  if (quiet) return;
  output.err(fmt::format("{}\n", line));
}

std::shared_ptr<runner::InProcessHost> engine_host_over(std::shared_ptr<kl_engine::Engine> opened,
                                                 std::shared_ptr<kl_engine::BlockingPool> pool) {
  runner::EngineGetter getter = [opened]() -> std::expected<std::shared_ptr<kl_engine::Engine>, runner::HostError> {
    return opened;
  };
  return std::make_shared<runner::InProcessHost>(std::move(getter), std::move(pool));
}

// How a blocking job ended: returned, or threw with this text. The exception slot carries
// only the awaiting task's own cancellation.
using JobEnd = std::expected<void, std::string>;
using JobSignature = void(std::exception_ptr, JobEnd);

// The state one blocking job shares between its pool thread and the task that awaits it.
// Whichever comes first, the job's end or the awaiting task's cancellation, takes the
// handler and completes it; the other then finds nothing to do.
template <class Handler>
class BlockingJob {
 public:
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                     asio::execution::outstanding_work.tracked))>;

  explicit BlockingJob(Handler handler)
      : tracked_(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void finish(std::exception_ptr failure, JobEnd job_end) {
    std::optional<Handler> handler;
    std::optional<Tracked> tracked;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      tracked.emplace(std::move(*tracked_));
      tracked_.reset();
    }
    asio::post(*tracked, [handler = std::move(*handler), failure = std::move(failure),
                          job_end = std::move(job_end)]() mutable {
      std::move(handler)(std::move(failure), std::move(job_end));
    });
  }

 private:
  std::mutex mutex_;
  std::optional<Tracked> tracked_;
  std::optional<Handler> handler_;
};

struct RunBlockingJob {
  kl_engine::BlockingPool* pool;

  template <class Handler>
  void operator()(Handler&& handler, std::move_only_function<void()> work) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto job = std::make_shared<BlockingJob<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    if (slot.is_connected()) {
      // Weak: the slot lives in the awaiting task's frame, which the handler owns.
      slot.assign([weak = std::weak_ptr(job)](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
          return;
        }
        if (auto abandoned = weak.lock()) {
          abandoned->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), JobEnd{});
        }
      });
    }
    pool->post([job, work = std::move(work)]() mutable {
      if (kl_engine::on_async_thread()) {
        kl_engine::fatal_fault("a blocking job of the tool ran on a thread that drives asynchronous tasks");
      }
      JobEnd end;
      try {
        work();
      } catch (...) {
        end = std::unexpected(
            kl_engine::fault_payload_text(std::current_exception()).value_or("the job ended on a fault without a message"));
      }
      // The job's captures (an engine reference among them) go before the answer does.
      work = nullptr;
      job->finish(nullptr, std::move(end));
    });
  }
};

boost::asio::awaitable<std::expected<runner::HostHealth, std::string>> follow_up_health(
    CommandContext& context, std::shared_ptr<runner::KnowledgeHost> host) {
  auto answer = std::make_shared<std::optional<std::expected<runner::HostHealth, std::string>>>();
  // The host's health takes the engine lock, so it is asked on the pool, inside a
  // runtime of its own, never on a worker thread.
  std::move_only_function<void()> job = [host = std::move(host), answer] {
    answer->emplace(kl_engine::run_private_runtime("the follow-up wait's health", host->health()));
  };
  auto ran = co_await run_blocking_job(context.runtime.blocking_pool(), std::move(job));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (!answer->has_value()) co_return std::unexpected(std::string("no answer"));
  co_return std::move(**answer);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The open job.

std::expected<std::shared_ptr<kl_engine::Engine>, std::string> open_knowledge_layer_read_only(
    const std::filesystem::path& folder, const std::shared_ptr<fsl::FileOps>& file_ops) {
  // No empty start (a missing ledger fails), no model, no follow-up state or hook; the
  // d2 surface is attached in memory only, so the served reads answer.
  ovik_kl::core::BootOptions options;
  options.attach_surface = ovik_kl::d2::surface_attach();
  options.file_ops = file_ops;
  auto runtime = ovik_kl::core::boot(folder.string(), options, true);
  if (!runtime) return std::unexpected(runtime.error().display());
  std::string lock_path = (folder / kl::kLedgerLockFileName).string();
  return kl_engine::Engine::create(std::move(*runtime), std::nullopt, std::move(lock_path), nullptr);
}

std::expected<EngineOpen, std::string> open_engine_task(const OpenRequest& request, Output& output,
                                                        const OpenSeams& seams) {
  if (auto seeded = kl::seed_kl_fixture(request.folder, seams.file_ops); !seeded) {
    return std::unexpected(std::move(seeded.error()));
  }

  kl::KlLayerOptions options;
  options.tasks = seams.tasks;
  options.file_ops = seams.file_ops;
  auto locked = kl::open_knowledge_layer(request.folder, nullptr, options);

  if (!locked) {
    const auto* held = std::get_if<kl::KlLayerOpenFailure::Locked>(&locked.error().failure);
    if (held == nullptr) return std::unexpected(fmt::format("{}{}", kEngineOpenFailed, locked.error().display()));
    auto reader = open_knowledge_layer_read_only(request.folder, seams.file_ops);
    if (!reader) return std::unexpected(fmt::format("{}{}", kEngineOpenFailed, reader.error()));
    const std::string pid = held->holder ? fmt::format(" (pid {})", *held->holder) : std::string();
    engine_note(output, request.quiet,
         fmt::format("knowledge layer: the app has this ledger open{}; reads answer here, writes go through the app",
                     pid));
    std::shared_ptr<kl_engine::Engine> opened = std::move(*reader);
    auto host = engine_host_over(opened, seams.pool);
    return EngineOpen{std::move(opened), std::move(host), true};
  }

  std::shared_ptr<kl_engine::Engine> opened = std::move(*locked);
  std::optional<ResolvedModel> model;
  if (seams.resolve_key) model = seams.resolve_key(request.keyless, request.production, output);
  if (model && !model->client) model.reset();
  if (!model && !request.keyless) engine_note(output, request.quiet, kKeylessNote);
  opened->set_model(model ? model->client : nullptr);
  engine_note(output, request.quiet,
       fmt::format("knowledge layer: open at {} ({})", request.folder.string(),
                   model ? "live, " + model->description : std::string("keyless")));
  // Asking queues the owed work on the door, so the notes are built even when dropped.
  for (const std::string& backlog : kl::kl_backlog_notes(*opened)) {
    engine_note(output, request.quiet, fmt::format("knowledge layer: {}", backlog));
  }
  auto host = engine_host_over(opened, seams.pool);
  return EngineOpen{std::move(opened), std::move(host), false};
}

OpenEngineJob make_open_engine_job(Output& output, ToolRuntime& runtime, AiKeyResolver resolve_key) {
  OpenSeams seams;
  seams.resolve_key = std::move(resolve_key);
  seams.tasks = runtime.executor();
  // The runtime owns its pool and outlives every command of the run.
  seams.pool = std::shared_ptr<kl_engine::BlockingPool>(std::shared_ptr<kl_engine::BlockingPool>(), &runtime.blocking_pool());
  return [&output, seams = std::move(seams)](const OpenRequest& request) {
    return open_engine_task(request, output, seams);
  };
}

boost::asio::awaitable<void> release_ledger_lock(std::shared_ptr<kl_engine::Engine> opened, kl_engine::BlockingPool& pool) {
  co_await opened->stop(std::chrono::milliseconds(0), &pool);
}

// ---------------------------------------------------------------------------------------
// Blocking jobs.

boost::asio::awaitable<std::expected<void, std::string>> run_blocking_job(kl_engine::BlockingPool& pool,
                                                                          std::move_only_function<void()> work) {
  // Not a coroutine: the initiation takes `work` at once, wherever the caller built it.
  return asio::async_initiate<const asio::use_awaitable_t<>&, JobSignature>(RunBlockingJob{&pool}, asio::use_awaitable,
                                                                           std::move(work));
}

// ---------------------------------------------------------------------------------------
// The engine slot.

std::optional<EngineOpen> engine_slot_peek(const CommandContext& context) {
  std::shared_lock lock(context.slot_mutex);
  return context.slot;
}

boost::asio::awaitable<std::expected<EngineOpen, std::string>> cli_open_engine(CommandContext& context) {
  if (auto open = engine_slot_peek(context)) co_return std::move(*open);
  auto hold = co_await context.engine_open_lock.lock();
  if (auto open = engine_slot_peek(context)) co_return std::move(*open);

  auto answer = std::make_shared<std::optional<std::expected<EngineOpen, std::string>>>();
  std::move_only_function<void()> job = [open_job = context.open_job,
                                         request = OpenRequest{context.ledger_dir, context.quiet, context.keyless,
                                                               context.production},
                                         answer] { answer->emplace(open_job(request)); };
  auto ran = co_await run_blocking_job(context.runtime.blocking_pool(), std::move(job));
  if (!ran) co_return std::unexpected("the knowledge layer open task failed: " + ran.error());
  if (!answer->has_value()) co_return std::unexpected(std::string("the knowledge layer open task failed: no answer"));
  if (!**answer) co_return std::unexpected(std::move((**answer).error()));
  {
    std::unique_lock lock(context.slot_mutex);
    context.slot = (**answer).value();
  }
  co_return std::move(**answer).value();
}

boost::asio::awaitable<std::expected<EngineHost, std::string>> await_engine(CommandContext& context) {
  auto open = co_await cli_open_engine(context);
  if (!open) co_return std::unexpected(std::move(open.error()));
  co_return EngineHost{std::move(open->host), open->read_only};
}

boost::asio::awaitable<std::expected<std::shared_ptr<kl_engine::Engine>, std::string>> await_engine_read(
    CommandContext& context) {
  auto host = co_await await_engine(context);
  if (!host) co_return std::unexpected(std::move(host.error()));
  co_return host->host->get_engine();
}

boost::asio::awaitable<std::expected<void, std::string>> await_engine_for_work(CommandContext& context) {
  auto open = co_await cli_open_engine(context);
  if (!open) co_return std::unexpected(std::move(open.error()));
  if (!open->read_only) co_await wait_follow_up_idle(context, open->host);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> await_engine_idle(CommandContext& context) {
  auto open = engine_slot_peek(context);
  if (!open || open->read_only) co_return;
  co_await wait_follow_up_idle(context, open->host);
}

boost::asio::awaitable<void> wait_follow_up_idle(CommandContext& context, std::shared_ptr<runner::KnowledgeHost> host,
                                                 std::shared_ptr<const runner::Clock> clock) {
  if (!clock) clock = runner::system_clock();
  const std::int64_t deadline = clock->now_ms() + std::chrono::milliseconds(kFollowUpWaitLimit).count();
  std::optional<std::string> shown;
  for (;;) {
    auto health = co_await follow_up_health(context, host);
    if (!health) {
      context.output.err("knowledge layer: unreadable while waiting for its follow-up\n");
      co_return;
    }
    const std::string& phase = health->phase;
    if (phase != shown) {
      engine_note(context.output, context.quiet, fmt::format("follow-up: {}", phase));
      shown = phase;
    }
    if (phase == "idle") co_return;
    if (clock->now_ms() >= deadline) {
      context.output.err(fmt::format("knowledge layer: follow-up still {} after {} minutes; stopping\n", phase,
                                     kFollowUpWaitLimit.count()));
      co_return;
    }
    co_await clock->sleep(std::chrono::seconds(1));
  }
}

// ---------------------------------------------------------------------------------------
// One engine operation and the end of the run.

ovik_kl::ai::AgentOptions cli_agent_options() { return ovik_kl::ai::AgentOptions{std::string(kCliAgentName), true}; }

boost::asio::awaitable<void> stop_engine(CommandContext& context, std::chrono::milliseconds grace) {
  auto open = engine_slot_peek(context);
  if (!open) co_return;
  // Engine::stop is the whole sequence: the stop flag and the closed task set, the
  // bounded join with the overrunning tasks cancelled and every fault recorded, then the
  // closed write gate and the released lock under the engine lock, on the pool.
  co_await open->engine->stop(grace, &context.runtime.blocking_pool());
}

}  // namespace zelto::cli
