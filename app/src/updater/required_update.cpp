/*
 * Drives a required update from the first check to the restart. Each round waits until no source
 * runs, fetches the manifest again and decides from it, so the minimum may rise or the requirement
 * may be lifted between rounds. Failures lead to a short retry, except a failed install step,
 * which is held until the person asks or the check interval passes. The installed and held
 * versions live in the shared context and steer later rounds.
 */
#include "app/src/updater/required_update.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/src/updater/download_progress.hpp"
#include "kl/core/trace.hpp"

namespace zelto::updater {

namespace asio = boost::asio;

namespace {

void log_forced_warning(const std::string& text) { ovik_kl::tracing_logger(kEngineLogTarget)->warn("{}", text); }

bool any_run_in_flight(const runner::SourceList& sources) {
  return std::any_of(sources.begin(), sources.end(),
                     [](const runner::SourceState& source) { return source.current.has_value(); });
}

}  // namespace

UpdateStatus required_state(const std::string& min_text, UpdateStep step) {
  return UpdateStatus{UpdateStatus::Required{min_text, std::move(step)}};
}

asio::awaitable<void> wait_for_no_run(UpdaterContext& context, std::string min_text) {
  std::shared_ptr<const runner::SourceList> sources = context.sources.borrow_and_update();
  // A null list counts as no run. The state is set again after each change for as long as a run is
  // in flight.
  while (sources && any_run_in_flight(*sources)) {
    set_state(context, required_state(min_text, UpdateStep{UpdateStep::WaitingForRun{}}));
    auto changed = context.sources.changed();
    sources = co_await std::move(changed);
  }
}

// The texts come by value, so they live in the coroutine's frame across the wait; the context is a
// reference and must outlive it.
asio::awaitable<void> forced_retry(UpdaterContext& context, std::string min_text, UpdateStep step,
                                   std::string reason) {
  log_forced_warning(fmt::format("updater: the forced update to {} did not finish ({}); trying again in {} minute", min_text,
                          reason, kFirstCheckMinutes));
  set_state(context, required_state(min_text, std::move(step)));
  auto wait = wait_minutes(context, kFirstCheckMinutes);
  co_await std::move(wait);
}

asio::awaitable<bool> forced_wait_for_person(UpdaterContext& context, std::string min_text,
                                             std::string reason) {
  set_state(context, required_state(min_text, UpdateStep{UpdateStep::InstallFailed{reason}}));
  // Cleared before the wait, so an earlier request to install is not taken as the answer to this
  // failure.
  context.wake->clear_install_asked();
  auto wait = wait_minutes_or_wake(context, check_interval_or_default(context.policy));
  // The answer becomes the caller's asked flag: true lets the next round download a held version
  // again.
  co_return co_await std::move(wait);
}

asio::awaitable<ForcedEnd> forced_update(UpdaterContext& context, Version min, bool asked) {
  for (;;) {
    std::string min_text = min.text();
    {
      auto no_run = wait_for_no_run(context, min_text);
      co_await std::move(no_run);
    }
    auto fetch = context.host->fetch_manifest();
    const auto facts = co_await std::move(fetch);
    if (!facts) {
      auto retry = forced_retry(context, min_text, UpdateStep{UpdateStep::WaitingForNetwork{}}, facts.error());
      co_await std::move(retry);
      continue;
    }
    apply_manifest_policy(context, *facts);
    const UpdateDecision decision = decide_update(context.running, *facts);
    const auto* required = std::get_if<UpdateDecision::Required>(&decision.decision);
    // The manifest no longer requires an update: the state goes back to idle, and a request to
    // install is dropped with it.
    if (required == nullptr) {
      set_state(context, UpdateStatus{UpdateStatus::Idle{}});
      context.wake->clear_install_asked();
      co_return ForcedEnd::released;
    }
    // The minimum follows the newest manifest, and the text is rebuilt so that states and logs
    // name the same version.
    min = required->min_version;
    min_text = min.text();

    // An installed version that already meets the minimum needs no second download, only the
    // restart.
    const bool installed_enough = context.installed && *context.installed >= min;
    if (!installed_enough) {
      // A held version blocks the download only up to itself. Held at 2.1.0, a minimum of 2.1.0
      // waits for the person, while 2.2.0 is tried at once.
      if (context.held && !asked && min <= context.held->version) {
        // Copied, so the text does not depend on the held record while the coroutine waits.
        const std::string reason = context.held->reason;
        auto person = forced_wait_for_person(context, min_text, reason);
        asked = co_await std::move(person);
        continue;
      }
      set_state(context, required_state(min_text, UpdateStep{UpdateStep::Downloading{0}}));
      auto sink = std::make_shared<const UpdateStatusSink>(
          [host = context.host](const UpdateStatus& state) { host->publish_state(state); });
      auto download = context.host->download_and_install(required_download_progress(min_text, std::move(sink)));
      const InstallOutcome outcome = co_await std::move(download);

      if (std::holds_alternative<InstallOutcome::NothingNewer>(outcome.outcome)) {
        auto retry = forced_retry(context, min_text, UpdateStep{UpdateStep::WaitingForNetwork{}},
                                  "the update endpoint offered nothing newer");
        co_await std::move(retry);
        continue;
      }
      if (const auto* installed = std::get_if<InstallOutcome::Installed>(&outcome.outcome)) {
        const auto version = parse_version_text(installed->version);
        // An unreadable version is treated like one that is too low, such as 2.0.9 against 2.1.0.
        // Neither is recorded as installed, so the loop does not go on to a restart that would
        // miss the minimum.
        if (!version || *version < min) {
          auto retry = forced_retry(context, min_text, UpdateStep{UpdateStep::WaitingForNetwork{}},
                                    "the installed version " + installed->version + " is below " + min_text);
          co_await std::move(retry);
          continue;
        }
        context.installed = version;
        set_held(context, std::nullopt);
      } else {
        const auto& failure = std::get<InstallOutcome::Failure>(outcome.outcome);
        if (failure.kind == InstallFailureKind::install) {
          log_forced_warning("updater: " + min_text + " downloaded, and its install step failed (" + failure.message +
                      "); the forced update waits for the person");
          // Held under the minimum, which the test above compares with the next manifest's
          // minimum.
          set_held(context, HeldVersion{min, failure.message});
          auto person = forced_wait_for_person(context, min_text, failure.message);
          asked = co_await std::move(person);
          continue;
        }
        // Only a failed check gets its own step; the remaining kinds are shown as waiting for the
        // network. Both retry after the same short wait, and the asked flag survives it.
        const UpdateStep step = failure.kind == InstallFailureKind::check ? UpdateStep{UpdateStep::FailedCheck{}}
                                                                          : UpdateStep{UpdateStep::WaitingForNetwork{}};
        auto retry = forced_retry(context, min_text, step, failure.message);
        co_await std::move(retry);
        continue;
      }
    }

    {
      // A run may have started during the download, so this waits again to keep the restart from
      // cutting it off.
      auto no_run = wait_for_no_run(context, min_text);
      co_await std::move(no_run);
    }
    set_state(context, required_state(min_text, UpdateStep{UpdateStep::Restarting{}}));
    context.host->restart_for_update();
    co_return ForcedEnd::restarted;
  }
}

}  // namespace zelto::updater
