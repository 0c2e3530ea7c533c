#include "kl/d2/follow_up/follow_up_pass.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <malloc.h>

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kl/ai/host.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/trace.hpp"
#include "kl/d2/follow_up/batched_step.hpp"
#include "kl/js/utf16.hpp"
#include "kl/runtime/engine_lock.hpp"
#include "kl/runtime/errors.hpp"

namespace ovik_kl::d2 {

namespace {

std::string phase_error(std::string_view message) {
  return engine::error_text_clipped(message, engine::kStatusTextLimit);
}

/// The phase begins: failures are charged to it and clients see it.
void begin_phase(PassContext& context, FollowUpPhase phase) {
  context.current_phase = phase;
  context.door->status().set_status(phase, 0);
}

/// True, and the pass marked stopped, once the engine's stop signal is raised.
bool stop_seen(PassContext& context) {
  if (context.engine->stopped()) context.stopped = true;
  return context.stopped;
}

struct LinkSweep {
  std::shared_ptr<const ProjectLinkIndex> index;
  std::uint64_t retired = 0;
  NameSweepCounts names;
  std::uint64_t written = 0;
};

}  // namespace

void record_step(FollowUpPhase phase, std::vector<std::string>& steps, DoorInstant& step_clock) {
  const DoorInstant now = std::chrono::steady_clock::now();
  steps.push_back(fmt::format("{} {:.1f}s", follow_up_phase_name(phase),
                              std::chrono::duration<double>(now - step_clock).count()));
  step_clock = now;
}

boost::asio::awaitable<std::optional<std::string>> ingest_follow_up_body(PassContext& context) {
  const FollowUpOperations& operations = *context.operations;
  FollowUpState& status = context.door->status();
  const std::string& pass_id = context.pass.pass_id;
  const std::shared_ptr<ai::RuntimeHost> host = ai::engine_runtime_host(context.engine);
  const std::uint32_t attempts = context.worker ? context.worker->attempts : ai::kDefaultAttempts;

  // Identity: the staged read of the unread mail.
  if (context.pass.queued && context.switches.identity) {
    if (stop_seen(context)) co_return std::nullopt;
    begin_phase(context, FollowUpPhase::identity);
    if (context.worker && operations.start_read) {
      ReadProgress progress = [door = context.door](std::uint64_t remaining) {
        door->status().set_status(FollowUpPhase::identity, remaining);
      };
      std::expected<ReadOutcome, std::string> read =
          co_await operations.start_read(context.engine, *context.worker, progress);
      if (!read) {
        if (stop_seen(context)) co_return std::nullopt;
        co_return phase_error(read.error());
      }
      for (auto& [program, alias] : read->backfill_requests) {
        context.door->door_queue_backfill(std::move(program), BackfillTrigger::Alias, std::move(alias));
      }
      if (read->failed_calls != 0) {
        status.record_failure(FollowUpPhase::identity, failed_calls_text(read->failed_calls, attempts));
      }
    }
    record_step(FollowUpPhase::identity, context.steps, context.step_clock);
  }

  // Map: the ground map, one hold of the engine lock.
  if (context.pass.queued && context.switches.map) {
    if (stop_seen(context)) co_return std::nullopt;
    begin_phase(context, FollowUpPhase::map);
    if (operations.ground_map_pass) {
      auto mapped = context.engine->with_runtime(
          [&](core::KlRuntime& runtime) { return batched_step(runtime, [&] { return operations.ground_map_pass(runtime); }); });
      if (!mapped) {
        context.stopped = true;
        co_return std::nullopt;
      }
      if (!*mapped) co_return phase_error(mapped->error());
    }
    record_step(FollowUpPhase::map, context.steps, context.step_clock);
  }

  // Links: the three sweeps over one index under one hold of the lock, then the judge.
  if (context.pass.queued && context.switches.links) {
    if (stop_seen(context)) co_return std::nullopt;
    begin_phase(context, FollowUpPhase::links);
    LinkSweep sweep;
    // The three sweeps' rows reach the ledger as one gate batch.
    auto swept = context.engine->with_runtime([&](core::KlRuntime& runtime) {
      return batched_step(runtime, [&]() -> std::expected<void, std::string> {
        ProjectLinkIndex index =
            operations.build_project_link_index ? operations.build_project_link_index(runtime) : ProjectLinkIndex{};
        if (operations.retire_term_links) {
          auto retired = operations.retire_term_links(runtime, pass_id, index);
          if (!retired) return std::unexpected(std::move(retired.error()));
          sweep.retired = *retired;
        }
        if (operations.write_name_match_facts) {
          auto names = operations.write_name_match_facts(runtime, pass_id, index);
          if (!names) return std::unexpected(std::move(names.error()));
          sweep.names = *names;
        }
        if (operations.write_link_facts) {
          auto written = operations.write_link_facts(runtime, pass_id, index);
          if (!written) return std::unexpected(std::move(written.error()));
          sweep.written = *written;
        }
        sweep.index = std::make_shared<const ProjectLinkIndex>(std::move(index));
        return {};
      });
    });
    if (!swept) {
      context.stopped = true;
      co_return std::nullopt;
    }
    if (!*swept) co_return phase_error(swept->error());
    ingest_door_log()->info(
        "d2 links {}: term sweep retired {} links; name sweep over {} programs linked {} facts ({} candidates, {} "
        "pairs); thread fold wrote {}",
        pass_id, sweep.retired, sweep.names.programs, sweep.names.facts, sweep.names.candidates, sweep.names.pairs,
        sweep.written);
    if (context.worker) {
      auto judged = co_await follow_up_term_judging(host, *context.worker, pass_id, sweep.index, context.door,
                                                    operations.term_judge);
      if (!judged) {
        if (stop_seen(context)) co_return std::nullopt;
        co_return phase_error(judged.error());
      }
    }
    record_step(FollowUpPhase::links, context.steps, context.step_clock);
  }

  // Backfill: any pass, when requests wait.
  bool backfill_succeeded = false;
  if (context.switches.backfill && !context.door->backfill_queue_empty()) {
    if (stop_seen(context)) co_return std::nullopt;
    context.current_phase = FollowUpPhase::backfill;
    backfill_succeeded =
        co_await follow_up_backfill(host, context.worker, context.door, pass_id, operations.backfill);
    // The searches' own tables (the claim pairs of a search that linked a claim, the
    // name matches) are many small blocks, freed by now on the threads that ran them,
    // and the heap keeps them for those threads; the records' fold below takes its claim
    // index in one large block, which they cannot serve. At a large ledger they are a
    // good part of its size: they go back to the system before the fold.
    ::malloc_trim(0);
    if (stop_seen(context)) co_return std::nullopt;
    record_step(FollowUpPhase::backfill, context.steps, context.step_clock);
  }

  // The records gate. A stop before it leaves the rewrite request where it is.
  if (stop_seen(context)) co_return std::nullopt;
  const bool rewrite = context.door->take_rewrite_request();
  if (!context.pass.queued && !rewrite && !backfill_succeeded) co_return std::nullopt;
  // From here on the records and articles are owed until both have run.
  context.records_owed = true;

  if (context.switches.records) {
    if (stop_seen(context)) co_return std::nullopt;
    begin_phase(context, FollowUpPhase::records);
    if (operations.record_fold) {
      auto folded = context.engine->with_runtime(
          [&](core::KlRuntime& runtime) { return batched_step(runtime, [&] { return operations.record_fold(runtime, pass_id); }); });
      if (!folded) {
        context.stopped = true;
        co_return std::nullopt;
      }
      if (!*folded) co_return phase_error(folded->error());
    }
    record_step(FollowUpPhase::records, context.steps, context.step_clock);
  }

  if (context.switches.articles) {
    if (stop_seen(context)) co_return std::nullopt;
    begin_phase(context, FollowUpPhase::articles);
    std::uint64_t failed_calls = 0;
    if (context.worker) {
      auto refreshed = co_await follow_up_article_refresh(host, *context.worker, operations.articles);
      if (!refreshed) {
        if (stop_seen(context)) co_return std::nullopt;
        co_return phase_error(refreshed.error());
      }
      failed_calls += *refreshed;
    }
    record_step(FollowUpPhase::articles, context.steps, context.step_clock);
    if (failed_calls != 0) status.record_failure(FollowUpPhase::articles, failed_calls_text(failed_calls, attempts));
  }
  context.records_owed = false;
  co_return std::nullopt;
}

boost::asio::awaitable<bool> run_ingest_follow_ups(std::shared_ptr<engine::EngineLock> engine,
                                                   std::shared_ptr<IngestDoor> door, PhaseSwitches switches,
                                                   std::shared_ptr<const FollowUpOperations> operations) {
  std::optional<FollowUpPass> pass = door->claim_follow_up_pass();
  if (!pass) co_return false;

  PassContext context;
  context.engine = std::move(engine);
  context.door = door;
  context.operations = operations ? std::move(operations) : std::make_shared<const FollowUpOperations>();
  context.pass = std::move(*pass);
  context.switches = switches;
  context.current_phase = start_phase(context.pass.reason);
  context.started = std::chrono::steady_clock::now();
  context.step_clock = context.started;

  FollowUpState& status = door->status();
  status.settle(context.pass.retry_armed && status.snapshot().failure.has_value());

  auto worker = context.engine->with_runtime([](core::KlRuntime& runtime) { return ai::make_worker(runtime); });
  if (worker) {
    context.worker = std::move(*worker);
  } else {
    context.stopped = true;
  }

  std::optional<std::string> failure;
  if (!context.stopped) {
    try {
      failure = co_await ingest_follow_up_body(context);
    } catch (...) {
      failure = engine::fault_message(std::current_exception());
    }
  }
  // A stop is no failure of the pass: its work stays owed and the next open runs it.
  if (context.stopped || context.engine->stopped()) failure.reset();
  if (failure) {
    status.record_failure(context.current_phase, *failure);
    ingest_door_log()->warn("d2 ingest follow-up failed (its work stays pending; retried on the next ingest): {}",
                     js::utf16_slice(*failure, 0, kDoorWarningTextLimit));
  }
  // The records gate consumed the rewrite request; put it back while its work is owed,
  // so the pass's close arms the one retry instead of dropping the owner's rewrite.
  if (context.records_owed) door->restore_rewrite_request();

  door->ingest_step_log(context.pass.pass_id, context.steps, context.started);
  door->pass_ended();
  co_return true;
}

}  // namespace ovik_kl::d2
