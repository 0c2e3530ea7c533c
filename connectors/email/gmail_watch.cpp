#include "connectors/email/gmail_watch.hpp"

#include <boost/json/array.hpp>
#include <optional>
#include <utility>

#include "connectors/email/gmail_batch.hpp"
#include "connectors/email/gmail_client.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::email {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kWatchLabel = "users.watch";

}  // namespace

json::object watch_request_body(std::string_view topic) {
  json::object body;
  body["topicName"] = topic;
  body["labelIds"] = json::array{"INBOX", "SENT", "TRASH"};
  body["labelFilterBehavior"] = "include";
  return body;
}

json::object push_registration_body(std::string_view account, std::string_view expires_at) {
  json::object body;
  body["provider"] = "gmail";
  body["accountId"] = account;
  body["expiresAt"] = expires_at;
  return body;
}

std::string push_registration_url(std::string_view cloud_auth_url) {
  return std::string(trim_trailing_slashes(cloud_auth_url)) + "/account/push-subscription";
}

GmailProfile profile_from_answer(const json::value& answer) {
  GmailProfile profile;
  const json::object* object = answer.if_object();
  if (object == nullptr) return profile;
  if (const json::value* email = object->if_contains("emailAddress"); email && email->is_string()) {
    profile.email_address = std::string(email->get_string());
  }
  if (const json::value* history = object->if_contains("historyId"); history && history->is_string()) {
    profile.history_id = std::string(history->get_string());
  }
  profile.messages_total = json_count_field(*object, "messagesTotal");
  profile.threads_total = json_count_field(*object, "threadsTotal");
  return profile;
}

asio::awaitable<std::expected<std::string, SourceError>> watch(const GmailClient& client) {
  if (!client.push_topic()) co_return std::unexpected(SourceError::Other{"push topic not configured"});
  std::expected<std::string, GmailError> fresh = co_await client.fresh_access_token();
  if (!fresh) co_return std::unexpected(to_source_error(fresh.error(), kWatchLabel));
  client.store_access_token(std::move(*fresh));

  const std::string watch_url = users_me_url() + "/watch";
  std::expected<json::value, GmailError> watched =
      co_await client.request_json("POST", watch_url, json::value(watch_request_body(*client.push_topic())), watch_url);
  if (!watched) co_return std::unexpected(to_source_error(watched.error(), kWatchLabel));
  std::optional<std::int64_t> expiration;
  if (const json::object* object = watched->if_object()) {
    if (const json::value* member = object->if_contains("expiration"); member && member->is_string()) {
      expiration = read_epoch_ms(member->get_string());
    }
  }
  if (!expiration) {
    co_return std::unexpected(
        to_source_error(GmailError::Malformed{"Gmail watch returned no usable expiration"}, kWatchLabel));
  }

  const std::string profile_url = users_me_url() + "/profile";
  std::expected<json::value, GmailError> profiled = co_await client.get_json(profile_url, profile_url);
  if (!profiled) co_return std::unexpected(to_source_error(profiled.error(), kWatchLabel));
  std::optional<std::string> account;
  if (const json::object* object = profiled->if_object()) {
    if (const json::value* email = object->if_contains("emailAddress"); email && email->is_string()) {
      account = std::string(email->get_string());
    }
  }
  if (!account) {
    co_return std::unexpected(
        to_source_error(GmailError::Malformed{"Gmail profile returned no emailAddress"}, kWatchLabel));
  }
  std::string expires_at = runner::iso_time_from_ms(*expiration);

  // The cloud call carries the session, not a Gmail token, and is sent once.
  if (!client.keychain_reader()) co_return std::unexpected(SourceError::Expired{"no session"});
  SessionRead session = co_await client.keychain_reader()->session_bearer();
  if (!session) co_return std::unexpected(SourceError::Other{std::move(session.error())});
  if (!*session) co_return std::unexpected(SourceError::Expired{"no session"});
  runner::HttpRequest registration{
      .url = push_registration_url(client.cloud_auth_url()),
      .method = "POST",
      .headers = {{"authorization", "Bearer " + **session}, {"content-type", "application/json"}},
      .body = ovik_kl::js::js_stringify(json::value(push_registration_body(*account, expires_at)))};
  runner::FetchResult answer = co_await client.http_platform().fetch(std::move(registration));
  if (!answer) co_return std::unexpected(SourceError::Other{"push registration failed: " + answer.error()});
  if (answer->status == 403) {
    co_return std::unexpected(
        SourceError::Other{"push registration refused (403): mailbox does not match this account"});
  }
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(SourceError::Other{"push registration failed (" + std::to_string(answer->status) + ")"});
  }
  co_return expires_at;
}

asio::awaitable<std::expected<void, SourceError>> stop_watch(const GmailClient& client) {
  constexpr std::string_view kStopLabel = "users.stop";
  std::expected<std::string, GmailError> fresh = co_await client.fresh_access_token();
  if (!fresh) co_return std::unexpected(to_source_error(fresh.error(), kStopLabel));
  client.store_access_token(std::move(*fresh));
  const std::string url = users_me_url() + "/stop";
  std::expected<json::value, GmailError> stopped = co_await client.request_json("POST", url, std::nullopt, url);
  if (!stopped) co_return std::unexpected(to_source_error(stopped.error(), kStopLabel));
  co_return std::expected<void, SourceError>{};
}

asio::awaitable<std::expected<GmailProfile, SourceError>> profile(const GmailClient& client) {
  if (std::expected<void, SourceError> ensured = co_await client.ensure_access_token(); !ensured) {
    co_return std::unexpected(std::move(ensured.error()));
  }
  const std::string url = users_me_url() + "/profile";
  std::expected<json::value, GmailError> answer = co_await client.get_json(url, url);
  if (!answer) co_return std::unexpected(to_source_error(answer.error(), "profile"));
  co_return profile_from_answer(*answer);
}

}  // namespace zelto::email
