#pragma once
// Whether the page is reloaded after the web view's content process ended: the first
// three ends within any 60 seconds are each followed by a reload, a fourth is not, so a
// page that kills its content process at once is not reloaded for ever. Only the first
// three ends of the whole process are reported to the telemetry client.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace zelto::telemetry {

/// The log target of the web content watch.
inline constexpr std::string_view kTelemetryLogTarget = "app_lib::telemetry";

/// The reason text of WebKit's termination reason code: 0 "crashed", 1
/// "exceeded_memory_limit", 2 "terminated_by_api", any other "unknown".
std::string_view web_content_end_reason(int code);

/// The reason as the terminated event carries it: kept when it is 1 to 32 characters of
/// a-z and "_", else "unknown".
std::string_view webview_terminated_reason(std::string_view reason);

/// Where an end of the content process is reported (the telemetry client's fatal
/// "WebViewTerminated" event). Called outside every lock of this module.
class WebViewEndReporter {
 public:
  virtual ~WebViewEndReporter() = default;
  /// `reason` has passed `webview_terminated_reason`.
  virtual void record_webview_terminated(std::string_view reason) = 0;
};

/// The count of ends. One per process (`webview_reload_state`); tests make their own.
class WebViewReloadState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Decision {
    bool record = false;    // one of the first three ends: report it
    bool stop_now = false;  // the first refusal: log the stop warning
    bool reload = false;
  };

  /// Counts an end at `now` under the state's lock and answers what to do.
  Decision note_end(TimePoint now);

 private:
  std::mutex mutex_;
  std::uint8_t reported_ = 0;
  std::deque<TimePoint> recent_ends_;
  bool stop_logged_ = false;
};

/// The process's state.
WebViewReloadState& webview_reload_state();

/// Counts an end with `reason` in `state` at `now`, reports it to `reporter` (may be
/// null) when it is one of the first three, logs "the webview stopped reloading: its web
/// content process ended 4 times in 60 s" (warn) the first time it refuses, and answers
/// whether to reload.
bool webview_reload_allowed(std::string_view reason, WebViewReloadState& state, WebViewReloadState::TimePoint now,
                            WebViewEndReporter* reporter);

/// The same over the process's state and the monotonic clock's now.
bool webview_reload_allowed(std::string_view reason, WebViewEndReporter* reporter);

}  // namespace zelto::telemetry
