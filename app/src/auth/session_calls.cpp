/*
 * Builds the bearer requests for looking up and for ending a session, awaits them on the caller's
 * client, and turns what comes back into a SessionLookup or a log line. The lookup sorts its
 * failures by whether asking again could help, while the sign-out only warns. Both build their
 * headers with bearer_headers and judge a status with is_success.
 */
#include "app/src/auth/session_calls.hpp"

#include <spdlog/spdlog.h>

#include "app/src/net/base_address.hpp"
#include "app/src/net/reason_phrase.hpp"
#include "kl/core/trace.hpp"

namespace zelto::auth {

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A status that may answer otherwise later: the server's trouble, a request time-out, or
// a rate limit.
bool status_may_pass(std::uint16_t status) { return (status >= 500 && status <= 599) || status == 408 || status == 429; }

runner::HttpHeaders bearer_headers(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

}  // namespace

runner::HttpPlatform sign_in_service_client(std::optional<std::chrono::milliseconds> total) {
  runner::HttpClientLimits limits;
  limits.total = total;
  // Connecting gets the bound of the whole exchange; without a total, the connect limit keeps the
  // default of HttpClientLimits.
  if (total) limits.connect = *total;
  return runner::HttpPlatform::with_rule([](const runner::Url&) { return true; }, limits);
}

// The strings are taken by value and so live in the coroutine's frame, but `client` is a reference
// and must outlive the await.
boost::asio::awaitable<SessionLookup> fetch_session_identity(const runner::HttpPlatform& client, std::string base,
                                                             std::string token, AccountIdForm id_form) {
  runner::HttpRequest request{.url = net::join_base_and_path(base, "/api/auth/get-session"),
                              .method = "GET",
                              .headers = bearer_headers(token)};
  auto exchange = client.fetch_detailed(std::move(request));
  runner::DetailedFetchResult answer = co_await std::move(exchange);
  if (!answer) {
    // An error that carries a status means the head had arrived, so it was the body that broke
    // off.
    const bool head_arrived = answer.error().status.has_value();
    co_return std::unexpected(SessionLookupError{
        (head_arrived ? "get-session body read error: " : "get-session transport error: ") + answer.error().text, false});
  }
  if (!is_success(answer->status)) {
    co_return std::unexpected(SessionLookupError{"get-session answered " + net::status_with_reason(answer->status),
                                                 !status_may_pass(answer->status)});
  }
  co_return parse_get_session_answer(answer->body, id_form);
}

boost::asio::awaitable<void> end_refused_session(const runner::HttpPlatform& client, std::string base, std::string token) {
  runner::HttpHeaders headers = bearer_headers(token);
  headers.emplace_back("content-type", "application/json");
  runner::HttpRequest request{.url = net::join_base_and_path(base, "/api/auth/sign-out"),
                              .method = "POST",
                              .headers = std::move(headers),
                              .body = "{}"};
  // The body is never read: a sign-out is judged by the status of its head, and a body
  // that stalls cannot hold the caller.
  auto exchange = client.fetch_head(std::move(request));
  runner::DetailedFetchResult answer = co_await std::move(exchange);
  // An exchange that failed after its head still counts by that head's status, so an error
  // carrying 200 logs nothing. Past this line an empty status implies an error, which makes
  // answer.error() valid below.
  const std::optional<std::uint16_t> status = answer ? std::optional(answer->status) : answer.error().status;
  const auto log = ovik_kl::tracing_logger(kAuthLogTarget);
  if (!status) {
    log->warn("{}{}", kSignOutFailedPrefix, answer.error().text);
  } else if (!is_success(*status)) {
    log->warn("{}{}", kSignOutFailedPrefix, net::status_with_reason(*status));
  }
}

}  // namespace zelto::auth
