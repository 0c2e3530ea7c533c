#pragma once
// One sync run of one mail source: credential, listing, paced reading with retries,
// storing batch by batch, the cursor, the wait for the knowledge layer's follow-up
// work, the push watch and the closing summary. Everything it learns reaches the world
// through the runner's writes, which each check that this run is still in flight.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/email/mailbox.hpp"
#include "connectors/runner/runner.hpp"
#include "kl/runtime/retry_delay.hpp"

namespace zelto::runner {

/// The pacing and back-off of one paced step.
struct Backoff {
  /// When the last paced step started, ms since the epoch; none before the first.
  std::optional<std::int64_t> next_start;
  std::chrono::milliseconds pace{0};
  std::chrono::milliseconds initial_pace{0};
  std::chrono::milliseconds min_pace{0};
  std::uint64_t batch_size = 1;
  ovik_kl::engine::RetryPolicy retry;
};

/// The reading back-off of a source's settings, field for field.
Backoff reading_backoff(const RunnerSettings& settings);
/// Storing one batch: base 1 s, cap 30 s, given up 120 s after the first attempt.
ovik_kl::engine::RetryPolicy storing_retry_policy();
/// The follow-up wait's nudges: base 60 s, cap 600 s, never given up.
ovik_kl::engine::RetryPolicy follow_up_retry_policy();

/// The longest single sleep of a cancellable wait, so that a cancel lands within it.
inline constexpr std::chrono::milliseconds kWaitSlice{1500};

/// Sleeps `duration` in slices of at most 1.5 s and stops early once `cancel` is set or
/// less than 1 ms remains. Never fails; the caller checks the flag afterwards.
boost::asio::awaitable<void> cancellable_wait(const Clock& clock, const std::atomic<bool>& cancel,
                                              std::chrono::milliseconds duration);

/// Ends the run on a mailbox failure: an expired credential or a missing permission is
/// recorded on the source with a short user text; any other failure fails the run with
/// its display text. `what` is "the credential", "the listing" or "the read".
boost::asio::awaitable<void> record_credential_failure(Runner& runner, std::string source_id, RunFact run,
                                                       std::string_view what, const email::SourceError& error);

/// The run; ends at once without any record when the source is not registered.
boost::asio::awaitable<void> run_source(std::shared_ptr<Runner> runner, std::string source_id, std::string run_id,
                                        Reason reason, std::vector<ProgramEntry> programs, CancelFlag cancel);

}  // namespace zelto::runner
