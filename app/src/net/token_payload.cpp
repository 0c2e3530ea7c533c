/*
 * Cuts the payload out of a dotted token, decodes it as strict base64url and parses the bytes as a
 * JSON object. A table built at compile time drives the decoder. A failure at any step gives an
 * empty optional, which does not tell which step it was.
 */
#include "app/src/net/token_payload.hpp"

#include <array>
#include <cstdint>

#include "kl/js/json.hpp"

namespace zelto::net {
namespace {

// 0-63 for the URL-safe alphabet, 64 for every other byte.
constexpr std::array<std::uint8_t, 256> base64url_values() {
  std::array<std::uint8_t, 256> values{};
  // Six bits reach only 63, so 64 is free to mark a byte outside the alphabet.
  values.fill(64);
  for (int i = 0; i < 26; ++i) {
    values[static_cast<std::size_t>('A' + i)] = static_cast<std::uint8_t>(i);
    values[static_cast<std::size_t>('a' + i)] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) values[static_cast<std::size_t>('0' + i)] = static_cast<std::uint8_t>(52 + i);
  values[static_cast<std::size_t>('-')] = 62;
  values[static_cast<std::size_t>('_')] = 63;
  return values;
}
constexpr std::array<std::uint8_t, 256> kBase64UrlValues = base64url_values();

}  // namespace

std::optional<std::string> decode_base64url_unpadded(std::string_view text) {
  // Two or three left-over characters carry one or two bytes, but a single one has 6 bits, too few
  // for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  // Enough for each accepted length: 7 characters reserve 1 * 3 + 2 = 5 bytes, exactly what their
  // 42 bits hold.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    const std::uint8_t value = kBase64UrlValues[static_cast<unsigned char>(c)];
    if (value == 64) return std::nullopt;
    // Old bits fall off the top unharmed, since at most 12 are still needed. For "aGk" the values
    // 26, 6 and 36 give 104 after the second character and 105 after the third, with two zero bits
    // left.
    bits = (bits << 6) | value;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // What is left over must be the zero padding bits of the last character.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<boost::json::object> token_payload_json(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  if (const std::size_t second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  auto bytes = decode_base64url_unpadded(payload);
  if (!bytes) return std::nullopt;
  auto parsed = ovik_kl::js::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

}  // namespace zelto::net
