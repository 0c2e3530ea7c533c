/*
 * Turns each end of the web content process into a reload-or-stop answer. The state object decides
 * under its mutex and hands back a plain struct. Reporting and logging then run from that copy
 * with the mutex released, so a slow reporter does not hold up another thread counting an end.
 */
#include "app/src/telemetry/webview_reload.hpp"

#include <algorithm>

#include "kl/core/trace.hpp"

namespace zelto::telemetry {

namespace {

constexpr std::uint8_t kReportedEnds = 3;
constexpr std::size_t kEndsBeforeRefusal = 3;
constexpr std::chrono::seconds kEndWindow{60};

}  // namespace

std::string_view web_content_end_reason(int code) {
  switch (code) {
    case 0:
      return "crashed";
    case 1:
      return "exceeded_memory_limit";
    case 2:
      return "terminated_by_api";
    default:
      return "unknown";
  }
}

std::string_view webview_terminated_reason(std::string_view reason) {
  // The empty check is needed because `all_of` is true for an empty range.
  const bool kept = !reason.empty() && reason.size() <= 32 &&
                    std::all_of(reason.begin(), reason.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  return kept ? reason : std::string_view("unknown");
}

WebViewReloadState::Decision WebViewReloadState::note_end(TimePoint now) {
  std::lock_guard lock(mutex_);
  Decision decision;
  decision.record = reported_ < kReportedEnds;
  // Counting only while recording stops the 8-bit counter at 3, so it cannot wrap and start
  // reporting again.
  if (decision.record) ++reported_;
  // An end stays while fewer than 60 whole seconds have passed since it.
  while (!recent_ends_.empty() &&
         std::chrono::duration_cast<std::chrono::seconds>(now - recent_ends_.front()) >= kEndWindow) {
    recent_ends_.pop_front();
  }
  // Taken before the push, so it leaves out the current end. With ends at 0, 10, 20 and 30 s the
  // fourth sees 3 and is refused. Refused ends are stored too: one at 65 s drops only the 0 s
  // entry, sees 10, 20 and 30, and is refused as well.
  const std::size_t count = recent_ends_.size();
  recent_ends_.push_back(now);
  // `stop_logged_` is not reset when reloads resume, so a later run of refusals logs nothing.
  decision.stop_now = count >= kEndsBeforeRefusal && !stop_logged_;
  if (decision.stop_now) stop_logged_ = true;
  decision.reload = count < kEndsBeforeRefusal;
  return decision;
}

WebViewReloadState& webview_reload_state() {
  static WebViewReloadState state;
  return state;
}

bool webview_reload_allowed(std::string_view reason, WebViewReloadState& state, WebViewReloadState::TimePoint now,
                            WebViewEndReporter* reporter) {
  const WebViewReloadState::Decision decision = state.note_end(now);
  if (decision.record && reporter != nullptr) reporter->record_webview_terminated(webview_terminated_reason(reason));
  if (decision.stop_now) {
    ovik_kl::log_record(*ovik_kl::tracing_logger(kTelemetryLogTarget), spdlog::level::warn,
                        "the webview stopped reloading: its web content process ended 4 times in 60 s");
  }
  return decision.reload;
}

bool webview_reload_allowed(std::string_view reason, WebViewEndReporter* reporter) {
  return webview_reload_allowed(reason, webview_reload_state(), std::chrono::steady_clock::now(), reporter);
}

}  // namespace zelto::telemetry
