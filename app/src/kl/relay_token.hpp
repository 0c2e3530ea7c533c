#pragma once
// What the program reads of an AI relay token, and the headers it goes out with. The
// token's signature is the gateway's to check; the program reads the claims only to know
// when to renew the token and whose it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "app/src/net/token_payload.hpp"
#include "kl/ai/slot.hpp"

namespace zelto::kl {

/// The scope every AI relay token carries.
inline constexpr std::string_view kRelayScope = "ai-relay";

struct RelayClaims {
  /// "iat", seconds since the epoch.
  std::optional<std::int64_t> issued_at;
  /// "sub": the account the token is for.
  std::string subject;
  /// "exp", seconds since the epoch.
  std::int64_t expires = 0;
  bool operator==(const RelayClaims&) const = default;
};

// The payload reading is the net layer's, shared with the telemetry upload token.
using net::decode_base64url_unpadded;
using net::token_payload_json;

/// The claims of an AI relay token: "scope" the text "ai-relay", "sub" a text, "exp" an
/// integer of the signed 64-bit range, "iat" such an integer or nothing (a fraction, or
/// a value of another kind, counts as no "iat"). None when the token is not one.
std::optional<RelayClaims> parse_relay_token_claims(std::string_view token);

/// The request's headers in order without any "authorization" (in any ASCII case),
/// followed by "authorization: Bearer " + token.
ovik_kl::ai::ProviderHeaders relay_headers(const ovik_kl::ai::ProviderHeaders& headers, std::string_view token);

}  // namespace zelto::kl
