#pragma once
// The Gmail calls that read no mail: the push watch (Gmail publishes the mailbox's
// changes to the push topic, and the cloud learns which mailbox pushes until when), its
// stop, and the profile (the mailbox's address, totals and current history id).

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "connectors/email/mailbox.hpp"

namespace zelto::email {

class GmailClient;

/// The mailbox profile; members missing from the answer or of another type give "" or 0.
struct GmailProfile {
  /// "emailAddress" when it is a string.
  std::string email_address;
  /// "historyId" when it is a string: the change cursor a history listing starts from.
  std::string history_id;
  std::uint64_t messages_total = 0;
  std::uint64_t threads_total = 0;
  bool operator==(const GmailProfile&) const = default;
};

/// {"topicName":<topic>,"labelIds":["INBOX","SENT","TRASH"],"labelFilterBehavior":"include"}
boost::json::object watch_request_body(std::string_view topic);
/// {"provider":"gmail","accountId":<account>,"expiresAt":<expiry>}
boost::json::object push_registration_body(std::string_view account, std::string_view expires_at);
/// The cloud URL without trailing "/", then "/account/push-subscription".
std::string push_registration_url(std::string_view cloud_auth_url);
/// The profile of a profile answer.
GmailProfile profile_from_answer(const boost::json::value& answer);

/// Registers the push watch with a fresh token (even when the slot holds one), reads the
/// profile's address and tells the cloud; the watch's expiry as a UTC text with
/// milliseconds. Failures: `Other` "push topic not configured" with nothing sent; the
/// token, the watch and the profile calls through `to_source_error` with "users.watch"
/// (an expiration that is not a string of milliseconds is "Gmail watch returned no
/// usable expiration", a profile without a string address "Gmail profile returned no
/// emailAddress"); the keychain's failure as `Other`, no session as `Expired` "no
/// session"; the registration as `Other` "push registration failed: <e>", "push
/// registration refused (403): mailbox does not match this account" or "push
/// registration failed (<status>)". A failed registration leaves the Gmail watch in force.
boost::asio::awaitable<std::expected<std::string, SourceError>> watch(const GmailClient& client);

/// Ends the watch (users.stop) with a fresh token; failures through `to_source_error`
/// with "users.stop".
boost::asio::awaitable<std::expected<void, SourceError>> stop_watch(const GmailClient& client);

/// The profile. The token step's failure comes as it is; the request's through
/// `to_source_error` with "profile".
boost::asio::awaitable<std::expected<GmailProfile, SourceError>> profile(const GmailClient& client);

}  // namespace zelto::email
