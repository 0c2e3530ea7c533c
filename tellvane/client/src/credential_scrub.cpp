#include "tellvane/client/src/credential_scrub.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "connectors/runner/platform/ascii.hpp"
#include "connectors/runner/platform/redact_bearer.hpp"
#include "connectors/runner/platform/url_redaction.hpp"

namespace tellvane {

namespace {

using zelto::runner::equals_ignoring_ascii_case;
using zelto::runner::is_ascii_alpha;
using zelto::runner::is_ascii_digit;

bool is_alnum(char c) { return is_ascii_alpha(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c)); }

// A character of a header name as error texts write them, and of an API key.
bool is_word_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }

// A character of a query or form parameter name; "%" for its escapes, "." and "-" as
// separators ("client.secret", "api-key").
bool is_parameter_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.' || c == '%'; }

// Where a parameter's value ends: no unescaped form value holds these.
bool ends_parameter_value(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || std::string_view("&;#\"'<>),}").find(c) != std::string_view::npos;
}

bool is_base64_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The start of the header name that ends at `colon`, never before `floor`.
std::size_t header_name_start(std::string_view text, std::size_t colon, std::size_t floor) {
  std::size_t start = colon;
  while (start > floor && is_word_char(text[start - 1])) --start;
  return start;
}

// "Cookie:" and "Set-Cookie:" headers: the whole value, up to the end of its line.
std::string redact_cookie_headers(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    if (colon < copied) continue;
    const std::size_t start = header_name_start(text, colon, copied);
    const std::string_view name = text.substr(start, colon - start);
    if (!equals_ignoring_ascii_case(name, "cookie") && !equals_ignoring_ascii_case(name, "set-cookie")) continue;
    std::size_t value = colon + 1;
    while (value < text.size() && is_blank(text[value])) ++value;
    const std::size_t end = std::min(text.find_first_of("\r\n", value), text.size());
    if (end == value) continue;
    out.append(text.substr(copied, value - copied));
    out.append(kCredentialMark);
    copied = end;
    colon = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Whether `token` is standard base64 of a text holding a ":", as "user:password" is.
bool is_base64_user_password(std::string_view token) {
  if (token.size() % 4 == 1) return false;
  std::string padded(token);
  padded.append((4 - padded.size() % 4) % 4, '=');
  std::string decoded(padded.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (length <= 0) return false;
  decoded.resize(static_cast<std::size_t>(length));
  return decoded.find(':') != std::string::npos;
}

// Whether "Basic" at `word` is the scheme of an Authorization header: the header's
// name, a colon and blanks stand right before it.
bool follows_authorization_header(std::string_view text, std::size_t word, std::size_t floor) {
  std::size_t at = word;
  while (at > floor && is_blank(text[at - 1])) --at;
  if (at == floor || text[at - 1] != ':') return false;
  const std::size_t colon = at - 1;
  const std::size_t start = header_name_start(text, colon, floor);
  const std::string_view name = text.substr(start, colon - start);
  return equals_ignoring_ascii_case(name, "authorization") || equals_ignoring_ascii_case(name, "proxy-authorization");
}

// The token after "Basic " (the word in any ASCII case, starting a word, then one
// space), when a header names the scheme or the token has the shape of its credentials.
std::string redact_basic_credentials(std::string_view text) {
  constexpr std::string_view kWord = "basic ";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t word = 0; word + kWord.size() <= text.size(); ++word) {
    if (!equals_ignoring_ascii_case(text.substr(word, kWord.size()), kWord)) continue;
    if (word > 0 && is_alnum(text[word - 1])) continue;
    const std::size_t token = word + kWord.size();
    std::size_t end = token;
    while (end < text.size() && is_base64_char(text[end])) ++end;
    if (end == token) continue;
    const std::string_view value = text.substr(token, end - token);
    if (!follows_authorization_header(text, word, copied) && !is_base64_user_password(value)) continue;
    out.append(text.substr(copied, token - copied));
    out.append(kCredentialMark);
    copied = end;
    word = end - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// "name=value" with a credential name: the value.
std::string redact_credential_parameters(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t equals = text.find('='); equals != std::string_view::npos; equals = text.find('=', equals + 1)) {
    if (equals < copied) continue;
    std::size_t start = equals;
    while (start > copied && is_parameter_name_char(text[start - 1])) --start;
    if (start == equals || !zelto::runner::is_secret_parameter_name(text.substr(start, equals - start))) continue;
    std::size_t end = equals + 1;
    while (end < text.size() && !ends_parameter_value(text[end])) ++end;
    if (end == equals + 1) continue;
    out.append(text.substr(copied, equals + 1 - copied));
    out.append(kCredentialMark);
    copied = end;
    equals = end - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// The fixed prefixes of API keys and access tokens: OpenAI's and Anthropic's ("sk-"),
// AWS access key ids, Google API keys, GitHub personal tokens, Slack tokens.
constexpr std::array<std::string_view, 5> kKeyPrefixes = {"sk-", "AKIA", "AIza", "ghp_", "xox"};

// A key that starts a word with a known prefix and goes on with key characters.
std::string redact_prefixed_keys(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (at > 0 && is_word_char(text[at - 1])) continue;
    const auto prefix = std::find_if(kKeyPrefixes.begin(), kKeyPrefixes.end(),
                                     [&](std::string_view p) { return text.substr(at).starts_with(p); });
    if (prefix == kKeyPrefixes.end()) continue;
    std::size_t end = at + prefix->size();
    while (end < text.size() && is_word_char(text[end])) ++end;
    if (end == at + prefix->size()) continue;
    out.append(text.substr(copied, at - copied));
    out.append(kCredentialMark);
    copied = end;
    at = end - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_credentials(std::string_view text) {
  std::string out = zelto::runner::redact_bearer(text);
  out = redact_cookie_headers(out);
  out = redact_basic_credentials(out);
  out = redact_credential_parameters(out);
  return redact_prefixed_keys(out);
}

}  // namespace tellvane
