#pragma once
// The two calls of the cloud sign-in service that carry a session as bearer: which
// account the session belongs to (get-session), and the end of a session the program
// refuses to keep (sign-out). The caller supplies the client and so its time limit; the
// base address is taken as given (every trailing "/" removed), with no credential rule.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/src/auth/session_identity.hpp"
#include "connectors/runner/platform/http_platform.hpp"

namespace zelto::auth {

/// The log target of the sign-in code.
inline constexpr std::string_view kAuthLogTarget = "app_lib::auth";

/// The prefix of the warning logged when the cloud may still hold a refused session.
inline constexpr std::string_view kSignOutFailedPrefix = "the cloud did not end the refused session: ";

/// A client for the sign-in service's calls: any address, no redirect followed, `total`
/// (none: no limit) for each whole exchange.
runner::HttpPlatform sign_in_service_client(std::optional<std::chrono::milliseconds> total = std::nullopt);

/// GET base + "/api/auth/get-session" with "authorization: Bearer " + token. Errors, none
/// of them definitive unless said: "get-session transport error: " + the client's text
/// when no answer came; "get-session body read error: " + the client's text when the body
/// broke off (whatever the status, since the body is read before the status is looked
/// at); "get-session answered " + status_with_reason for a status outside 200-299,
/// definitive except for 500-599, 408 and 429; else parse_get_session_answer with
/// `id_form`.
boost::asio::awaitable<SessionLookup> fetch_session_identity(const runner::HttpPlatform& client, std::string base,
                                                             std::string token,
                                                             AccountIdForm id_form = AccountIdForm::quoted);

/// POST base + "/api/auth/sign-out" with the bearer, "content-type: application/json" and
/// the body {}. Never fails towards the caller: no answer, or a status outside 200-299,
/// is one warning beginning kSignOutFailedPrefix. The answer's body is not looked at.
boost::asio::awaitable<void> end_refused_session(const runner::HttpPlatform& client, std::string base, std::string token);

}  // namespace zelto::auth
