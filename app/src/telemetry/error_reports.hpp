#pragma once
// The desktop program's own troubles as error reports: the log hook, through which an
// error record becomes an error event and a fixed info or warning sentence a
// breadcrumb; the event filter the client runs on every event before it is stored; and
// the fatal event of an ended web content process.
//
// The client's own threads and log targets are never reported, so a failure of the
// reporting path cannot feed itself.

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <spdlog/common.h>

#include "app/src/lib/log_hook_sink.hpp"
#include "app/src/telemetry/webview_reload.hpp"

namespace zelto::telemetry {

/// The hook in front of the program's log. It reads only the calling thread's name, the
/// record's target and level, the constant-record mark of the logging facade and the
/// client's atomic `events_ready`; it never logs.
class TelemetryLogHook final : public lib::LogHook {
 public:
  /// Nothing before the client is ready, on the client's writer, crash-scan or sender
  /// thread, or for a target beginning "tellvane_client" or "sentry". Otherwise an error
  /// (or critical) record becomes an error event; a warning or info record a breadcrumb,
  /// but only when its message is a constant sentence (logged without values); debug
  /// and trace nothing.
  void on_record(const spdlog::details::log_msg& record) override;
};

/// Whether a record of `level` is to be logged at all: debug and trace only when the
/// destination takes them; info and above always, since they may become reports.
bool telemetry_log_enabled(spdlog::level::level_enum level, bool destination_enabled);

/// The client's before-send hook. Drops events captured on the client's writer,
/// crash-scan or sessions thread, and a thread's second fatal error of the kind that
/// only follows a first one ("panic in a destructor during cleanup", "panic in a
/// function that cannot unwind"). A page event ("javascript") gets a mechanism on every
/// exception (an empty type when it had none) marked handled, so a page error never
/// counts as a crash. The event is then counted in the current window session.
std::optional<boost::json::object> telemetry_event_filter(boost::json::object event);

/// The exception value of the ended-content-process event.
inline constexpr std::string_view kWebViewTerminatedValue = "the web content process ended: ";

/// The fatal event of an ended web content process (type "WebViewTerminated", mechanism
/// "webview_terminated", unhandled).
boost::json::object webview_terminated_event(std::string_view reason);

/// Reports ends of the content process as captured fatal events.
class CapturedWebViewEnds final : public WebViewEndReporter {
 public:
  void record_webview_terminated(std::string_view reason) override;
};

}  // namespace zelto::telemetry
