/*
 * Draws random bytes and hashes text with OpenSSL, then sends both results through one base64url
 * encoder, so a verifier, a state and a challenge each come out as 43 characters.
 */
#include "app/src/auth/pkce.hpp"

#include <array>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "kl/js/fault.hpp"

namespace zelto::auth {

std::string base64url_unpadded(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the exact length: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over gives two characters and two give three, with zeros for the missing low
    // bits. Of 32 bytes, ten full groups give 40 characters and the last two bytes give 3.
    const unsigned group = (unsigned{bytes[i]} << 16) | (rest == 2 ? unsigned{bytes[i + 1]} << 8 : 0u);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    if (rest == 2) out += kAlphabet[(group >> 6) & 63];
  }
  return out;
}

std::string random_pkce_value() {
  std::array<unsigned char, kPkceRandomBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw ovik_kl::InternalFault("the random generator failed (OpenSSL error " + std::to_string(ERR_get_error()) + ")");
  }
  return base64url_unpadded(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The digest covers the characters of the verifier's text, not the random bytes they encode.
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw ovik_kl::InternalFault("SHA-256 failed (OpenSSL error " + std::to_string(ERR_get_error()) + ")");
  }
  return base64url_unpadded(std::span<const unsigned char>(digest.data(), length));
}

}  // namespace zelto::auth
