#pragma once
// The main window's watch on its web content process: when the process ends (it
// crashed, ran out of memory or was ended) the page is reloaded, unless the process
// keeps dying, and a warning is left in the log.

#include "app/src/telemetry/webview_reload.hpp"
#include "app/src/webshell/app.hpp"
#include "app/src/webshell/window.hpp"

namespace zelto::shell {

/// Answers one end of `web_view`'s (a WebKitWebView*) content process with WebKit's
/// termination reason code: when `telemetry::webview_reload_allowed` lets it, reloads
/// the page and logs "the webview reloaded after its web content process ended
/// (<reason>)" (warn, `app_lib::telemetry`). `reporter` may be null. Main thread only.
void on_web_content_process_ended(void* web_view, int reason_code, telemetry::WebViewEndReporter* reporter);

/// Attaches `on_web_content_process_ended` to the window's web view, reporting to the
/// managed `telemetry::WebViewEndReporter` when there is one. A window without a web
/// view logs "the end of the webview's web content process is not reported: <error>"
/// (warn) and is left unwatched. Main thread only.
void watch_web_content_process(const webshell::App& app, const webshell::Window& window);

}  // namespace zelto::shell
