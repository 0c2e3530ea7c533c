#pragma once
// The one request that trades the stored cloud session for a short-lived token of a cloud
// service (the AI relay's credential, the telemetry token): a GET with the session as
// bearer, to an address the credential rules allow, answered with one text member of a
// JSON object.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace zelto::net {

/// The answer when the JSON answer has no string under the member asked for.
inline constexpr std::string_view kNoTokenInAnswer = "the token answer holds no token";

/// GET join_base_and_path(base, path) with "authorization: Bearer " + session, on a client
/// of its own that follows no redirect and ends the whole exchange (connecting, the head
/// and the body) after `limit`. Answers the string under `member` of the JSON object
/// answered (the empty text included), or one error text, in the order they are checked:
/// - the credential rule's refusal for "session" (nothing is sent then);
/// - the client's error text (connection, time limit, a body that broke off);
/// - "the token request answered " + status_with_reason for a status outside 200-299,
///   without reading further;
/// - the JSON reader's error text;
/// - kNoTokenInAnswer.
/// The local cloud is taken from CLOUD_AUTH_URL at each call. No text holds the session.
boost::asio::awaitable<std::expected<std::string, std::string>> cloud_token_request(std::chrono::nanoseconds limit,
                                                                                    std::string base, std::string path,
                                                                                    std::string member,
                                                                                    std::string session);

}  // namespace zelto::net
