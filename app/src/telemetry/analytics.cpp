/*
 * Holds one process-wide capture for usage events, set once under a mutex and read through atomics
 * without a lock; an event is handed to it while it is set and enabled, and dropped otherwise.
 */
#include "app/src/telemetry/analytics.hpp"

#include <utility>

namespace zelto::telemetry {

bool AnalyticsClient::set(std::shared_ptr<AnalyticsCapture> capture) {
  if (!capture) return false;
  std::lock_guard lock(set_mutex_);
  if (owner_) return false;
  owner_ = std::move(capture);
  enabled_.store(true, std::memory_order_release);
  // Stored last, so a reader that sees the pointer also sees the switch already turned on.
  capture_.store(owner_.get(), std::memory_order_release);
  return true;
}

void AnalyticsClient::set_enabled(bool enabled) noexcept { enabled_.store(enabled, std::memory_order_release); }

AnalyticsCapture* AnalyticsClient::enabled_capture() const noexcept {
  AnalyticsCapture* capture = capture_.load(std::memory_order_acquire);
  if (capture == nullptr || !enabled_.load(std::memory_order_acquire)) return nullptr;
  // The raw pointer stays valid as long as the client, because owner_ is not replaced once set.
  return capture;
}

AnalyticsClient& analytics_client() {
  static AnalyticsClient client;
  return client;
}

void send_app_event(AnalyticsClient& client, AppEvent event) noexcept {
  AnalyticsCapture* capture = client.enabled_capture();
  if (capture == nullptr) return;
  const std::string_view name = app_event_name(event);
  // A property list that cannot be built (memory exhausted) drops the event like any
  // other failure on this path: nothing reaches the caller.
  try {
    capture->capture_event(name, app_event_properties(std::move(event)));
  } catch (...) {
  }
}

void send_app_event(AppEvent event) noexcept { send_app_event(analytics_client(), std::move(event)); }

}  // namespace zelto::telemetry
