#pragma once
// The client's own error-event library, speaking the Sentry protocol: one process-wide
// client set up by `init_event_client` (DSN, release, environment, in-app prefixes,
// before-send hook, transport), one process-wide scope with a bounded breadcrumb ring,
// `capture_event`, the envelope writer the transport reads, the forms in which log
// records become events and breadcrumbs, and a fatal-error path that reports an
// uncaught exception before the process aborts.
//
// Everything is written with kl/js's stringify, so a copied number keeps its shortest
// ECMAScript text.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tellvane::events {

namespace json = boost::json;

/// One item of an envelope: its type ("event", "session", "attachment", ...) and its
/// payload bytes.
struct EnvelopeItem {
  std::string type;
  std::string payload;
};

/// An envelope as the library hands it to the transport.
struct Envelope {
  json::object header;
  std::vector<EnvelopeItem> items;
};

/// The library's envelope writer: the header as JSON, then per item a line feed, the
/// item header {"type","length"}, a line feed and the payload; nothing after the last
/// payload.
std::string serialize_envelope(const Envelope& envelope);

/// Appends one framed item without the line feed before it: the item header
/// {"type","length"}, a line feed and the payload.
void append_framed_item(std::string& out, std::string_view type, std::string_view payload);

/// Whether the envelope holds an item of type "event".
bool envelope_carries_event(const Envelope& envelope);

/// The transport the library sends every envelope through. Releasing the last share
/// of it is its release.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void send(Envelope envelope) = 0;
  /// True when everything handed over was written within `timeout`.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

using TransportFactory = std::function<std::shared_ptr<Transport>()>;
/// Sees every event before it is sent; nothing drops it.
using BeforeSend = std::function<std::optional<json::object>(json::object event)>;

/// The parts of a DSN "scheme://key@host[:port]/project".
struct Dsn {
  std::string text;
  std::string public_key;
  std::string project_id;
};

/// The DSN read from its text, or nothing when the text is no DSN (no key, no project,
/// a password, a query or a fragment).
std::optional<Dsn> parse_dsn(std::string_view text);

struct ClientOptions {
  /// Without a DSN the library is disabled: nothing is captured.
  std::optional<std::string> dsn;
  std::string release;
  std::string environment;
  /// Function-name prefixes that mark a frame as in-app.
  std::vector<std::string> in_app_include;
  BeforeSend before_send;
  TransportFactory transport_factory;
  std::size_t max_breadcrumbs = 50;
  std::chrono::milliseconds shutdown_timeout{1000};
};

/// Keeps the initialised library alive; closing it (or dropping the last share) gives
/// the transport its shutdown with the shutdown time-out and disables the library.
class ClientGuard {
 public:
  ClientGuard() = default;
  ~ClientGuard();
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;
  /// Closes once; later calls do nothing.
  void close();

 private:
  bool closed_ = false;
};

/// Sets up the process-wide client (replacing an earlier one). The transport factory
/// is asked once. With a DSN the fatal-error handler is installed as well.
std::shared_ptr<ClientGuard> init_event_client(ClientOptions options);

/// Whether a client with a DSN is set up.
bool event_client_enabled();

/// Adds a breadcrumb to the scope's ring; the oldest goes when the limit is reached.
/// A breadcrumb without "timestamp" gets the current time in seconds.
void add_breadcrumb(json::object breadcrumb);

/// The scope's breadcrumbs, oldest first.
std::vector<json::object> scope_breadcrumbs();

/// Empties the scope's breadcrumbs.
void clear_scope();

/// Completes the event (event id, timestamp, platform, level, release, environment,
/// breadcrumbs, loaded images, in-app marks), passes it to the before-send hook and
/// sends it as an envelope. The event id, or nothing when the library is disabled or
/// the hook dropped the event.
std::optional<std::string> capture_event(json::object event);

/// Hands an envelope straight to the client's transport (session envelopes); false
/// when no transport is set up.
bool send_envelope(Envelope envelope);

/// Levels of the program's log records.
enum class LogLevel { error, warn, info, debug, trace };

/// The log-record forms: an error becomes an event {"level":"error","logger":target,
/// "message":{"formatted":text}}; a warning or an info becomes a breadcrumb
/// {"type":"log","category":target,"level":"warning"|"info","message":text}; debug and
/// trace are dropped.
void capture_log_record(LogLevel level, std::string_view target, std::string_view message);

/// Whether the calling thread is reporting its own fatal error.
bool is_unwinding_from_fatal_error();

/// Marks the calling thread as unwinding from a fatal error while it lives.
class FatalErrorScope {
 public:
  FatalErrorScope();
  ~FatalErrorScope();
  FatalErrorScope(const FatalErrorScope&) = delete;
  FatalErrorScope& operator=(const FatalErrorScope&) = delete;

 private:
  bool previous_;
};

/// The level-"fatal" event of an uncaught exception: exception type and value, the
/// mechanism {"type":"panic","handled":false}.
json::object fatal_error_event(std::string_view type, std::string_view value);

/// Installs the terminate handler: it marks the thread as unwinding from a fatal
/// error, captures the fatal event of the current exception, and only then aborts.
void install_fatal_error_handler();

}  // namespace tellvane::events
