#pragma once
// What the program reads of a signed token's payload without checking its signature:
// the claims that tell when a token is to be renewed and whose it is. The signature is
// the issuing service's to check.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace zelto::net {

/// Strict unpadded base64url (RFC 4648's URL-safe alphabet): "=" is refused, and so are a
/// length that leaves a lone character and trailing bits that are not zero.
std::optional<std::string> decode_base64url_unpadded(std::string_view text);

/// The JSON object of the token's payload: the part after the first "." up to the next
/// "." (or the end), decoded as strict base64url and read as JSON. None for a token
/// without ".", a payload that does not decode, or bytes that are not a JSON object.
std::optional<boost::json::object> token_payload_json(std::string_view token);

}  // namespace zelto::net
