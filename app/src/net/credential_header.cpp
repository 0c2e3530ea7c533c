/*
 * Turns a stored credential's JSON into one request header. Members are read through text_member,
 * which treats an absent member and one of another type alike, so a default covers both cases. The
 * kind, token, name and value checks all run before the header list is touched, which is what
 * leaves the list whole on a refusal.
 */
#include "app/src/net/credential_header.hpp"

#include <algorithm>

#include "app/src/lib/quoted_literal.hpp"
#include "connectors/runner/platform/ascii.hpp"

namespace zelto::net {

namespace {

// The member's text, or none when it is absent or not a text.
std::optional<std::string_view> text_member(const boost::json::object* object, std::string_view key) {
  // A credential that is not a JSON object arrives here as null, so it reads as having no members
  // and is refused for its empty kind.
  if (object == nullptr) return std::nullopt;
  const boost::json::value* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

bool same_header_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return runner::ascii_lower(x) == runner::ascii_lower(y); });
}

}  // namespace

bool credential_has_token(const boost::json::value& credential) {
  const auto token = text_member(credential.if_object(), "token");
  return token && !token->empty();
}

std::expected<void, std::string> put_credential_header(runner::HttpHeaders& headers,
                                                       const boost::json::value& credential) {
  const boost::json::object* object = credential.if_object();
  const std::string_view kind = text_member(object, "kind").value_or("");
  if (kind != "bearer") {
    return std::unexpected("unsupported_credential: kind " + lib::quoted_literal(kind) +
                           " (bearer is the only shape today; #248)");
  }
  const auto token = text_member(object, "token");
  if (!token) return std::unexpected(std::string("unsupported_credential: bearer credential missing token"));
  // This ends before the name and value are checked, so a header of that name already in the list
  // stays.
  if (token->empty()) return {};

  const std::string_view name = text_member(object, "header").value_or("Authorization");
  const std::string_view scheme = text_member(object, "scheme").value_or("Bearer");
  std::string value = scheme.empty() ? std::string(*token) : std::string(scheme) + " " + std::string(*token);
  if (!runner::is_http_token(name)) {
    return std::unexpected("unsupported_credential: invalid header name " + lib::quoted_literal(name));
  }
  if (!is_valid_header_value(value)) {
    return std::unexpected(std::string("unsupported_credential: token is not a valid header value"));
  }
  // The name points into the credential or a literal, not into the list, so it stays valid while
  // entries are erased.
  std::erase_if(headers, [name](const auto& header) { return same_header_name(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
  return {};
}

}  // namespace zelto::net
