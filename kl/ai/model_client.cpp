#include "kl/ai/model_client.hpp"

#include <arpa/inet.h>

#include <cmath>

#include "kl/js/ascii_case.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::ai {
namespace {

bool is_bare_ipv6(std::string_view authority) {
  if (authority.find(':') == std::string_view::npos) return false;
  std::string text(authority);
  unsigned char address[16];
  return inet_pton(AF_INET6, text.c_str(), address) == 1;
}

bool is_loopback_host(std::string_view host) {
  const std::string lower = js::ascii_lowered(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1" || lower == "[::1]";
}

}  // namespace

std::string normalize_ai_base_url(std::string_view text, bool key_is_empty) {
  std::string_view trimmed = js::js_trim(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return {};
  std::string_view scheme;
  std::string_view rest = trimmed;
  if (auto match = d2::BASE_URL_SCHEME_RE->first_match(trimmed)) {
    scheme = match->text();
    rest = trimmed.substr(match->end());
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  // User information makes the text before "@" look like a host; such a URL would send
  // the key to the host after it, so it is never used.
  if (authority.find('@') != std::string_view::npos) return {};
  const bool bare_ipv6 = !authority.starts_with('[') && is_bare_ipv6(authority);
  std::string_view host;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    host = close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  } else if (bare_ipv6) {
    host = authority;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  const bool loopback = is_loopback_host(host);
  std::string chosen;
  if (scheme.empty()) {
    chosen = loopback ? "http" : "https";
  } else if (js::equals_ignoring_ascii_case(scheme, "http://")) {
    chosen = key_is_empty || loopback ? "http" : "https";
  } else {
    chosen = "https";
  }
  std::string url = chosen + "://";
  if (bare_ipv6) {
    url += "[";
    url += authority;
    url += "]";
    url += rest.substr(authority.size());
  } else {
    url += rest;
  }
  return d2::BASE_URL_V1_SUFFIX_RE->replace_first(url, "");
}

double parse_ai_temperature(std::optional<std::string_view> text) {
  if (!text || text->empty()) return 0.7;
  double value = js::js_string_to_number(*text);
  if (std::isfinite(value) && value > 0 && value <= 1) return value;
  return 0.7;
}

boost::json::value provider_number(double value) { return js::js_number_to_json(value); }

ProviderConnection::ProviderConnection(const AiClientSettings& settings, std::shared_ptr<ModelTransport> transport)
    : api_key(settings.api_key),
      model(settings.model),
      base_url((offer_ai_slot_count(settings.concurrency),
                normalize_ai_base_url(settings.base_url, settings.api_key.empty()))),
      transport(std::move(transport)),
      temperature(settings.temperature) {}

}  // namespace ovik_kl::ai
