#pragma once
// The page's credentialed request (the `platform_fetch` command): the page names a stored
// secret, never sees it, and gets the answer back as a stream of fetch events. The
// secret is read here, the URL is checked against the credential rules before and after
// the read, the request goes out on an HTTP client of its own that follows no redirect
// and sets no time limit on the exchange, and the head and every body chunk are handed to
// the event sink as they arrive.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/context/command_error.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "app/src/world/context_state.hpp"
#include "connectors/runner/platform/http_platform.hpp"

namespace zelto::net {

/// The command's name, as argument errors name it.
inline constexpr std::string_view kPlatformFetchCommand = "platform_fetch";

/// The page's request (its argument `req`; unknown keys are ignored).
struct FetchRequest {
  std::string url;
  /// Sent as written (method tokens are case-sensitive); "GET" when absent.
  std::optional<std::string> method;
  /// Sent in the object's order; the page's map has no order of its own.
  runner::HttpHeaders headers;
  /// Sent as its bytes; no content type is added for it.
  std::optional<std::string> body;
  /// The name of the stored secret to put on the request ("session", "ai", "ai_probe").
  std::optional<std::string> credential;
};

/// Reads `req`: "url" a text; "method", "body" and "credential" texts or absent (null
/// counts as absent); "headers" absent, null or an object of texts. Else the argument
/// error "invalid args `req` for command `platform_fetch`: " + what is wrong.
std::expected<FetchRequest, std::string> read_fetch_request(const boost::json::object& req);

/// Takes one event's JSON text (write_fetch_event). Called once per event, one call at a
/// time and in order, but not always on one thread: "started" and the chunks come on the
/// HTTP client's network thread, "finished" and "error" on the task's. It must be quick
/// and must not block or throw; a failed delivery is its own to drop (the body is read to
/// its end all the same).
using FetchEventSink = std::function<void(std::string json_text)>;

/// The command's answer: null once the answer was streamed (to its end or to a body
/// error), or its error.
using FetchAnswer = std::expected<boost::json::value, context::CommandError>;

/// Runs `req` (the page's record, read by read_fetch_request), in this order; the first
/// step that fails answers, and until "started" no event has gone out:
/// 1. the request record, else its argument error;
/// 2. the network must be available in `context` (null: no record registered, always
///    available), else its NotAvailable;
/// 3. apply_credential with the URL, the credential name and cloud_base_url(), the AI
///    rules reading the secret's meta alone (`secrets->read_secret_meta`); its refusal. A
///    URL refused here never reads the secret itself, only the AI meta its rule needed;
/// 4. with a credential named, `secrets->read_secret`: the store's error text as it is,
///    or "credential_missing: no stored credential " + the quoted name;
/// 5. apply_credential again; its refusal;
/// 6. a plain-http URL whose host is not this computer, with a credential whose token is
///    not empty: "url_not_allowed: no key goes over plain http to " + the URL;
/// 7. the client ("transport: " + its text when it cannot be built);
/// 8. the method: "transport: bad method" unless an HTTP token;
/// 9. each page header: "transport: invalid header name " + the quoted name, or
///    "transport: invalid value for header " + the quoted name (is_valid_header_value);
/// 10. put_credential_header with the secret's credential; its refusal;
/// 11. the exchange: a failure before the head answers "transport: " + the client's text
///     (a refusal of the client's own plain-http key rule keeps its "url_not_allowed: ");
/// then the events "started", one "chunk" per piece of body received, and "finished", or
/// "error" with the client's text when the body broke off; the answer is null either way.
/// The page cannot cancel the call. `test_loopback_names` is the client's test-only
/// resolver hook (runner::LoopbackName); empty outside tests.
boost::asio::awaitable<FetchAnswer> platform_fetch(boost::json::object req,
                                                   std::shared_ptr<secrets::SecretReader> secrets,
                                                   std::shared_ptr<const world::ContextState> context,
                                                   FetchEventSink on_event,
                                                   std::vector<runner::LoopbackName> test_loopback_names = {});

}  // namespace zelto::net
