#include "app/src/kl/relay_token.hpp"

#include <limits>

#include "kl/js/ascii_case.hpp"
#include "kl/js/json.hpp"

namespace zelto::kl {
namespace {

// A JSON integer of the signed 64-bit range; the reader keeps every non-negative integer
// in the unsigned kind.
std::optional<std::int64_t> claim_integer(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

}  // namespace

std::optional<RelayClaims> parse_relay_token_claims(std::string_view token) {
  auto payload = token_payload_json(token);
  if (!payload) return std::nullopt;
  const boost::json::value* scope = payload->if_contains("scope");
  if (scope == nullptr || !scope->is_string() || scope->get_string() != kRelayScope) return std::nullopt;
  const boost::json::value* subject = payload->if_contains("sub");
  if (subject == nullptr || !subject->is_string()) return std::nullopt;
  auto expires = claim_integer(payload->if_contains("exp"));
  if (!expires) return std::nullopt;
  return RelayClaims{claim_integer(payload->if_contains("iat")), std::string(subject->get_string()), *expires};
}

ovik_kl::ai::ProviderHeaders relay_headers(const ovik_kl::ai::ProviderHeaders& headers, std::string_view token) {
  ovik_kl::ai::ProviderHeaders out;
  out.reserve(headers.size() + 1);
  for (const auto& header : headers) {
    if (!ovik_kl::js::equals_ignoring_ascii_case(header.first, "authorization")) out.push_back(header);
  }
  out.emplace_back("authorization", "Bearer " + std::string(token));
  return out;
}

}  // namespace zelto::kl
