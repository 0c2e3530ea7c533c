/*
 * Builds Gmail listing requests and turns their answers into a stream of id pages. list_stream and
 * history_stream fill a shared ListingState, and each poll of the stream builds a URL from it,
 * sends one request, extracts the ids and stores the next page token. The state has no lock and
 * each request depends on the token of the one before, so a poll has to finish before the next one
 * starts. A failure is delivered as one item, after which the stream ends.
 */
#include "connectors/email/gmail_listing.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <limits>
#include <unordered_set>
#include <utility>

#include "connectors/email/gmail_client.hpp"
#include "kl/js/date.hpp"

namespace zelto::email {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::int64_t kListingMsPerDay = 86'400'000;

// The element's "/message/id" when it is a string.
const json::string* added_message_id(const json::value& element) {
  json::error_code ec;
  const json::value* id = element.find_pointer("/message/id", ec);
  return id != nullptr && id->is_string() ? &id->get_string() : nullptr;
}

// One matching label is enough. The three labels correspond to the places the search query covers,
// so both listing modes look at inbox, sent and trash.
bool has_listed_label(const json::value& element) {
  const json::object* object = element.if_object();
  if (object == nullptr) return false;
  const json::value* labels = object->if_contains("labelIds");
  if (labels == nullptr || !labels->is_array()) return false;
  for (const json::value& label : labels->get_array()) {
    if (label.is_string() &&
        (label.get_string() == "INBOX" || label.get_string() == "SENT" || label.get_string() == "TRASH")) {
      return true;
    }
  }
  return false;
}

// Null covers a value that is no object, a missing member and a member of another type, so callers
// simply skip a part with an unexpected shape.
const json::array* listing_member_array(const json::value& value, std::string_view name) {
  const json::object* object = value.if_object();
  if (object == nullptr) return nullptr;
  const json::value* member = object->if_contains(name);
  return member != nullptr ? member->if_array() : nullptr;
}

// One poll of a listing stream.
asio::awaitable<std::optional<PageItem>> next_listing_page(std::shared_ptr<ListingState> state) {
  if (state->done) co_return std::nullopt;
  if (!state->token_ensured) {
    // Set before the await, and a failure also sets done, so a stream asks for the token at most
    // once through this path.
    state->token_ensured = true;
    std::expected<void, SourceError> ensured = co_await state->client->ensure_access_token();
    if (!ensured) {
      state->done = true;
      co_return PageItem(std::unexpected(std::move(ensured.error())));
    }
  }
  std::string url = listing_page_url(state->mode, state->text, state->page_token);
  std::expected<json::value, GmailError> answer = co_await state->client->get_json(url, url);
  if (!answer) {
    // Marked before any error is returned, so the poll after a failure gives the end of the stream
    // and sends nothing.
    state->done = true;
    const GmailError& error = answer.error();
    if (state->mode == ListingMode::history) {
      // Checked ahead of to_source_error, which would turn this Api error into Other and lose the
      // fact that the history id is no longer usable. In list mode a 404 does become Other.
      if (const auto* api = std::get_if<GmailError::Api>(&error.error); api && api->status == 404) {
        co_return PageItem(std::unexpected(SourceError::CursorExpired{}));
      }
    }
    co_return PageItem(
        std::unexpected(to_source_error(error, state->mode == ListingMode::list ? "messages.list" : "history.list")));
  }
  IdPage ids = listing_page_ids(state->mode, *answer);
  const json::value* next = answer->is_object() ? answer->get_object().if_contains("nextPageToken") : nullptr;
  if (next != nullptr && next->is_string()) {
    state->page_token = std::string(next->get_string());
  } else {
    state->page_token.reset();
    // The last page is still delivered below; the next poll then ends the stream at the first
    // check. A page without ids but with a token does not end it.
    state->done = true;
  }
  co_return PageItem(std::move(ids));
}

PageStream listing_stream(std::shared_ptr<ListingState> state) {
  // The state is passed by value, so the coroutine holds its own reference and does not depend on
  // the lambda staying alive while it is suspended.
  return PageStream([state = std::move(state)] { return next_listing_page(state); });
}

}  // namespace

