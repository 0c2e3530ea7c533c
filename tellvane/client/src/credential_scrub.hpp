#pragma once
// Credentials out of the texts an event carries: an error text may quote a request's
// URL, form body or headers, or a configuration line, and none of their secrets may
// reach the outbox. A credential is known only by what stands before it (a header or
// parameter name, a scheme word, a key's fixed prefix), never by its length or its
// alphabet alone: the code ids, build ids, event ids and install ids that crash reports
// are matched by look like keys and must stay.

#include <string>
#include <string_view>

namespace tellvane {

/// What stands in for every removed credential.
inline constexpr std::string_view kCredentialMark = "[redacted]";

/// The text with each credential replaced by "[redacted]", everything else byte for
/// byte, in this order:
/// - the token after "Bearer " (the platform's bearer rule);
/// - the value of a "Cookie:" or "Set-Cookie:" header, to the end of its line;
/// - the token after "Basic " when an "Authorization:" (or "Proxy-Authorization:")
///   header names that scheme, or when the token is base64 of a "user:password" text;
/// - the value after "name=" when the name reads as a credential parameter
///   (`access_token`, `refresh_token`, `id_token`, `code`, `client_secret`, `key`,
///   `api_key`, `token`, `password`, ... as the HTTP client's URL redaction knows them),
///   up to the next "&", ";", "#", white space, quote, angle bracket, ")", "," or "}";
/// - a key that starts a word with a known prefix ("sk-", "AKIA", "AIza", "ghp_",
///   "xox") and its run of letters, digits, "-" and "_".
/// Applying it twice gives the same text.
std::string redact_credentials(std::string_view text);

}  // namespace tellvane
