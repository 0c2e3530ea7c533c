/*
 * Keeps one process-wide client state behind a mutex and turns events into envelopes for its
 * transport. init_event_client fills the state, capture_event completes an event from it and sends
 * it, and closing the guard disables the client and shuts the transport down. Error log records
 * become events, while warnings and infos become breadcrumbs that later events carry. The
 * terminate handler also goes through capture_event, then aborts. The transport factory, the
 * before-send hook and the transport itself are called without the lock held.
 */
#include "tellvane/events/event_client.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "connectors/runner/platform/url.hpp"
#include "kl/core/dispatcher.hpp"
#include "kl/js/number.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/events/loaded_images.hpp"

namespace tellvane::events {

namespace {

// Per thread, so a fatal error on one thread leaves the answer on the others unchanged.
thread_local bool t_unwinding_from_fatal_error = false;

// A log record's breadcrumb, kept as its texts: it is made for every fixed log sentence
// of the program, and its JSON is built only when an event or a reader takes it.
struct LogCrumb {
  std::string category;
  bool warning = false;
  std::string message;
  double timestamp = 0;
};

using Crumb = std::variant<json::object, LogCrumb>;

// Returns a copy in either case, so the stored crumb stays available for later events.
json::object crumb_json(const Crumb& crumb) {
  if (const auto* object = std::get_if<json::object>(&crumb)) return *object;
  const LogCrumb& log = std::get<LogCrumb>(crumb);
  json::object out(5);
  out.emplace("type", "log");
  out.emplace("category", log.category);
  out.emplace("level", log.warning ? "warning" : "info");
  out.emplace("message", log.message);
  out.emplace("timestamp", log.timestamp);
  return out;
}

struct ClientState {
  std::mutex lock;
  // Set only when the options hold a DSN that parse_dsn accepts. capture_event requires it;
  // send_envelope does not look at it.
  bool enabled = false;
  ClientOptions options;
  // Shared, so a sender that copied the pointer under the lock still has a live object after close
  // has moved this one out.
  std::shared_ptr<Transport> transport;
  // Oldest first. Neither init nor close empties it; clear_scope does.
  std::deque<Crumb> breadcrumbs;
};

ClientState& state() {
  static ClientState* const s = new ClientState;  // never destroyed: used from terminate
  return *s;
}

double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Cut to whole milliseconds before the division: 1234567 ms gives 1234.567.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()) / 1000.0;
}

std::string plain_uuid() {
  std::string id = ovik_kl::core::random_uuid_v4();
  std::erase(id, '-');
  return id;
}

// Walks exception, values, stacktrace and frames, and skips any level that is absent or of another
// shape, since the event's JSON comes from the caller. With the prefix "app::", a frame "app::run"
// gets in_app true and "lib::run" gets no key. A frame that already has in_app keeps it, even when
// it is false.
void mark_in_app(json::object& event, const std::vector<std::string>& prefixes) {
  auto* exception = event.if_contains("exception");
  if (exception == nullptr || !exception->is_object()) return;
  auto* values = exception->as_object().if_contains("values");
  if (values == nullptr || !values->is_array()) return;
  for (json::value& value : values->as_array()) {
    if (!value.is_object()) continue;
    auto* stacktrace = value.as_object().if_contains("stacktrace");
    if (stacktrace == nullptr || !stacktrace->is_object()) continue;
    auto* frames = stacktrace->as_object().if_contains("frames");
    if (frames == nullptr || !frames->is_array()) continue;
    for (json::value& frame : frames->as_array()) {
      if (!frame.is_object() || frame.as_object().contains("in_app")) continue;
      const auto* function = frame.as_object().if_contains("function");
      if (function == nullptr || !function->is_string()) continue;
      const std::string_view name = function->as_string();
      for (const std::string& prefix : prefixes) {
        if (name.starts_with(prefix)) {
          frame.as_object()["in_app"] = true;
          // Leaving the loop here matters: name points into this frame, and adding a key may have
          // moved the frame's members.
          break;
        }
      }
    }
  }
}

}  // namespace

// The line feed goes before each item, so the text has none after the last payload.
std::string serialize_envelope(const Envelope& envelope) {
  std::string out;
  ovik_kl::js::js_stringify_object(out, envelope.header);
  for (const EnvelopeItem& item : envelope.items) {
    out.push_back('\n');
    append_framed_item(out, item.type, item.payload);
  }
  return out;
}

// The length is in bytes, not characters: an "é" in UTF-8 counts as 2. Type "event" with the
// payload {} gives {"type":"event","length":2}, a line feed and {}.
void append_framed_item(std::string& out, std::string_view type, std::string_view payload) {
  out += "{\"type\":";
  ovik_kl::js::js_quote_string(out, type);
  out += ",\"length\":";
  out += std::to_string(payload.size());
  out += "}\n";
  out += payload;
}

