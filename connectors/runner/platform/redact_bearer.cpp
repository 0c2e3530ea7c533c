#include "connectors/runner/platform/redact_bearer.hpp"

#include <cstddef>

#include "connectors/runner/platform/ascii.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::runner {

namespace {

constexpr std::string_view kBearerWord = "bearer ";
constexpr std::string_view kBearerRedacted = "[redacted]";

// Where "bearer " starts at or after `from`, comparing ASCII letters without case; the
// comparison is byte for byte, so a position found is a position in the text itself.
std::size_t find_bearer_word(std::string_view text, std::size_t from) {
  if (text.size() < kBearerWord.size()) return std::string_view::npos;
  for (std::size_t at = from; at + kBearerWord.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < kBearerWord.size() && ascii_lower(text[at + i]) == kBearerWord[i]) ++i;
    if (i == kBearerWord.size()) return at;
  }
  return std::string_view::npos;
}

// The end of the token that starts at `from`: the first White_Space character or ")".
// A byte that starts no well-formed character is part of the token.
std::size_t bearer_token_end(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    if (text[at] == ')') return at;
    std::size_t length = ovik_kl::js::utf8_character_length(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    std::size_t next = at;
    char32_t c = ovik_kl::js::decode_utf8(text.substr(0, at + length), next);
    if (ovik_kl::js::is_unicode_white_space(c)) return at;
    at = next;
  }
  return at;
}

}  // namespace

std::string redact_bearer(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  std::size_t rest = 0;
  for (std::size_t word = find_bearer_word(text, rest); word != std::string_view::npos;
       word = find_bearer_word(text, rest)) {
    std::size_t token = word + kBearerWord.size();
    result.append(text.substr(rest, token - rest));
    result.append(kBearerRedacted);
    rest = bearer_token_end(text, token);
  }
  result.append(text.substr(rest));
  return result;
}

}  // namespace zelto::runner
