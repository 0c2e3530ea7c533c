/*
 * Turns log records and ended web content processes into telemetry events, and filters events on
 * their way to storage. The log hook and the webview reporter both hand their findings to the
 * client's capture calls. The filter then drops or adjusts an event and counts the ones it lets
 * through in the window session. Its only memory is one flag per thread, which tells a first fatal
 * error from those that follow it.
 */
#include "app/src/telemetry/error_reports.hpp"

#include <array>
#include <string>

#include <boost/json/array.hpp>
#include <spdlog/details/log_msg.h>

#include "kl/core/trace.hpp"
#include "tellvane/client/src/client_start.hpp"
#include "tellvane/client/src/session_tracker.hpp"
#include "tellvane/client/src/thread_names.hpp"
#include "tellvane/events/event_client.hpp"

namespace zelto::telemetry {

namespace json = boost::json;

namespace {

// This thread has passed a fatal error of the program's own code.
thread_local bool t_panic_seen = false;

// These texts are compared whole with an exception's value, so a longer message that merely
// contains one does not match.
constexpr std::array<std::string_view, 2> kSecondFatalErrors{"panic in a destructor during cleanup",
                                                             "panic in a function that cannot unwind"};

// `telemetry_event_filter` tests a different set of threads: the sessions thread in place of the
// sender.
bool on_client_thread_for_logs() {
  return tellvane::is_writer_thread() || tellvane::is_crashes_thread() || tellvane::is_sender_thread();
}

// The result points into `event`, so changes made through it land in the event itself; it must not
// be used after the event is moved.
json::array* exception_values(json::object& event) {
  auto* exception = event.if_contains("exception");
  if (exception == nullptr || !exception->is_object()) return nullptr;
  auto* values = exception->as_object().if_contains("values");
  return values != nullptr && values->is_array() ? &values->as_array() : nullptr;
}

// A missing key and a value that is not a string both read as empty text. The view is valid only
// while `object` is unchanged.
std::string_view text_of(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

bool is_panic(const json::value& exception) {
  if (!exception.is_object()) return false;
  const auto* mechanism = exception.as_object().if_contains("mechanism");
  return mechanism != nullptr && mechanism->is_object() && text_of(mechanism->as_object(), "type") == "panic";
}

bool is_second_fatal_error(const json::array& values) {
  for (const json::value& exception : values) {
    if (!exception.is_object()) continue;
    const std::string_view value = text_of(exception.as_object(), "value");
    for (const std::string_view text : kSecondFatalErrors) {
      if (value == text) return true;
    }
  }
  return false;
}

void mark_page_exceptions_handled(json::array& values) {
  for (json::value& exception : values) {
    if (!exception.is_object()) continue;
    json::object& entry = exception.as_object();
    auto* mechanism = entry.if_contains("mechanism");
    if (mechanism == nullptr || !mechanism->is_object()) {
      // This also replaces a mechanism that is not an object. The pointer is looked up again
      // because it was null or pointed at the replaced value, and an insertion can move the
      // object's elements.
      entry["mechanism"] = json::object{{"type", ""}};
      mechanism = entry.if_contains("mechanism");
    }
    // Any other fields of an existing mechanism stay as they were.
    mechanism->as_object()["handled"] = true;
  }
}

}  // namespace

void TelemetryLogHook::on_record(const spdlog::details::log_msg& record) {
  if (!tellvane::events_ready()) return;
  if (on_client_thread_for_logs()) return;
  // spdlog's text views carry a length and need not end in a null character, so the size is passed
  // along.
  const std::string_view target(record.logger_name.data(), record.logger_name.size());
  if (target.starts_with("tellvane_client") || target.starts_with("sentry")) return;
  const std::string_view message(record.payload.data(), record.payload.size());
  switch (record.level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      tellvane::events::capture_log_record(tellvane::events::LogLevel::error, target, message);
      return;
    case spdlog::level::warn:
    case spdlog::level::info:
      // A formatted message may carry what the user works on; only fixed sentences go.
      if (!ovik_kl::logging_constant_record()) return;
      tellvane::events::capture_log_record(
          record.level == spdlog::level::warn ? tellvane::events::LogLevel::warn : tellvane::events::LogLevel::info,
          target, message);
      return;
    default:
      return;
  }
}

bool telemetry_log_enabled(spdlog::level::level_enum level, bool destination_enabled) {
  if (destination_enabled) return true;
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
    case spdlog::level::warn:
    case spdlog::level::info:
      return true;
    default:
      return false;
  }
}

std::optional<json::object> telemetry_event_filter(json::object event) {
  if (tellvane::is_writer_thread() || tellvane::is_crashes_thread() || tellvane::is_sessions_thread()) {
    return std::nullopt;
  }
  if (json::array* values = exception_values(event)) {
    for (const json::value& exception : *values) {
      if (!is_panic(exception)) continue;
      // The flag is tested before it is set. A thread's first panic passes even with one of the
      // two texts; after it, "panic in a destructor during cleanup" is dropped, while a panic with
      // another text still passes.
      if (t_panic_seen && is_second_fatal_error(*values)) return std::nullopt;
      t_panic_seen = true;
      // One panic settles the question for the whole event, since the text check above already
      // looks at all its exceptions.
      break;
    }
    if (text_of(event, "platform") == "javascript" && !values->empty()) mark_page_exceptions_handled(*values);
  }
  // Dropped events return earlier, so they are not counted. Page events must be marked handled
  // before this call, which gets the event as it then stands.
  tellvane::record_event_in_session(event);
  return event;
}

json::object webview_terminated_event(std::string_view reason) {
  json::object exception;
  exception["type"] = "WebViewTerminated";
  exception["value"] = std::string(kWebViewTerminatedValue) + std::string(reason);
  // The type is not "panic", so the filter's rule about second fatal errors neither drops this
  // event nor sets the thread's flag.
  exception["mechanism"] = json::object{{"type", "webview_terminated"}, {"handled", false}};
  json::object event;
  event["level"] = "fatal";
  event["exception"] = json::object{{"values", json::array{std::move(exception)}}};
  return event;
}

void CapturedWebViewEnds::record_webview_terminated(std::string_view reason) {
  tellvane::events::capture_event(webview_terminated_event(webview_terminated_reason(reason)));
}

}  // namespace zelto::telemetry
