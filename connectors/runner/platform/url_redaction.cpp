#include "connectors/runner/platform/url_redaction.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "connectors/runner/platform/ascii.hpp"

namespace zelto::runner {

namespace {

bool is_scheme_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }

// The name as a server would compare it: percent escapes decoded, ASCII lower case, "-"
// and "." read as "_".
std::string folded_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && is_ascii_hex(name[i + 1]) && is_ascii_hex(name[i + 2])) {
      c = static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    }
    c = ascii_lower(c);
    if (c == '-' || c == '.') c = '_';
    out.push_back(c);
  }
  return out;
}

// The special schemes whose URLs carry an authority with user information ("file" has
// none).
bool is_network_special_scheme(std::string_view scheme) {
  const std::string lower = ascii_lowered(scheme);
  return lower == "http" || lower == "https" || lower == "ws" || lower == "wss" || lower == "ftp";
}

// Each "name=value" of a query or fragment ("&" or ";" between them) with a credential
// name gets its value replaced.
void append_redacted_parameters(std::string& out, std::string_view parameters) {
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = std::min(parameters.find_first_of("&;", pos), parameters.size());
    const std::string_view pair = parameters.substr(pos, end - pos);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && equals + 1 < pair.size() &&
        is_secret_parameter_name(pair.substr(0, equals))) {
      out.append(pair.substr(0, equals + 1));
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    if (end == parameters.size()) return;
    out.push_back(parameters[end]);
    pos = end + 1;
  }
}

// Where the authority of `url` begins and ends, when it has one: after "scheme://" (a
// special scheme takes any run of slashes and backslashes, as the URL parser does) up to
// the first "/", "?" or "#" (or "\" for a special scheme).
struct AuthoritySpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::optional<AuthoritySpan> authority_of(std::string_view url, std::size_t start) {
  std::size_t pos = start;
  if (pos >= url.size() || !is_ascii_alpha(url[pos])) return std::nullopt;
  while (pos < url.size() && is_scheme_char(url[pos])) ++pos;
  if (pos >= url.size() || url[pos] != ':') return std::nullopt;
  const bool special = is_network_special_scheme(url.substr(start, pos - start));
  ++pos;
  if (special) {
    while (pos < url.size() && (url[pos] == '/' || url[pos] == '\\')) ++pos;
  } else {
    if (url.substr(pos, 2) != "//") return std::nullopt;
    pos += 2;
  }
  const std::string_view ends = special ? std::string_view("/?#\\") : std::string_view("/?#");
  const std::size_t end = std::min(url.find_first_of(ends, pos), url.size());
  return AuthoritySpan{pos, end};
}

// Where the next URL begins at or after `from`: the first letter of a scheme that "://"
// follows. A scheme that starts before `from` is the one of the URL already under way.
std::size_t next_url_start(std::string_view text, std::size_t from) {
  std::size_t search = from;
  while (true) {
    const std::size_t marker = text.find("://", search);
    if (marker == std::string_view::npos) return std::string_view::npos;
    std::size_t begin = marker;
    while (begin > 0 && is_scheme_char(text[begin - 1])) --begin;
    while (begin < marker && !is_ascii_alpha(text[begin])) ++begin;
    if (begin < marker && begin >= from) return begin;
    search = marker + 3;
  }
}

// One URL, nothing nested in it.
std::string redact_one_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  // The parser drops leading controls and spaces; so does the search for the scheme.
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::size_t rest = 0;
  if (std::optional<AuthoritySpan> authority = authority_of(url, start)) {
    const std::string_view text = url.substr(authority->begin, authority->end - authority->begin);
    out.append(url.substr(0, authority->begin));
    // The user information runs to the last "@"; its password starts after its first ":".
    const std::size_t at = text.rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : text.substr(0, at).find(':');
    if (colon != std::string_view::npos && colon + 1 < at) {
      out.append(text.substr(0, colon + 1));
      out.append(kRedacted);
      out.append(text.substr(at));
    } else {
      out.append(text);
    }
    rest = authority->end;
  }
  const std::size_t hash = url.find('#', rest);
  const std::size_t question = url.find('?', rest);
  const std::size_t query = question < hash ? question : std::string_view::npos;
  const std::size_t tail = std::min(std::min(query, hash), url.size());
  out.append(url.substr(rest, tail - rest));
  if (query != std::string_view::npos) {
    out.push_back('?');
    const std::size_t query_end = std::min(hash, url.size());
    append_redacted_parameters(out, url.substr(query + 1, query_end - query - 1));
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    append_redacted_parameters(out, url.substr(hash + 1));
  }
  return out;
}

}  // namespace

bool is_secret_parameter_name(std::string_view name) {
  const std::string folded = folded_name(name);
  static constexpr std::array<std::string_view, 8> kInside = {"token",     "secret",    "password", "passwd",
                                                              "apikey",    "api_key",   "signature", "credential"};
  static constexpr std::array<std::string_view, 9> kWhole = {"key",  "auth", "authorization", "sig", "pwd",
                                                             "pass", "code", "session",       "sessionid"};
  if (folded.ends_with("key")) return true;
  if (std::find(kWhole.begin(), kWhole.end(), folded) != kWhole.end()) return true;
  return std::any_of(kInside.begin(), kInside.end(),
                     [&](std::string_view part) { return folded.find(part) != std::string::npos; });
}

std::string redact_url(std::string_view url) {
  // A URL may carry others in its path or query ("https://proxy/http://u:pw@host/"); each
  // is redacted as a URL of its own.
  std::string out;
  out.reserve(url.size());
  std::size_t begin = 0;
  while (begin < url.size()) {
    const std::size_t next = std::min(next_url_start(url, begin + 1), url.size());
    out.append(redact_one_url(url.substr(begin, next - begin)));
    begin = next;
  }
  return out;
}

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (true) {
    const std::size_t begin = next_url_start(text, copied);
    if (begin == std::string_view::npos) break;
    const std::size_t after_marker = text.find("://", begin) + 3;
    std::size_t end = after_marker;
    while (end < text.size()) {
      const auto c = static_cast<unsigned char>(text[end]);
      if (c <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == 0x7F) break;
      ++end;
    }
    std::string_view url = text.substr(begin, end - begin);
    // "(see http://host/x)." : the parenthesis and the full stop belong to the sentence.
    while (begin + url.size() > after_marker) {
      if (url.ends_with(')') && url.find('(') == std::string_view::npos) {
        url.remove_suffix(1);
      } else if (!url.empty() && std::string_view(".,;:!?").find(url.back()) != std::string_view::npos) {
        url.remove_suffix(1);
      } else {
        break;
      }
    }
    out.append(text.substr(copied, begin - copied));
    out.append(redact_url(url));
    copied = begin + url.size();
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace zelto::runner
