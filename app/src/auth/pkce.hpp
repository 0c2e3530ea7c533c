#pragma once
// The random values of a browser sign-in (PKCE with the S256 method): the code verifier,
// its challenge and the state, each 32 bytes written in unpadded base64url.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zelto::auth {

/// Random bytes in each verifier and state.
inline constexpr std::size_t kPkceRandomBytes = 32;

/// `bytes` in the URL-safe base64 alphabet ("-" and "_" for 62 and 63) without trailing
/// "=": 32 bytes become 43 characters.
std::string base64url_unpadded(std::span<const unsigned char> bytes);

/// kPkceRandomBytes from the operating system's cryptographically secure generator, in
/// base64url_unpadded: a verifier or a state. A generator that fails is an internal
/// fault (it throws).
std::string random_pkce_value();

/// The S256 challenge of `verifier`: base64url_unpadded of the SHA-256 digest of its bytes.
std::string pkce_challenge(std::string_view verifier);

}  // namespace zelto::auth
