#pragma once
// How a stored credential becomes a request header. The only shape stored today is a
// bearer token: {"kind": "bearer", "token": <text>, "header"?: <name>, "scheme"?: <text>},
// sent as "<scheme> <token>" (the token alone for an empty scheme) under its header name.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "connectors/runner/platform/ascii.hpp"
#include "connectors/runner/platform/http_platform.hpp"

namespace zelto::net {

using runner::is_valid_header_value;

/// True when `credential` is an object whose "token" is a non-empty text.
bool credential_has_token(const boost::json::value& credential);

/// Puts the credential into `headers`, in this order of checks (the first failing one
/// answers and `headers` is left as it was):
/// - a "kind" other than the text "bearer" (a missing or non-text kind reads as ""):
///   "unsupported_credential: kind " + the quoted kind + " (bearer is the only shape
///   today; #248)";
/// - no "token" text: "unsupported_credential: bearer credential missing token";
/// - an empty token: done, nothing put;
/// - the header name ("header" when it is a text, else "Authorization") must be an HTTP
///   token, else "unsupported_credential: invalid header name " + the quoted name;
/// - the value ("scheme" when it is a text, else "Bearer", then one space and the token;
///   the token alone for an empty scheme) must pass is_valid_header_value, else
///   "unsupported_credential: token is not a valid header value".
/// Then every header of that name, ASCII case ignored, is taken out and the credential's
/// is appended, so it wins over one the page sent.
std::expected<void, std::string> put_credential_header(runner::HttpHeaders& headers,
                                                       const boost::json::value& credential);

}  // namespace zelto::net
