#pragma once
// What the telemetry client writes into every event about the program's moment: the
// engine stage and the sync job of the run in flight, and the page's screen. The three
// texts share one lock, so an event never carries a job with another job's stage.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tellvane/client/src/providers.hpp"

namespace zelto::telemetry {

/// The telemetry client's context provider: it reads the three texts for every event.
class TelemetryContext final : public tellvane::ContextProvider {
 public:
  /// engine_stage, running_job, screen.
  using Snapshot = tellvane::ContextSnapshot;

  /// With a (running job, engine stage) pair sets both; with none clears both.
  void set_job_context(std::optional<std::pair<std::string, std::string>> job);
  void set_screen(std::string screen);
  /// The three texts, or three absent ones when the lock is held at this moment: the
  /// writer never waits, so a thread that stopped while holding it cannot block a report.
  Snapshot snapshot() override;

  /// The lock, for a test that holds it to see `snapshot` give way.
  std::mutex& lock_for_test() { return mutex_; }

 private:
  std::mutex mutex_;
  Snapshot texts_;
};

}  // namespace zelto::telemetry