bool envelope_carries_event(const Envelope& envelope) {
  for (const EnvelopeItem& item : envelope.items) {
    if (item.type == "event") return true;
  }
  return false;
}

std::optional<Dsn> parse_dsn(std::string_view text) {
  const auto url = zelto::runner::parse_url(text);
  if (!url || !url->host || url->host->empty() || url->username.empty() || !url->password.empty() ||
      url->query || url->fragment || url->has_opaque_path) {
    return std::nullopt;
  }
  if (url->scheme != "http" && url->scheme != "https") return std::nullopt;
  // The last path segment becomes the Dsn's third value, so it must not be empty: a path of
  // /api/42 yields "42".
  if (url->path.empty() || url->path.back().empty()) return std::nullopt;
  return Dsn{std::string(text), url->username, url->path.back()};
}

ClientGuard::~ClientGuard() { close(); }

void ClientGuard::close() {
  // The destructor calls close too, so an explicit close must turn the later one into a no-op.
  if (closed_) return;
  closed_ = true;
  std::shared_ptr<Transport> transport;
  std::chrono::milliseconds timeout{0};
  {
    ClientState& s = state();
    std::lock_guard lock(s.lock);
    s.enabled = false;
    transport = std::move(s.transport);
    // Read before the options are reset on the next line, or the configured timeout would be lost.
    timeout = s.options.shutdown_timeout;
    s.options = ClientOptions{};
  }
  // Done after the lock is released, so other threads can use the client state while the shutdown
  // runs.
  if (transport) transport->shutdown(timeout);
}

std::shared_ptr<ClientGuard> init_event_client(ClientOptions options) {
  std::shared_ptr<Transport> transport;
  if (options.transport_factory) transport = options.transport_factory();
  // Without a usable DSN the transport is stored all the same, so send_envelope can still use it
  // while capture_event returns nullopt.
  const bool enabled = options.dsn.has_value() && parse_dsn(*options.dsn).has_value();
  {
    ClientState& s = state();
    std::lock_guard lock(s.lock);
    s.options = std::move(options);
    s.transport = std::move(transport);
    s.enabled = enabled;
  }
  // The fatal-error report is one of the library's default integrations.
  if (enabled) install_fatal_error_handler();
  // The caller has to hold on to the guard: when the last pointer to it goes, its destructor
  // closes the client.
  return std::make_shared<ClientGuard>();
}

bool event_client_enabled() {
  ClientState& s = state();
  std::lock_guard lock(s.lock);
  return s.enabled;
}

namespace {

void push_breadcrumb(Crumb crumb) {
  ClientState& s = state();
  std::lock_guard lock(s.lock);
  // A limit of 0 stores nothing. Otherwise room is made first: with a limit of 3 and 3 crumbs
  // stored, the oldest goes and the new one makes 3 again. Several may go at once when a later
  // init lowered the limit.
  const std::size_t limit = s.options.max_breadcrumbs;
  if (limit == 0) return;
  while (s.breadcrumbs.size() >= limit) s.breadcrumbs.pop_front();
  s.breadcrumbs.push_back(std::move(crumb));
}

}  // namespace

void add_breadcrumb(json::object breadcrumb) {
  if (!breadcrumb.contains("timestamp")) breadcrumb["timestamp"] = now_seconds();
  push_breadcrumb(std::move(breadcrumb));
}

std::vector<json::object> scope_breadcrumbs() {
  ClientState& s = state();
  std::lock_guard lock(s.lock);
  std::vector<json::object> out;
  out.reserve(s.breadcrumbs.size());
  for (const Crumb& crumb : s.breadcrumbs) out.push_back(crumb_json(crumb));
  return out;
}

void clear_scope() {
  ClientState& s = state();
  std::lock_guard lock(s.lock);
  s.breadcrumbs.clear();
}

