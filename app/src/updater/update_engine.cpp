/*
 * Runs the updater as one coroutine: an opening wait or forced flow, then cycles that fetch the
 * manifest, apply its policy, decide, and download or enter the forced flow, with a wait after
 * each. The context is built first and then moved into the task, so the task changes it without a
 * lock; requests from outside arrive through the wake's atomic flag and stored signal. State
 * changes go through `set_state`, which publishes differences, while download percentages go
 * straight to the host. Hold and policy changes carry a save function that writes through that
 * same host.
 */
#include "app/src/updater/update_engine.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "app/src/updater/download_progress.hpp"
#include "app/src/updater/required_update.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::updater {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The text is an argument to a fixed format, so braces inside a failure message are printed as
// they stand and not read as format fields.
void log_engine_info(const std::string& text) { ovik_kl::tracing_logger(kEngineLogTarget)->info("{}", text); }
void log_engine_warning(const std::string& text) { ovik_kl::tracing_logger(kEngineLogTarget)->warn("{}", text); }

// Inherits from every lambda and merges their call operators into one overload set, so
// `std::visit` picks by the alternative's type. A new alternative without a lambda for it fails to
// compile.
template <class... Ts>
struct EngineVisitor : Ts... {
  using Ts::operator()...;
};

// The views point at string literals, so they stay valid after `step` is gone.
std::string_view step_kind(const UpdateStep& step) {
  return std::visit(EngineVisitor{
                        [](const UpdateStep::WaitingForRun&) { return std::string_view("waiting-for-run"); },
                        [](const UpdateStep::WaitingForNetwork&) { return std::string_view("waiting-for-network"); },
                        [](const UpdateStep::FailedCheck&) { return std::string_view("failed-check"); },
                        [](const UpdateStep::Downloading&) { return std::string_view("downloading"); },
                        [](const UpdateStep::InstallFailed&) { return std::string_view("install-failed"); },
                        [](const UpdateStep::Restarting&) { return std::string_view("restarting"); },
                    },
                    step.step);
}

json::object step_json(const UpdateStep& step) {
  json::object out;
  out["kind"] = step_kind(step);
  if (const auto* downloading = std::get_if<UpdateStep::Downloading>(&step.step)) {
    out["percent"] = static_cast<std::uint64_t>(downloading->percent);
  } else if (const auto* failed = std::get_if<UpdateStep::InstallFailed>(&step.step)) {
    out["reason"] = failed->reason;
  }
  return out;
}

