/*
 * Brings a code identifier to one comparable spelling in a first pass and refuses unfit results in
 * a second.
 */
#include "tellvane/events/code_id.hpp"

namespace tellvane::events {

std::optional<std::string> normalize_code_id(std::string_view code_id) {
  std::string out;
  out.reserve(code_id.size());
  for (const char c : code_id) {
    if (c == '-') continue;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  // Counted after the hyphens are gone: a 36-character hyphenated UUID passes as 32.
  if (out.size() < 32 || out.size() > 64) return std::nullopt;
  for (const char c : out) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

}  // namespace tellvane::events