std::string gmail_query(std::int64_t now_ms, std::uint32_t lookback_days) {
  // Widened before multiplying: the largest 32-bit day count gives about 3.7e17 ms, well inside 64
  // bits.
  const std::int64_t back = static_cast<std::int64_t>(lookback_days) * kListingMsPerDay;
  // Clamps to the smallest value where the subtraction would overflow. The comparison itself
  // cannot overflow, because back is never negative.
  const std::int64_t start = now_ms < std::numeric_limits<std::int64_t>::min() + back
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : now_ms - back;
  // Floor division: the last millisecond before midnight and every instant before 1970
  // belong to the day that began before them.
  std::int64_t day = start / kListingMsPerDay;
  // Integer division rounds toward zero: a start of -1 gives day 0 with remainder -1, and the
  // decrement makes it day -1, which is 1969-12-31.
  if (start % kListingMsPerDay < 0) --day;
  const ovik_kl::js::CivilDate date = ovik_kl::js::civil_from_days(day);

  std::string query = "(in:inbox OR in:sent OR in:trash) after:";
  query += std::to_string(date.year);
  query += '/';
  if (date.month < 10) query += '0';
  query += std::to_string(date.month);
  query += '/';
  if (date.day < 10) query += '0';
  query += std::to_string(date.day);
  for (const GmailCategory& category : kGmailCategories) {
    query += " -category:";
    query += category.word;
  }
  return query;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed; without the cast a byte from 0x80 up could be negative and give a
    // negative index into kHex. Byte 0xC3 becomes "%C3", a space "%20".
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      std::string_view("-._~!'()*").find(c) != std::string_view::npos;
    if (kept) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string listing_page_url(ListingMode mode, std::string_view text, const std::optional<std::string>& page_token) {
  std::string url = users_me_url();
  if (mode == ListingMode::list) {
    url += "/messages?maxResults=";
    url += kListPageSize;
    url += "&q=";
    url += percent_encode(text);
  } else {
    url += "/history?startHistoryId=";
    url += percent_encode(text);
    url += "&historyTypes=messageAdded&historyTypes=labelAdded";
  }
  // The token is added to the same query or start id as on the first page, since the state keeps
  // that text for the whole stream.
  if (page_token) {
    url += "&pageToken=";
    url += percent_encode(*page_token);
  }
  return url;
}

IdPage listing_page_ids(ListingMode mode, const json::value& answer) {
  IdPage ids;
  if (mode == ListingMode::list) {
    if (const json::array* messages = listing_member_array(answer, "messages")) {
      for (const json::value& message : *messages) {
        const json::object* object = message.if_object();
        const json::value* id = object != nullptr ? object->if_contains("id") : nullptr;
        if (id != nullptr && id->is_string()) ids.emplace_back(id->get_string());
      }
    }
    return ids;
  }
  const json::array* history = listing_member_array(answer, "history");
  if (history == nullptr) return ids;
  // The views point into the strings of answer, which outlives the set. Views into ids would break
  // when the vector grows and moves its strings.
  std::unordered_set<std::string_view> listed;
  const auto add = [&](const json::string* id) {
    if (id != nullptr && listed.insert(std::string_view(*id)).second) ids.emplace_back(*id);
  };
  // An id that was both added and labelled keeps the place where it first appeared. The set lives
  // for one call, so the same id can come again on a later page.
  for (const json::value& record : *history) {
    if (const json::array* added = listing_member_array(record, "messagesAdded")) {
      for (const json::value& element : *added) add(added_message_id(element));
    }
    if (const json::array* labelled = listing_member_array(record, "labelsAdded")) {
      for (const json::value& element : *labelled) {
        if (has_listed_label(element)) add(added_message_id(element));
      }
    }
  }
  return ids;
}

PageStream GmailClient::list_stream(std::uint32_t lookback_days) const {
  auto state = std::make_shared<ListingState>();
  state->mode = ListingMode::list;
  // The query is fixed when the stream is made, so the start date stays the same for all its pages
  // even if midnight passes between polls.
  state->text = gmail_query(now_ms(), lookback_days);
  // Keeps the client alive as long as the stream. shared_from_this requires that a shared_ptr
  // already owns this client.
  state->client = shared_from_this();
  return listing_stream(std::move(state));
}

PageStream GmailClient::history_stream(std::string cursor) const {
  auto state = std::make_shared<ListingState>();
  state->mode = ListingMode::history;
  state->text = std::move(cursor);
  state->client = shared_from_this();
  return listing_stream(std::move(state));
}

}  // namespace zelto::email