// Returns the event's id, or nullopt when the client is disabled, has no transport or before_send
// drops the event. Values the caller set win over the defaults filled in here.
std::optional<std::string> capture_event(json::object event) {
  BeforeSend before_send;
  std::shared_ptr<Transport> transport;
  {
    ClientState& s = state();
    std::lock_guard lock(s.lock);
    if (!s.enabled || !s.transport) return std::nullopt;
    const auto* id = event.if_contains("event_id");
    // Unlike the other defaults, this one also replaces a value that is present but not a string.
    if (id == nullptr || !id->is_string()) event["event_id"] = plain_uuid();
    if (!event.contains("timestamp")) event["timestamp"] = now_seconds();
    if (!event.contains("platform")) event["platform"] = "native";
    if (!event.contains("level")) event["level"] = "error";
    if (!event.contains("release") && !s.options.release.empty()) event["release"] = s.options.release;
    if (!event.contains("environment") && !s.options.environment.empty()) {
      event["environment"] = s.options.environment;
    }
    if (!event.contains("breadcrumbs") && !s.breadcrumbs.empty()) {
      json::array values;
      for (const Crumb& crumb : s.breadcrumbs) values.push_back(crumb_json(crumb));
      event["breadcrumbs"] = json::object{{"values", std::move(values)}};
    }
    mark_in_app(event, s.options.in_app_include);
    // Hook and transport are copied out so that both stay valid once the lock is released.
    before_send = s.options.before_send;
    transport = s.transport;
  }
  if (!event.contains("debug_meta")) event["debug_meta"] = json::object{{"images", debug_images_json()}};
  // The mutex is not recursive, so a hook that adds a breadcrumb would deadlock if it ran under
  // the lock.
  if (before_send) {
    auto kept = before_send(std::move(event));
    if (!kept) return std::nullopt;
    event = std::move(*kept);
  }
  std::string id;
  // Read again from the event, because the hook may have returned one with a different id.
  if (const auto* v = event.if_contains("event_id"); v != nullptr && v->is_string()) id = v->as_string();
  Envelope envelope;
  envelope.header["event_id"] = id;
  envelope.items.push_back({"event", ovik_kl::js::js_stringify(event)});
  transport->send(std::move(envelope));
  return id;
}

// True means that the envelope was handed to a transport, not that it was delivered.
bool send_envelope(Envelope envelope) {
  std::shared_ptr<Transport> transport;
  {
    ClientState& s = state();
    std::lock_guard lock(s.lock);
    transport = s.transport;
  }
  if (!transport) return false;
  transport->send(std::move(envelope));
  return true;
}

void capture_log_record(LogLevel level, std::string_view target, std::string_view message) {
  switch (level) {
    case LogLevel::error: {
      json::object event;
      event["level"] = "error";
      event["logger"] = target;
      event["message"] = json::object{{"formatted", message}};
      capture_event(std::move(event));
      return;
    }
    case LogLevel::warn:
    case LogLevel::info: {
      // The views are copied into strings because the crumb outlives this call.
      push_breadcrumb(LogCrumb{std::string(target), level == LogLevel::warn, std::string(message), now_seconds()});
      return;
    }
    case LogLevel::debug:
    case LogLevel::trace: return;
  }
}

bool is_unwinding_from_fatal_error() { return t_unwinding_from_fatal_error; }

// The earlier value is kept and restored, so an inner scope that ends does not clear the flag for
// an outer one.
FatalErrorScope::FatalErrorScope() : previous_(t_unwinding_from_fatal_error) { t_unwinding_from_fatal_error = true; }
FatalErrorScope::~FatalErrorScope() { t_unwinding_from_fatal_error = previous_; }

// Sets no id or timestamp; capture_event adds them.
json::object fatal_error_event(std::string_view type, std::string_view value) {
  json::object exception;
  exception["type"] = type;
  exception["value"] = value;
  exception["mechanism"] = json::object{{"type", "panic"}, {"handled", false}};
  json::object event;
  event["level"] = "fatal";
  event["exception"] = json::object{{"values", json::array{std::move(exception)}}};
  return event;
}

namespace {

[[noreturn]] void report_fatal_error() {
  // The flag comes first: it makes the transport write the event on this thread, since
  // a queued event would die with the process.
  t_unwinding_from_fatal_error = true;
  // These texts stay when terminate runs with no exception in flight, as when a joinable
  // std::thread is destroyed.
  std::string type = "std::terminate";
  std::string value = "terminate called without an active exception";
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      // Rethrowing is how the handler gets at the exception's type and text.
      std::rethrow_exception(current);
    } catch (const std::exception& fault) {
      int status = 0;
      char* readable = abi::__cxa_demangle(typeid(fault).name(), nullptr, nullptr, &status);
      // typeid gives the dynamic type, so a thrown std::runtime_error is reported by that name and
      // not as std::exception. If demangling fails, the raw name is used. The text is copied
      // before the buffer is freed.
      type = status == 0 && readable != nullptr ? readable : typeid(fault).name();
      std::free(readable);
      value = fault.what();
    } catch (...) {
      type = "unknown";
      value = "a non-standard exception";
    }
  }
  // A failure while reporting is swallowed so that the process still reaches abort.
  try {
    capture_event(fatal_error_event(type, value));
  } catch (...) {
  }
  std::abort();
}

}  // namespace

// The terminate handler is process-wide, so this replaces whichever one was set before.
void install_fatal_error_handler() { std::set_terminate(report_fatal_error); }

}  // namespace tellvane::events