// Saturates at the largest value, since signed overflow is undefined. The test subtracts from the
// top because testing `a + b` would itself overflow.
std::int64_t deadline_add(std::int64_t a, std::int64_t b) {
  // Both are never negative here: a clock reading and a wait length.
  if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Multiplies with saturation: 60 minutes of 60000 ms give 3600000, while a count too large for the
// product gives the largest 64-bit value.
std::int64_t minutes_times(std::uint64_t n, std::int64_t unit) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // This also keeps the division below from dividing by zero.
  if (unit <= 0) return 0;
  if (n > top / static_cast<std::uint64_t>(unit)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(n * static_cast<std::uint64_t>(unit));
}

// The function holds its own shared handle, so the host lives at least as long as any copy of the
// saver.
SavePolicyFn saver_of(const std::shared_ptr<UpdaterHost>& host) {
  return [host](const Policy& policy) { host->save_policy_file(policy); };
}

// The host's publication as the progress callbacks take it: straight through, not
// through `set_state`, so the context keeps the percent-0 state.
std::shared_ptr<const UpdateStatusSink> publish_sink(const std::shared_ptr<UpdaterHost>& host) {
  return std::make_shared<const UpdateStatusSink>([host](const UpdateStatus& state) { host->publish_state(state); });
}

// Answers true when the wake won. The `||` operator cancels the slower side and yields a variant
// whose index is the winner's position, so the wake is index 0 when it stands on the left and
// index 1 when it stands on the right.
asio::awaitable<bool> race_wake(UpdaterContext& context, std::uint64_t minutes, bool wake_first) {
  using namespace asio::experimental::awaitable_operators;
  // Neither call starts anything yet, as an awaitable's body runs only once it is awaited; the
  // operand order below decides which side starts first.
  auto woken = context.wake->wait();
  auto timed = wait_minutes(context, minutes);
  if (wake_first) {
    auto both = std::move(woken) || std::move(timed);
    const auto ended = co_await std::move(both);
    co_return ended.index() == 0;
  }
  auto both = std::move(timed) || std::move(woken);
  const auto ended = co_await std::move(both);
  co_return ended.index() == 1;
}

// `restarted` makes the task body return; `continued` leads to the next wait, also after a failed
// fetch or download.
enum class CycleEnd { continued, restarted };

// One check: fetch, decide, and for an offer download and install it unless it is
// installed already or held for the person.
asio::awaitable<CycleEnd> check_cycle(UpdaterContext& context, bool asked) {
  auto fetch = context.host->fetch_manifest();
  const auto facts = co_await std::move(fetch);
  // A failed fetch leaves the state, the hold and the policy as they were.
  if (!facts) {
    log_engine_info("updater: no manifest (" + facts.error() + "); the next check uses the last interval");
    co_return CycleEnd::continued;
  }
  // Runs before any branch, so a manifest without an offer still has its policy applied before the
  // loop reads the next interval.
  apply_manifest_policy(context, *facts);
  const UpdateDecision decision = decide_update(context.running, *facts);
  // A requirement comes before the installed and held tests below, so neither of them can stop it.
  if (const auto* required = std::get_if<UpdateDecision::Required>(&decision.decision)) {
    auto flow = forced_update(context, required->min_version, asked);
    const ForcedEnd end = co_await std::move(flow);
    co_return end == ForcedEnd::restarted ? CycleEnd::restarted : CycleEnd::continued;
  }
  const auto* offer = std::get_if<UpdateDecision::Offer>(&decision.decision);
  if (offer == nullptr) co_return CycleEnd::continued;

  const Version offered = offer->version;
  const std::string offered_text = offered.text();
  // `running` stays the old version until a restart, so the same release can be offered again.
  // With 1.3.0 installed in this run, an offer of 1.3.0 ends here, even when asked for, and 1.4.0
  // goes on.
  if (context.installed && *context.installed >= offered) co_return CycleEnd::continued;
  // Read before the download state replaces it: an update installed earlier in this run stays
  // ready whatever becomes of a newer one.
  const bool was_ready = std::holds_alternative<UpdateStatus::Ready>(context.state.state);
  // With 1.3.0 held, offers of 1.3.0 or 1.2.9 wait unless the person asked, while 1.3.1 is tried
  // without asking.
  if (context.held && !asked && offered <= context.held->version) {
    log_engine_info("updater: " + context.held->version.text() + " waits for the person; its install step failed before");
    if (!was_ready) set_state(context, needs_you_state(*context.held));
    co_return CycleEnd::continued;
  }

  // A copy, because the next line overwrites the context's state; the outcomes below that install
  // nothing put it back if it was ready.
  const UpdateStatus kept = context.state;
  set_state(context, UpdateStatus{UpdateStatus::Downloading{offered_text, 0}});
  auto download = context.host->download_and_install(download_progress(offered_text, publish_sink(context.host)));
  const InstallOutcome outcome = co_await std::move(download);
  if (const auto* installed = std::get_if<InstallOutcome::Installed>(&outcome.outcome)) {
    // Records the version the outcome reports, which later cycles compare with new offers.
    context.installed = parse_version_text(installed->version);
    set_held(context, std::nullopt);
    set_state(context, UpdateStatus{UpdateStatus::Ready{installed->version}});
  } else if (std::holds_alternative<InstallOutcome::NothingNewer>(outcome.outcome)) {
    // The context still holds the percent-0 state, so either value differs from it and is
    // published, which ends the download display.
    set_state(context, was_ready ? kept : UpdateStatus{UpdateStatus::Idle{}});
  } else {
    const auto& failure = std::get<InstallOutcome::Failure>(outcome.outcome);
    // Only a failed install step creates a hold. Check and network failures fall to the other
    // branch, so the next cycle may try the same version again unasked.
    if (failure.kind == InstallFailureKind::install) {
      log_engine_warning("updater: " + offered_text + " downloaded, and its install step failed (" + failure.message +
                  "); it waits for the person");
      set_state(context, was_ready ? kept : UpdateStatus{UpdateStatus::NeedsYou{offered_text, failure.message}});
      set_held(context, HeldVersion{offered, failure.message});
    } else {
      log_engine_warning("updater: the update to " + offered_text + " failed: " + failure.message);
      set_state(context, was_ready ? kept : UpdateStatus{UpdateStatus::Failed{failure.message}});
    }
  }
  co_return CycleEnd::continued;
}

}  // namespace

