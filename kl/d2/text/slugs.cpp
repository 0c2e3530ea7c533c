#include "kl/d2/text/slugs.hpp"

#include <array>

#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// The class scans below are the fixed patterns "[^a-z0-9]+" / "[^A-Za-z0-9]+" followed
// by "^-|-$", and the domain test "^[a-z0-9.-]+\.[a-z0-9-]+$", written out as single
// passes: every input byte outside the class (all of UTF-8's multi-byte sequences
// included) is outside it, so working on bytes gives the character answer.

bool is_lower_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_any_alnum(unsigned char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// Appends `text` to `out` with each run of bytes `keep` refuses made one "-", and no "-"
// at either end of what it appends; kept bytes go in whole runs.
template <class Keep>
void append_dash_runs(std::string& out, std::string_view text, Keep keep) {
  const std::size_t start = out.size();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && keep(static_cast<unsigned char>(text[end]))) ++end;
    out.append(text.substr(at, end - at));
    if (end == text.size()) break;
    if (out.size() > start) out.push_back('-');
    while (end < text.size() && !keep(static_cast<unsigned char>(text[end]))) ++end;
    at = end;
  }
  if (out.size() > start && out.back() == '-') out.pop_back();
}

template <class Keep>
std::string dash_runs(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  append_dash_runs(out, text, keep);
  return out;
}

bool is_domain(std::string_view domain) {
  const std::size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return false;
  // After the last dot there is no other dot, so one class check covers both halves.
  for (char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (!is_lower_alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

bool holds_address_stop_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_address_stop_char(js::decode_utf8(text, pos))) return true;
  }
  return false;
}

// The inside of the first "<...>" pair whose inside holds no "<" or ">".
std::optional<std::string_view> first_angle_inside(std::string_view text) {
  for (std::size_t open = text.find('<'); open != std::string_view::npos; open = text.find('<', open + 1)) {
    const std::size_t stop = text.find_first_of("<>", open + 1);
    if (stop == std::string_view::npos) return std::nullopt;
    if (text[stop] == '>') return text.substr(open + 1, stop - open - 1);
  }
  return std::nullopt;
}

}  // namespace

bool is_address_stop_char(char32_t c) {
  switch (c) {
    case '<':
    case '>':
    case ',':
    case ';':
    case '(':
    case ')':
    case '"':
      return true;
    default:
      return js::is_js_whitespace(c);
  }
}

std::string marker_slug(std::string_view text) {
  const std::string lowered = js::js_to_lower_case(text);
  std::string slug = dash_runs(js::trim_unicode_white_space(lowered), is_lower_alnum);
  if (slug.size() > kMarkerSlugMaxLength) slug.resize(kMarkerSlugMaxLength);
  return slug;
}

std::string slug_keep_case(std::string_view text) { return dash_runs(text, is_any_alnum); }

void append_slug_keep_case(std::string& out, std::string_view text) { append_dash_runs(out, text, is_any_alnum); }

std::optional<std::string> canonical_address(std::string_view text) {
  std::string_view candidate = js::js_trim(text);
  if (auto inside = first_angle_inside(candidate)) candidate = js::js_trim(*inside);
  const std::string lowered = js::js_to_lower_case(candidate);

  const std::size_t at = lowered.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == lowered.size()) return std::nullopt;
  std::string local = lowered.substr(0, at);
  std::string domain = lowered.substr(at + 1);
  if (!is_domain(domain)) return std::nullopt;
  if (holds_address_stop_char(local)) return std::nullopt;

  if (domain == kAlternateConsumerMailDomain) domain = kConsumerMailDomain;
  // A leading "+" is part of the mailbox name, not a tag.
  if (const std::size_t plus = local.find('+'); plus != std::string::npos && plus > 0) local.resize(plus);
  if (domain == kConsumerMailDomain) std::erase(local, '.');
  if (local.empty()) return std::nullopt;
  local.push_back('@');
  local += domain;
  return local;
}

bool contains_word(std::string_view part, std::string_view whole) {
  if (part.empty() || whole.empty() || part == whole) return false;
  std::string padded_whole;
  padded_whole.reserve(whole.size() + 2);
  padded_whole.append(" ").append(whole).append(" ");
  std::string padded_part;
  padded_part.reserve(part.size() + 2);
  padded_part.append(" ").append(part).append(" ");
  return padded_whole.find(padded_part) != std::string::npos;
}

std::string stringify_pair(std::string_view first, std::string_view second) {
  std::string out;
  out.reserve(first.size() + second.size() + 7);
  out.push_back('[');
  js::js_quote_string(out, first);
  out.push_back(',');
  js::js_quote_string(out, second);
  out.push_back(']');
  return out;
}

boost::json::value cited_span_value(std::uint64_t start, std::uint64_t end) {
  return boost::json::array{boost::json::value(start), boost::json::value(end)};
}

std::optional<int> weekday_index(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kDays = {"sunday",   "monday", "tuesday", "wednesday",
                                                            "thursday", "friday", "saturday"};
  for (std::size_t i = 0; i < kDays.size(); ++i) {
    if (kDays[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::string artifact_row_key(std::string_view prefix, std::string_view artifact_ref) {
  std::string key;
  key.reserve(prefix.size() + artifact_ref.size());
  key.assign(prefix);
  append_slug_keep_case(key, artifact_ref);
  return key;
}

}  // namespace ovik_kl::d2
