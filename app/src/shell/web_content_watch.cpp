/*
 * Connects WebKit's termination signal to the reload. The signal handler owns a small heap block
 * holding the reporter, and passes the view, the reason code and that reporter to the public
 * function, which can also be called directly.
 */
#include "app/src/shell/web_content_watch.hpp"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "kl/core/trace.hpp"

namespace zelto::shell {

namespace {

// What one watched view's signal handler holds; freed with the handler.
struct WatchData {
  // Shared ownership keeps the reporter alive for as long as the handler is connected; null when
  // none is managed.
  std::shared_ptr<telemetry::WebViewEndReporter> reporter;
};

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  on_web_content_process_ended(view, static_cast<int>(reason), static_cast<WatchData*>(data)->reporter.get());
}

// GLib calls this when the handler is disconnected or the view is destroyed, so nothing else may
// delete the data.
void free_watch_data(gpointer data, GClosure*) { delete static_cast<WatchData*>(data); }

}  // namespace

void on_web_content_process_ended(void* web_view, int reason_code, telemetry::WebViewEndReporter* reporter) {
  const std::string_view reason = telemetry::web_content_end_reason(reason_code);
  // A refusal leaves the ended page as it is and writes no warning here.
  if (!telemetry::webview_reload_allowed(reason, reporter)) return;
  webkit_web_view_reload(WEBKIT_WEB_VIEW(web_view));
  ovik_kl::tracing_logger(telemetry::kTelemetryLogTarget)
      ->warn("the webview reloaded after its web content process ended ({})", reason);
}

void watch_web_content_process(const webshell::App& app, const webshell::Window& window) {
  void* view = window.native_web_view();
  if (view == nullptr) {
    ovik_kl::tracing_logger(telemetry::kTelemetryLogTarget)
        ->warn("the end of the webview's web content process is not reported: window `{}` does not exist",
               window.label());
    return;
  }
  auto* data = new WatchData{app.states().try_get<telemetry::WebViewEndReporter>()};
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_terminated), data, free_watch_data,
                        static_cast<GConnectFlags>(0));
}

}  // namespace zelto::shell
