/*
 * Follows the source runner's published list and turns it into the telemetry context's job texts
 * and into usage events. The task takes the current list, works out the running job and the newly
 * finished runs, sends both on, and then waits for the next change. What was already reported is
 * held in a memory of run ids that lives as long as the task.
 */
#include "app/src/telemetry/run_telemetry.hpp"

#include <algorithm>
#include <string_view>

#include "kl/js/date.hpp"
#include "tellvane/client/src/analytics_batcher.hpp"

namespace zelto::telemetry {

namespace {

// Whole milliseconds from start to end over 1000; 0 when either is unreadable or the
// end precedes the start.
double duration_s(const runner::RunFact& run) {
  if (!run.ended_at) return 0;
  const auto started = ovik_kl::js::js_date_parse(run.started_at);
  const auto ended = ovik_kl::js::js_date_parse(*run.ended_at);
  if (!started || !ended) return 0;
  // An end 1500 ms after the start gives 1.5.
  return static_cast<double>(std::max<std::int64_t>(*ended - *started, 0)) / 1000.0;
}

std::string outcome_text(runner::Outcome outcome) {
  switch (outcome) {
    case runner::Outcome::ok:
      return "ok";
    case runner::Outcome::failed:
      return "failed";
    case runner::Outcome::cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the three named outcomes.
  return "failed";
}

}  // namespace

std::pair<std::string, std::string> running_job_of(const runner::SourceState& source) {
  // Dereferenced without a test: callers must pass a source with a current run, as
  // `running_job_in` does.
  const runner::RunFact& run = *source.current;
  std::string job = source.kind + ":" + std::string(runner::reason_name(run.reason));
  std::string stage = run.phase && !run.phase->empty() ? *run.phase : std::string(runner::stage_name(run.stage));
  return {std::move(job), std::move(stage)};
}

std::optional<std::pair<std::string, std::string>> running_job_in(const runner::SourceList& sources) {
  const auto running = std::find_if(sources.begin(), sources.end(), [](const auto& s) { return s.current.has_value(); });
  if (running == sources.end()) return std::nullopt;
  return running_job_of(*running);
}

std::vector<AppEvent> finished_run_events(const runner::SourceList& sources, FinishedRunMemory& memory) {
  std::vector<AppEvent> events;
  for (const runner::SourceState& source : sources) {
    const bool finished = source.last && source.last->outcome.has_value();
    // A last run without an outcome gives no key, so the same run counts as new once its outcome
    // arrives.
    std::optional<std::string> key = finished ? std::optional<std::string>(source.last->run_id) : std::nullopt;
    const auto seen = memory.find(source.id);
    if (seen == memory.end()) {
      // Without this entry, runs that ended earlier would be sent as new at the first look.
      memory.emplace(source.id, std::move(key));
      continue;
    }
    // With "r1" remembered, a list still showing "r1" sends nothing, while a finished "r2" is
    // remembered and sends its event. The comparison must come before the key is moved into the
    // memory.
    const bool same = seen->second == key;
    seen->second = std::move(key);
    if (same || !finished) continue;
    const runner::RunFact& run = *source.last;
    const double duration = duration_s(run);
    events.emplace_back(SyncFinished{tellvane::valid_screen_name(source.kind) ? source.kind : std::string("other"),
                                     outcome_text(*run.outcome), duration});
    if (*run.outcome == runner::Outcome::ok && run.reason == runner::Reason::first_build) {
      events.emplace_back(FirstBuildFinished{duration});
    }
  }
  return events;
}

// The coroutine keeps only a reference to `analytics`, which must therefore outlive the task; the
// other arguments are held by value.
boost::asio::awaitable<void> telemetry_sources_task(runner::SourcesReceiver receiver,
                                                   std::weak_ptr<const runner::Runner> runner,
                                                   std::shared_ptr<TelemetryContext> context,
                                                   AnalyticsClient& analytics) {
  FinishedRunMemory memory;
  for (;;) {
    std::optional<std::pair<std::string, std::string>> job;
    std::vector<AppEvent> events;
    {
      // The published list is held only while the job and the events are worked out.
      const std::shared_ptr<const runner::SourceList> list = receiver.borrow_and_update();
      // With no list, the job stays empty and the context texts are cleared.
      if (list) {
        job = running_job_in(*list);
        events = finished_run_events(*list, memory);
      }
    }
    context->set_job_context(std::move(job));
    for (AppEvent& event : events) send_app_event(analytics, std::move(event));
    auto changed = receiver.changed();
    co_await std::move(changed);
    // The weak pointer lets the task watch the runner without keeping it alive. The test follows
    // the wait, so a list published before the runner went may go unread.
    if (runner.expired()) co_return;
  }
}

}  // namespace zelto::telemetry
