#pragma once
// The door from the desktop program's usage events to the telemetry client's analytics:
// the process-wide client slot, set once when the telemetry client starts, and
// `send_app_event`, which never waits, never logs and never fails.

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/src/telemetry/app_event.hpp"

namespace zelto::telemetry {

/// The telemetry client's capture of one analytics event. Its implementation checks the
/// name and properties, stamps the time and the event id, and offers the event to its
/// bounded queue without waiting; whatever fails is dropped. Called from any thread.
class AnalyticsCapture {
 public:
  virtual ~AnalyticsCapture() = default;
  virtual void capture_event(std::string_view name, std::vector<EventProperty> properties) noexcept = 0;
};

/// Absent until the telemetry client starts, then set once and never replaced; its
/// enabled switch is on when set and turned off by the client's orderly shutdown.
/// Reading it takes no lock.
class AnalyticsClient {
 public:
  /// Sets the capture and turns the switch on; false (and nothing changes) when it was
  /// set before.
  bool set(std::shared_ptr<AnalyticsCapture> capture);
  void set_enabled(bool enabled) noexcept;
  /// The capture when the client is set and enabled, else null.
  AnalyticsCapture* enabled_capture() const noexcept;

 private:
  std::mutex set_mutex_;
  std::shared_ptr<AnalyticsCapture> owner_;
  std::atomic<AnalyticsCapture*> capture_{nullptr};
  std::atomic<bool> enabled_{false};
};

/// The program's one client.
AnalyticsClient& analytics_client();

/// Hands the event's name and properties to the client's capture; drops the event when
/// the client is not set or not enabled.
void send_app_event(AnalyticsClient& client, AppEvent event) noexcept;

/// `send_app_event` through the program's one client.
void send_app_event(AppEvent event) noexcept;

}  // namespace zelto::telemetry
