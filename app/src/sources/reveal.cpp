/*
 * Watches the source list for a finished first build that can use the network, and records in the
 * state database that the workspace is ready. The task picks a candidate from each list it reads,
 * writes the record, and remembers the run only when the writing succeeded.
 */
#include "app/src/sources/reveal.hpp"

#include <utility>


#include "kl/core/trace.hpp"

namespace zelto::sources {

// Needs an ok outcome, a head above 0 and nothing left over; then the first "network" chip
// decides, so a count of 0 there means no.
bool has_network_capability(const runner::ConstructionResult& result, std::optional<std::uint64_t> head,
                            std::optional<runner::Outcome> outcome, std::uint64_t left) {
  if (outcome != runner::Outcome::ok || !head || *head == 0 || left != 0) return false;
  for (const runner::CapabilityChip& chip : result.capabilities) {
    if (chip.entity == "network") return chip.count != 0;
  }
  return false;
}

std::optional<std::string> reveal_candidate(std::span<const runner::SourceState> sources,
                                            const std::optional<std::string>& recorded) {
  for (const runner::SourceState& source : sources) {
    if (!source.last) continue;
    const runner::RunFact& run = *source.last;
    // Other kinds of run, however successful, do not reveal the workspace.
    if (run.reason != runner::Reason::first_build && run.reason != runner::Reason::retry) continue;
    if (!run.result || !has_network_capability(*run.result, run.head, run.outcome, run.counts.left)) continue;
    // Skips the run recorded last, so the same list read again does not record it twice in a row.
    if (recorded && *recorded == run.run_id) continue;
    return run.run_id;
  }
  return std::nullopt;
}

bool record_reveal(const SourcesApp& app, std::string_view run_id, bool hidden) {
  const auto log = ovik_kl::tracing_logger(kRevealLogTarget);
  if (!app.state_db) return false;
  // The finished step is written first. If the pending mark then fails, the result is false
  // although this key is stored, and a later attempt writes both again.
  if (auto done = store::kv_store_set(*app.state_db, kBuildDoneKey, boost::json::value("done")); !done) {
    log->warn("reveal: the finished build step was not recorded: {}", done.error());
    return false;
  }
  if (hidden) {
    if (auto pending = store::kv_store_set(*app.state_db, kPendingRevealKey, boost::json::value(true)); !pending) {
      log->warn("reveal: the waiting workspace was not recorded: {}", pending.error());
      return false;
    }
  }
  log->info("reveal: build {} finished; the workspace is ready (pendingReveal={})", run_id, hidden);
  return true;
}

boost::asio::awaitable<void> reveal_task(std::shared_ptr<SourcesApp> app, runner::SourcesReceiver receiver) {
  std::optional<std::string> recorded;
  for (;;) {
    const std::shared_ptr<const runner::SourceList> list = receiver.borrow_and_update();
    if (auto candidate = reveal_candidate(*list, recorded)) {
      // Without a window the workspace counts as hidden, so the reveal is stored as pending.
      const bool visible = app->window && app->window->is_main_window_visible();
      // After a failed write `recorded` is unchanged, so the run is a candidate again at the next
      // change of the list.
      if (record_reveal(*app, *candidate, !visible)) recorded = std::move(*candidate);
    }
    // Waiting comes after the first pass, so a build already finished when the task starts is
    // handled without a change.
    auto waiting = receiver.changed();
    co_await std::move(waiting);
  }
}

void start_reveal_task(const std::shared_ptr<SourcesApp>& app) {
  if (!app->runner) return;
  // The coroutine holds its own shared pointer, which keeps the app alive while it is suspended.
  sources_tasks(*app).spawn(reveal_task(app, app->runner->subscribe()));
}

}  // namespace zelto::sources
