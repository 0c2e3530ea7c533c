#pragma once
// The one HTTP fetch operation of the mail source and the model providers. Each user
// builds its own platform instance, fixed at construction to a URL allow rule, so that a
// credential put on a request can only reach the servers the instance was made for; on
// top of the rule no instance sends an API key over plain HTTP to anything but this
// computer. Redirects are never followed. Each instance owns one connection pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/runner/platform/url_allow_rules.hpp"

namespace zelto::runner {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// A complete request; consumed by one fetch. A credential travels as an ordinary header
/// ("authorization" or "x-api-key") put there by the caller.
struct HttpRequest {
  /// Absolute URL, parsed at fetch time.
  std::string url{};
  /// HTTP method token, sent as written.
  std::string method = "GET";
  /// Sent in list order; repeated names are all sent.
  HttpHeaders headers{};
  /// Sent as the body when present; no content type is added for it.
  std::optional<std::string> body{};
};

/// The answer of a successful fetch; every status code is a success.
struct HttpResponse {
  std::uint16_t status = 0;
  /// In arrival order, names in lower case; headers whose value holds a byte outside
  /// visible ASCII and tab are left out.
  HttpHeaders headers{};
  /// The whole body, decoded by its charset (UTF-8 when none is named).
  std::string body{};

  /// The value of the first header named `name`, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

/// An HttpResponse, or one line of error text.
using FetchResult = std::expected<HttpResponse, std::string>;

/// A failed fetch with what is known of the answer: its status when the answer's head had
/// arrived before the failure (the body then broke off, passed the size limit, or the
/// exchange was cancelled), none when nothing arrived (no connection, a refused request,
/// a time-out before the head). A caller that must tell a body that broke off from a
/// failed connect looks at `status`.
struct FetchFailure {
  std::string text{};
  std::optional<std::uint16_t> status{};
};

/// An HttpResponse, or a FetchFailure.
using DetailedFetchResult = std::expected<HttpResponse, FetchFailure>;

/// Test only: a host name that the client resolves to 127.0.0.1 at `port` instead of
/// asking the name service, so that a test can reach its loopback server under a name
/// that is not a loopback name. Only single-label names (no dot, no colon, such as
/// "modelbox") are taken: building a platform with any other name is an internal fault,
/// so that no real host can be sent elsewhere by this hook.
struct LoopbackName {
  std::string host{};
  std::uint16_t port = 0;
};

/// Limits of the HTTP client of one instance.
struct HttpClientLimits {
  /// Time to establish a connection.
  std::chrono::milliseconds connect{30000};
  /// From the start of the exchange until the body has been read; none when absent.
  std::optional<std::chrono::milliseconds> total{};
  /// The longest time without a byte of the answer (whole seconds, at least one); none
  /// when absent. A long download has no total limit and this one instead.
  std::optional<std::chrono::milliseconds> stall{};
  /// A longer body fails the fetch with "response body too large".
  std::size_t max_body_bytes = std::size_t{8} << 20;
  /// Test only (see LoopbackName); empty outside tests.
  std::vector<LoopbackName> test_loopback_names{};
};

/// The head of an answer that is streamed.
struct StreamHead {
  /// The final status (a 1xx head is skipped); 3xx heads are handed over as they are,
  /// since redirects are never followed.
  std::uint16_t status = 0;
  /// Every header of the final head in arrival order: names in ASCII lower case, one
  /// pair per header line (a repeated header gives one pair per value), values with
  /// surrounding spaces and tabs trimmed and read as UTF-8, each invalid sequence
  /// becoming U+FFFD. Unlike HttpResponse, no header is left out.
  HttpHeaders headers{};
};

/// Whether the body of an answer with the given status is to be read.
using BodyWanted = std::function<bool(std::uint16_t status)>;

/// Takes the head of a streamed answer once it has arrived, before any body byte.
/// Answering false ends the transfer there (its connection is closed, the body is not
/// read) and the fetch answers success.
using HeadSink = std::function<bool(const StreamHead&)>;
/// Takes each piece of the body as the client receives it: the bytes exactly as the
/// server sent them (no content encoding is asked for or undone; the chunked transfer
/// coding is removed). The span is valid only during the call: copy what is kept.
using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;

/// Success once the body has ended (or the head sink ended the transfer), or the
/// FetchFailure: without status when it came before the head (nothing has been handed to
/// the sinks then), with the status when the body broke off afterwards.
using StreamResult = std::expected<void, FetchFailure>;

/// The error text of a fetch whose response body passed `max_body_bytes`.
inline constexpr std::string_view kBodyTooLarge = "response body too large";
/// The error text of a fetch whose awaiting task was cancelled; the exchange is dropped
/// and its connection closed.
inline constexpr std::string_view kFetchCancelled = "the exchange was cancelled";

/// A shared handle to one fetch object; copies share the client and the rule.
class HttpPlatform {
 public:
  /// The mail source's platform: `mail_source_url_allowed` with the host of `base` (the
  /// cloud service's base URL) as cloud host; 30 s connect and 30 s total limits.
  static HttpPlatform create(const std::optional<std::string>& base);
  /// A model provider's platform: `endpoint_url_allowed` with `endpoint` as configured;
  /// 30 s connect limit, no total limit (the model-call layer keeps its own).
  static HttpPlatform new_shared(std::optional<std::string> endpoint);
  /// A platform with any rule and limits.
  static HttpPlatform with_rule(UrlAllowRule rule, HttpClientLimits limits);