// The object keeps its keys in the order of insertion, so moving an assignment changes the
// payload's field order. A download of 1.3.0 at 42 percent gives state, version, then percent.
std::string write_updater_state_json(const UpdateStatus& state) {
  json::object out;
  std::visit(EngineVisitor{
                 [&](const UpdateStatus::Idle&) { out["state"] = "idle"; },
                 [&](const UpdateStatus::Downloading& s) {
                   out["state"] = "downloading";
                   out["version"] = s.version;
                   out["percent"] = static_cast<std::uint64_t>(s.percent);
                 },
                 [&](const UpdateStatus::Ready& s) {
                   out["state"] = "ready";
                   out["version"] = s.version;
                 },
                 [&](const UpdateStatus::Required& s) {
                   out["state"] = "required";
                   out["minVersion"] = s.min_version;
                   out["step"] = step_json(s.step);
                 },
                 [&](const UpdateStatus::Failed& s) {
                   out["state"] = "failed";
                   out["reason"] = s.reason;
                 },
                 [&](const UpdateStatus::NeedsYou& s) {
                   out["state"] = "needs-you";
                   out["version"] = s.version;
                   out["reason"] = s.reason;
                 },
             },
             state.state);
  return ovik_kl::js::compact_json_text(out);
}

// Test and set are one step, so of two callers racing on a clear flag exactly one gets false.
bool UpdateWake::set_install_asked() { return install_asked_.exchange(true, std::memory_order_acq_rel); }

bool UpdateWake::install_asked() const { return install_asked_.load(std::memory_order_acquire); }

void UpdateWake::clear_install_asked() { install_asked_.store(false, std::memory_order_release); }

void UpdateWake::signal() const { notify_.notify_one(); }

// The coroutine uses this object while suspended, so the wake must outlive the wait; the engine's
// context keeps a shared handle to it.
asio::awaitable<void> UpdateWake::wait() const {
  auto woken = notify_.wait();
  co_await std::move(woken);
}

bool UpdateWake::has_signal() const { return notify_.has_permit(); }

UpdaterControl::UpdaterControl(std::shared_ptr<UpdateWake> wake) : wake_(std::move(wake)) {}

UpdateStatus control_state(const UpdaterControl& control) {
  // The returned copy is made before the guard is released, so a reader cannot see a half-replaced
  // status.
  std::lock_guard lock(control.mutex_);
  return control.status_;
}

void control_set_state(UpdaterControl& control, UpdateStatus state) {
  std::lock_guard lock(control.mutex_);
  control.status_ = std::move(state);
}

UpdateStatus needs_you_state(const HeldVersion& held) {
  return UpdateStatus{UpdateStatus::NeedsYou{held.version.text(), held.reason}};
}

UpdaterContext build_updater_context(std::shared_ptr<UpdaterHost> host, std::shared_ptr<const runner::Clock> clock,
                                     runner::SourcesReceiver sources, std::chrono::milliseconds minute,
                                     Version running, Policy saved, std::shared_ptr<UpdateWake> wake) {
  // Worked out before `saved` is moved into the context, and compared with `saved.held` below to
  // tell whether the stored entry has lapsed.
  std::optional<HeldVersion> held = held_still_applies(saved, running);
  UpdateStatus initial;
  // A requirement wins over a hold for the initial state; the hold itself is still kept in the
  // context.
  if (const auto min = required_min_version(saved, running)) {
    initial = required_state(min->text(), UpdateStep{UpdateStep::WaitingForNetwork{}});
  } else if (held) {
    initial = needs_you_state(*held);
  }
  if (saved.held && !held) {
    // The held version (or a later one) runs now, or the entry does not read: the hold
    // is over, and the file must not bring it back at the next start.
    saved.held.reset();
    // Has to come before the return, which moves both `host` and `saved` away.
    host->save_policy_file(saved);
  }
  return UpdaterContext{
      .policy = std::move(saved),
      .held = std::move(held),
      .minute = minute,
      .state = std::move(initial),
      .host = std::move(host),
      .clock = std::move(clock),
      .running = std::move(running),
      .installed = std::nullopt,
      .wake = std::move(wake),
      .sources = std::move(sources),
  };
}

bool set_state(UpdaterContext& context, UpdateStatus state) {
  if (state == context.state) return false;
  // Publishing comes before the move, which may empty `state`. If publishing throws, the context
  // keeps the old state, so a repeat is not taken for a duplicate.
  context.host->publish_state(state);
  context.state = std::move(state);
  return true;
}

void set_held(UpdaterContext& context, std::optional<HeldVersion> next) {
  // Calls the overload that takes the policy and the held value by themselves, so both change in
  // one call.
  set_held(context.policy, context.held, std::move(next), saver_of(context.host));
}

