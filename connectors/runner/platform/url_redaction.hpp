#pragma once
// URLs as error texts and log lines show them: as written, except that the password of
// the user information and the values of credential-like query and fragment parameters
// read "***". Error texts reach standard error and the ledger's model-call rows, so a
// key put into a URL ("...?key=sk-...") must never travel with them.

#include <string>
#include <string_view>

namespace zelto::runner {

/// What stands in for a removed secret.
inline constexpr std::string_view kRedacted = "***";

/// Whether a query or fragment parameter name reads as a credential: "key", "api_key",
/// "apiKey", "access_token", "token", "client_secret", "password", "sig", ... (ASCII case,
/// "-" and "." against "_", and percent escapes do not matter).
bool is_secret_parameter_name(std::string_view name);

/// The URL as written with its secrets replaced. Anything that is not a URL comes back
/// with at most its "name=value" parameters after a "?" or "#" redacted.
std::string redact_url(std::string_view url);

/// A free text with every URL in it ("scheme://" up to white space, a quote or an angle
/// bracket; a closing parenthesis that opens nowhere inside is not part of it) redacted.
std::string redact_urls_in_text(std::string_view text);

}  // namespace zelto::runner