  /// One exchange. The task keeps its own shares of the client and the rule, so it may
  /// outlive this handle; it does nothing until awaited. Cancelling the awaiting task
  /// (its cancellation slot) drops the exchange and closes its connection; the task then
  /// answers kFetchCancelled.
  boost::asio::awaitable<FetchResult> fetch(HttpRequest request) const;
  /// `fetch`, with a failure that tells whether the answer's head had arrived.
  boost::asio::awaitable<DetailedFetchResult> fetch_detailed(HttpRequest request) const;
  /// `fetch_detailed` that ends with the head: the answer carries the status and
  /// headers (as HttpResponse keeps them) and an empty body, which is never read; the
  /// connection is closed rather than pooled. Sent exactly as `fetch_detailed` sends the
  /// request (any method, with its body), so a stalled or endless body cannot hold it.
  boost::asio::awaitable<DetailedFetchResult> fetch_head(HttpRequest request) const;
  /// `fetch_detailed` that reads the body only when `body_wanted` answers true for the
  /// status of the head; otherwise the answer ends with the head as in `fetch_head`. For
  /// a caller that uses the body of a success and only the status of a refusal.
  boost::asio::awaitable<DetailedFetchResult> fetch_detailed(HttpRequest request, BodyWanted body_wanted) const;
  /// One exchange whose head and body are handed to the sinks as they arrive; same
  /// checks before sending (allow rule, plain-HTTP key rule, method and header checks,
  /// whose texts the failure carries), same client and pool, same cancellation as
  /// `fetch`. The instance's `total` limit applies; `max_body_bytes` does not (nothing is
  /// kept). The sinks are called in order (the head once, then the chunks) on the
  /// client's own network thread, never after the task has answered: they must be quick,
  /// must not block and must not wait for another fetch of this platform. A sink that
  /// throws ends the transfer and the awaited task rethrows its exception.
  boost::asio::awaitable<StreamResult> fetch_streaming(HttpRequest request, HeadSink on_head,
                                                       ChunkSink on_chunk) const;

  struct Impl;

 private:
  explicit HttpPlatform(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

/// HttpPlatform::new_shared(endpoint), as the provider configuration and relay use it.
HttpPlatform new_http_platform(std::optional<std::string> endpoint);

}  // namespace zelto::runner
