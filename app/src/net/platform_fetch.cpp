/*
 * Validates a page's request record, decides whether its URL may carry the named secret, and
 * streams the HTTP exchange to an event sink. `read_fetch_request` turns the JSON into a
 * `FetchRequest`, and `platform_fetch` takes it through the checks, the secret store and a client
 * built for this one call. The checks run in a fixed order, and the secret itself is read only
 * after the URL has passed once. Until the response head arrives a failure is the command's
 * answer; after it, a failure becomes an event. The `started` flag in `EventStream` marks that
 * border.
 */
#include "app/src/net/platform_fetch.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "app/src/context/availability.hpp"
#include "app/src/lib/command_arguments.hpp"
#include "app/src/lib/quoted_literal.hpp"
#include "app/src/net/credential_header.hpp"
#include "app/src/net/credential_rules.hpp"
#include "app/src/net/fetch_event.hpp"
#include "connectors/runner/platform/ascii.hpp"
#include "connectors/runner/platform/url_allow_rules.hpp"

namespace zelto::net {

namespace {

// The bare `std::unexpected` converts to any `expected` with a string error, so `optional_text`
// and `read_fetch_request` can both return it directly.
std::unexpected<std::string> request_error(std::string_view reason) {
  return std::unexpected(lib::invalid_args_text(kPlatformFetchCommand, "req", reason));
}

// An optional text member: absent and null are none; any other kind is refused.
std::expected<std::optional<std::string>, std::string> optional_text(const boost::json::object& req,
                                                                     std::string_view key) {
  const boost::json::value* member = req.if_contains(key);
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  if (!member->is_string()) return request_error("`" + std::string(key) + "` must be a text");
  // Two layers carry the result: the outer one tells a refused kind from an accepted one, the
  // inner one tells none from a text. An empty string is therefore a present text, unlike null.
  return std::optional<std::string>(std::string(member->get_string()));
}

FetchAnswer answer_message(std::string text) { return std::unexpected(context::CommandError(std::move(text))); }

// The AI rules read the stored secret's meta alone, never the secret: a URL the first
// check refuses has not held the credential.
SecretMetaReader meta_reader_of(std::shared_ptr<secrets::SecretReader> secrets) {
  // The lambda shares ownership of the reader, so it stays usable for as long as the returned
  // function is kept.
  return [secrets = std::move(secrets)](std::string_view name) { return secrets->read_secret_meta(name); };
}

// The client of one call may reach only the origin the credential rules allowed.
runner::UrlAllowRule same_origin_rule(const runner::Url& allowed) {
  // The parts are copied, so the rule does not depend on the lifetime of `allowed`. Ports are
  // compared after the scheme's default is filled in: an https URL without a port and one naming
  // 443 are the same origin.
  return [scheme = allowed.scheme, host = allowed.host, port = allowed.port_or_default()](const runner::Url& url) {
    return url.scheme == scheme && url.host == host && url.port_or_default() == port;
  };
}

// The events of one exchange: the head and the chunks come from the client's network
// thread, one at a time; the task reads `started` once the exchange has answered.
struct EventStream {
  FetchEventSink sink;
  std::atomic<bool> started{false};
};

}  // namespace

// Members are read in the order url, method, headers, body, credential, and the first bad one
// decides the error: a numeric `method` beside a numeric `body` reports only `method`.
std::expected<FetchRequest, std::string> read_fetch_request(const boost::json::object& req) {
  FetchRequest request;
  const boost::json::value* url = req.if_contains("url");
  if (url == nullptr) return request_error("missing field `url`");
  if (!url->is_string()) return request_error("`url` must be a text");
  request.url = std::string(url->get_string());
  auto method = optional_text(req, "method");
  if (!method) return std::unexpected(std::move(method.error()));
  request.method = std::move(*method);
  if (const boost::json::value* headers = req.if_contains("headers"); headers != nullptr && !headers->is_null()) {
    const boost::json::object* map = headers->if_object();
    if (map == nullptr) return request_error("`headers` must be an object of texts");
    for (const auto& [name, value] : *map) {
      if (!value.is_string()) return request_error("`headers` must be an object of texts");
      request.headers.emplace_back(std::string(name), std::string(value.get_string()));
    }
  }
  auto body = optional_text(req, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  request.body = std::move(*body);
  auto credential = optional_text(req, "credential");
  if (!credential) return std::unexpected(std::move(credential.error()));
  request.credential = std::move(*credential);
  return request;
}

// The parameters are taken by value because a coroutine keeps them in its frame; references could
// dangle once the call is suspended.
boost::asio::awaitable<FetchAnswer> platform_fetch(boost::json::object req,
                                                   std::shared_ptr<secrets::SecretReader> secrets,
                                                   std::shared_ptr<const world::ContextState> context,
                                                   FetchEventSink on_event,
                                                   std::vector<runner::LoopbackName> test_loopback_names) {
  auto read = read_fetch_request(req);
  if (!read) co_return answer_message(std::move(read.error()));
  FetchRequest& request = *read;
  if (auto available = context::check_available(context.get(), context::OptionalPart::network); !available) {
    co_return std::unexpected(context::CommandError(std::move(available.error())));
  }

  // Read once, so both rounds of the credential rules are judged against the same local endpoint
  // even if the environment changes in between.
  const std::optional<LocalCloudEndpoint> local = cloud_base_url();
  // This views the string inside `request.credential`, so that member must not be moved from or
  // changed while the name is in use.
  const std::optional<std::string_view> credential_name =
      request.credential ? std::optional<std::string_view>(*request.credential) : std::nullopt;
  const SecretMetaReader read_meta = meta_reader_of(secrets);
  // Only a refusal matters here. The accepted URL is dropped, and the one used for the request
  // comes from the second check.
  if (auto first = apply_credential(request.url, credential_name, local, read_meta); !first) {
    co_return answer_message(std::move(first.error()));
  }

  // Stays empty when no credential is named, which skips both the plain-http check and the header
  // step below.
  std::optional<boost::json::value> credential;
  if (credential_name) {
    auto secret = secrets->read_secret(*credential_name);
    if (!secret) co_return answer_message(std::move(secret.error()));
    // The outer layer was a store failure; an empty inner one means the store answered but holds
    // nothing under this name.
    if (!*secret) {
      co_return answer_message("credential_missing: no stored credential " + lib::quoted_literal(*credential_name));
    }
    credential = std::move((*secret)->credential);
  }

  // The secret may have changed between the two reads: the rules are asked again.
  auto url = apply_credential(request.url, credential_name, local, read_meta);
  if (!url) co_return answer_message(std::move(url.error()));
  // An empty token does not stop the request, since there is no key to expose. With token "k",
  // plain http to a host other than this computer ends here; with token "" it goes on.
  if (url->scheme == "http" && !runner::is_this_computer(url->host.value_or("")) && credential &&
      credential_has_token(*credential)) {
    co_return answer_message("url_not_allowed: no key goes over plain http to " + url->href());
  }

  // The optional lets the client be built inside the `try` and still live in the coroutine's frame
  // until the exchange has ended.
  std::optional<runner::HttpPlatform> client;
  try {
    client.emplace(runner::HttpPlatform::with_rule(
        same_origin_rule(*url), runner::HttpClientLimits{.test_loopback_names = std::move(test_loopback_names)}));
  } catch (const std::exception& fault) {
    co_return answer_message("transport: " + std::string(fault.what()));
  }

  runner::HttpRequest outgoing{.url = url->href(), .method = request.method.value_or("GET")};
  if (!runner::is_http_token(outgoing.method)) co_return answer_message("transport: bad method");
  for (auto& [name, value] : request.headers) {
    if (!runner::is_http_token(name)) {
      co_return answer_message("transport: invalid header name " + lib::quoted_literal(name));
    }
    if (!is_valid_header_value(value)) {
      co_return answer_message("transport: invalid value for header " + lib::quoted_literal(name));
    }
    // Moved only after both checks, because the refusals quote the name.
    outgoing.headers.emplace_back(std::move(name), std::move(value));
  }
  // Must follow the page's headers: a page header with the credential's header name, in whatever
  // letter case, gives way to the stored credential.
  if (credential) {
    auto put = put_credential_header(outgoing.headers, *credential);
    if (!put) co_return answer_message(std::move(put.error()));
  }
  outgoing.body = std::move(request.body);

  // Both callbacks and this coroutine share the stream, so it lasts until the last of them lets
  // go.
  auto stream = std::make_shared<EventStream>();
  stream->sink = std::move(on_event);
  runner::HeadSink on_head = [stream](const runner::StreamHead& head) {
    // From here on the command's answer is null, and a later failure is told through the sink.
    stream->started = true;
    stream->sink(write_fetch_event(FetchStarted{head.status, head.headers}));
    return true;
  };
  runner::ChunkSink on_chunk = [stream](std::span<const std::uint8_t> bytes) {
    stream->sink(write_fetch_event(FetchChunk{bytes}));
  };
  auto exchange = client->fetch_streaming(std::move(outgoing), std::move(on_head), std::move(on_chunk));
  runner::StreamResult result = co_await std::move(exchange);
  if (!result && !stream->started) {
    std::string& text = result.error().text;
    // A refusal that already carries its own label keeps it; other texts get one, so "timed out"
    // would become "transport: timed out".
    if (text.starts_with("url_not_allowed: ")) co_return answer_message(std::move(text));
    co_return answer_message("transport: " + std::move(text));
  }
  // An error reaches this point only if the head was already delivered, so either branch sends the
  // single closing event of a started stream.
  if (result) {
    stream->sink(write_fetch_event(FetchFinished{}));
  } else {
    stream->sink(write_fetch_event(FetchError{std::move(result.error().text)}));
  }
  co_return boost::json::value(nullptr);
}

}  // namespace zelto::net
