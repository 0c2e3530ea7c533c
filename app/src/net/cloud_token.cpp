#include "app/src/net/cloud_token.hpp"

#include <algorithm>
#include <utility>

#include "app/src/net/base_address.hpp"
#include "app/src/net/credential_rules.hpp"
#include "app/src/net/reason_phrase.hpp"
#include "connectors/runner/platform/http_platform.hpp"
#include "kl/js/json.hpp"

namespace zelto::net {

namespace {

// Curl reads a zero time limit as none, so the shortest limit it is given is 1 ms.
std::chrono::milliseconds client_limit_of(std::chrono::nanoseconds limit) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(limit), std::chrono::milliseconds{1});
}

std::expected<std::string, std::string> token_of_answer(std::string_view body, std::string_view member) {
  auto value = ovik_kl::js::parse_json(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (const auto* object = value->if_object()) {
    if (const auto* token = object->if_contains(member); token != nullptr && token->is_string()) {
      return std::string(token->get_string());
    }
  }
  return std::unexpected(std::string(kNoTokenInAnswer));
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> cloud_token_request(std::chrono::nanoseconds limit,
                                                                                    std::string base, std::string path,
                                                                                    std::string member,
                                                                                    std::string session) {
  const std::optional<LocalCloudEndpoint> local = cloud_base_url();
  auto url = apply_credential(join_base_and_path(base, path), "session", local);
  if (!url) co_return std::unexpected(std::move(url.error()));

  // A client of this request alone, so that no connection outlives the call. Its rule is
  // the same credential rule, so nothing else could ever carry the session either.
  const std::chrono::milliseconds client_limit = client_limit_of(limit);
  const auto client = runner::HttpPlatform::with_rule(
      [local](const runner::Url& target) { return credential_url_allowed(target, "session", local).has_value(); },
      runner::HttpClientLimits{.connect = client_limit, .total = client_limit});
  runner::HttpRequest request{.url = url->href(), .method = "GET", .headers = {{"authorization", "Bearer " + session}}};
  // The body of a refused answer is never read, so a refusal whose body stalls answers
  // as soon as its head has arrived.
  const auto body_wanted = [](std::uint16_t status) { return status >= 200 && status <= 299; };
  auto exchange = client.fetch_detailed(std::move(request), body_wanted);
  runner::DetailedFetchResult answer = co_await std::move(exchange);

  // A refused answer is judged by its status alone.
  const std::optional<std::uint16_t> status = answer ? std::optional(answer->status) : answer.error().status;
  if (status && (*status < 200 || *status > 299)) {
    co_return std::unexpected("the token request answered " + status_with_reason(*status));
  }
  if (!answer) co_return std::unexpected(std::move(answer.error().text));
  co_return token_of_answer(answer->body, member);
}

}  // namespace zelto::net
