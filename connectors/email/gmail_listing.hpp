#pragma once
// Which messages a sync run has to read: the pages of Gmail's messages.list over a
// look-back window, or of history.list since a history id. Both come as one kind of
// stream of message id pages (`GmailClient::list_stream`, `GmailClient::history_stream`),
// which the mailbox hands to the runner as it is. The streams give ids only: no thread
// ids, and no new history cursor (the profile gives that).

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/email/mailbox.hpp"

namespace zelto::email {

class GmailClient;

enum class ListingMode {
  /// messages.list with a search query
  list,
  /// history.list from a start history id
  history,
};

/// What a listing stream carries from one page to the next.
struct ListingState {
  ListingMode mode = ListingMode::list;
  /// The search query, or the start history id as the caller passed it.
  std::string text;
  /// The previous answer's nextPageToken; none for the first page.
  std::optional<std::string> page_token;
  std::shared_ptr<const GmailClient> client;
  /// Set before the first page is asked for.
  bool token_ensured = false;
  /// Set after the last page or after a failure.
  bool done = false;
};

/// A Gmail label id and the search category word that names the same mails. The query
/// leaves these out; the batch read withholds mails that carry these labels.
struct GmailCategory {
  std::string_view label_id;
  std::string_view word;
};
inline constexpr std::array<GmailCategory, 2> kGmailCategories = {{
    {"CATEGORY_PROMOTIONS", "promotions"},
    {"CATEGORY_SOCIAL", "social"},
}};

/// The messages.list page size.
inline constexpr std::string_view kListPageSize = "100";

/// "(in:inbox OR in:sent OR in:trash) after:<Y>/<MM>/<DD> -category:promotions
/// -category:social", the date being the UTC day of `now_ms` minus the look-back days
/// (days counted by floor division, so the instant before midnight and instants before
/// 1970 fall on the day before), the year without leading zeros.
std::string gmail_query(std::int64_t now_ms, std::uint32_t lookback_days);

/// The query-value encoding of every value put into a Gmail URL: the UTF-8 bytes, with
/// ASCII letters, digits and -._~!'()* kept and every other byte written %XX (upper-case
/// hex).
std::string percent_encode(std::string_view text);

/// The URL of the next page, built on `users_me_url()`:
/// "/messages?maxResults=100&q=<query>" or "/history?startHistoryId=<cursor>
/// &historyTypes=messageAdded&historyTypes=labelAdded", then "&pageToken=<token>" when
/// there is one, every value encoded.
std::string listing_page_url(ListingMode mode, std::string_view text, const std::optional<std::string>& page_token);

/// The ids of one answer. List: the string "id" of each element of "messages", in order,
/// duplicates kept. History: per record, the string "/message/id" of each element of
/// "messagesAdded", then of each element of "labelsAdded" whose "labelIds" hold "INBOX",
/// "SENT" or "TRASH"; each id once per page.
IdPage listing_page_ids(ListingMode mode, const boost::json::value& answer);

}  // namespace zelto::email
