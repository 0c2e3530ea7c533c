/*
 * Keeps the job, stage and screen texts under one mutex: the setters wait for it, while `snapshot`
 * only tries it.
 */
#include "app/src/telemetry/telemetry_context.hpp"

namespace zelto::telemetry {

void TelemetryContext::set_job_context(std::optional<std::pair<std::string, std::string>> job) {
  std::lock_guard lock(mutex_);
  if (job) {
    texts_.running_job = std::move(job->first);
    texts_.engine_stage = std::move(job->second);
  } else {
    texts_.running_job.reset();
    texts_.engine_stage.reset();
  }
}

void TelemetryContext::set_screen(std::string screen) {
  std::lock_guard lock(mutex_);
  texts_.screen = std::move(screen);
}

TelemetryContext::Snapshot TelemetryContext::snapshot() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  // The copy is made before `lock` is released, so no setter can change the texts halfway through.
  return texts_;
}

}  // namespace zelto::telemetry