void apply_manifest_policy(UpdaterContext& context, const ManifestFacts& facts) {
  apply_manifest_policy(context.policy, context.running, facts, saver_of(context.host));
}

asio::awaitable<void> wait_minutes(const UpdaterContext& context, std::uint64_t minutes) {
  // At least 1 ms, so the divisions below never divide by zero and a sleep step is not stuck at
  // zero.
  const std::int64_t minute_ms = std::max<std::int64_t>(1, context.minute.count());
  const runner::Clock& clock = *context.clock;
  const std::int64_t start = clock.now_ms();
  const std::int64_t deadline = deadline_add(start, minutes_times(minutes, minute_ms));
  const auto left = static_cast<std::uint64_t>(std::max<std::int64_t>(deadline - start, 0));
  const auto unit = static_cast<std::uint64_t>(minute_ms);
  // One sleep more than the whole minutes the wait spans: a clock that goes back cannot
  // stretch the wait past that many sleeps of at most a minute.
  std::uint64_t sleeps_left = left / unit + (left % unit != 0 ? 1 : 0) + 1;
  // For 3 minutes of 60000 ms the budget is 4 sleeps. On a steady clock three reach the deadline;
  // if the clock goes back, the loop ends after the fourth. After a suspend past the deadline, the
  // next reading ends it.
  for (;;) {
    const std::int64_t now = clock.now_ms();
    if (now >= deadline || sleeps_left == 0) co_return;
    --sleeps_left;
    // The last sleep is cut to what remains: 90000 ms left gives 60000 and then 30000.
    const std::int64_t step = std::min(minute_ms, deadline - now);
    auto sleep = clock.sleep(std::chrono::milliseconds(step));
    co_await std::move(sleep);
  }
}

asio::awaitable<bool> wait_minutes_or_wake(UpdaterContext& context, std::uint64_t minutes) {
  // Only the starting order is random; `race_wake` gives the answer the same meaning both ways.
  const bool wake_first = std::bernoulli_distribution(0.5)(context.random);
  // On a strand of its own: the wake's wait wants the cancellation of the losing side
  // delivered in order with its handlers.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // `race_wake` keeps a reference to the context, which stays valid because this coroutine awaits
  // the race before it returns.
  auto race = asio::co_spawn(strand, race_wake(context, minutes, wake_first), asio::use_awaitable);
  co_return co_await std::move(race);
}

// The context is taken by value and lives in this coroutine's frame, so the references passed to
// the flows and waits below hold until the task ends.
asio::awaitable<void> updater_engine_task(UpdaterContext context) {
  bool asked = false;
  if (const auto min = required_min_version(context.policy, context.running)) {
    // A saved requirement is acted on at once, before any wait.
    auto flow = forced_update(context, *min, false);
    // When the forced flow ends without a restart, the loop's first check follows at once, with no
    // wait between.
    if (co_await std::move(flow) == ForcedEnd::restarted) co_return;
  } else {
    auto first = wait_minutes_or_wake(context, kFirstCheckMinutes);
    asked = co_await std::move(first);
  }
  for (;;) {
    auto cycle = check_cycle(context, asked);
    if (co_await std::move(cycle) == CycleEnd::restarted) co_return;
    // Only a cycle the person's request started takes the request up; one accepted
    // during another cycle stays set and its stored signal ends the next wait at once.
    if (asked) context.wake->clear_install_asked();
    // Read after the cycle, so an interval the manifest has just changed already applies to this
    // wait.
    const std::uint32_t interval = check_interval_or_default(context.policy);
    log_engine_info(fmt::format("updater: the next check is in {} minutes", interval));
    auto wait = wait_minutes_or_wake(context, interval);
    // True only when the signal ended the wait, so a cycle started by the timer counts as unasked.
    asked = co_await std::move(wait);
  }
}

void spawn_updater_engine(asio::any_io_executor executor, UpdaterContext context) {
  // The strand keeps the task's handlers from running at the same time on a pool of threads, which
  // the unlocked context relies on.
  asio::co_spawn(asio::make_strand(std::move(executor)), updater_engine_task(std::move(context)),
                 [](std::exception_ptr error) {
                   // A null pointer means the task returned normally, after a restart was
                   // requested. An exception is logged here instead of escaping into the
                   // executor's thread, and the engine is not started again.
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     ovik_kl::tracing_logger(kEngineLogTarget)->error("updater: the engine stopped: {}", e.what());
                   } catch (...) {
                     ovik_kl::tracing_logger(kEngineLogTarget)->error("updater: the engine stopped");
                   }
                 });
}

}  // namespace zelto::updater
