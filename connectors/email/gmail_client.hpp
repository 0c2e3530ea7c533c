#pragma once
// The one client of a Gmail mailbox: its settings, the session read once from the
// keychain, Gmail access tokens from the cloud, the current token in a slot, and the
// request cycle every Gmail call goes through (the bearer header, one fresh token and one
// more send after a 401, every answer and failed exchange turned into a `GmailError`).
//
// One client belongs to one mailbox and is shared by all its operations, which may run at
// the same time. It adds no time limit, no retry beyond the one after a 401, no user
// agent and no header but those named here; limits are the HTTP platform's.
//
// The operations built on the client (listing and history paging here; the batch read,
// the push watch, stop and profile beside it) build their URLs with `users_me_url()` and
// send through `request_json`/`get_json`, or through `send_with_refresh` and
// `classify_gmail_answer` when the answer is not JSON. Each operation fills the token slot
// first (`ensure_access_token`, or a fresh token where it wants one), since a request that
// finds the slot empty fails at once.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/email/gmail_error.hpp"
#include "connectors/email/keychain_reader.hpp"
#include "connectors/email/mailbox.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/platform/http_platform.hpp"

namespace zelto::email {

/// The log target of the client's lines (a failed exchange with Gmail, an answer taken
/// as transient, a batch answer cut short), all at info level.
inline constexpr std::string_view kGmailLogTarget = "connectors::email::gmail";

/// The label of the batch read's calls, in texts and log lines.
inline constexpr std::string_view kBatchCallLabel = "batch messages.get";

struct GmailClientSettings {
  /// Base URL of the cloud sign-in service; required.
  std::string cloud_auth_url;
  /// Gmail push topic for the watch call.
  std::optional<std::string> push_topic;
  /// Reads the stored session bearer.
  std::shared_ptr<const KeychainReader> keychain_reader;
  /// Performs every exchange (the mail source's instance).
  runner::HttpPlatform http_platform;
  std::shared_ptr<const runner::Clock> clock;
};

/// `text` without any trailing "/" ("///" gives "").
std::string_view trim_trailing_slashes(std::string_view text);

/// The Gmail API base, worked out anew for every URL: the environment variable
/// GMAIL_API_BASE without trailing "/" when it is set, valid UTF-8 and not empty (only
/// slashes give ""), else "https://gmail.googleapis.com".
std::string gmail_api_base();
/// gmail_api_base() + "/gmail/v1/users/me".
std::string users_me_url();
/// gmail_api_base() + "/batch/gmail/v1".
std::string gmail_batch_url();

/// A failed exchange becomes `Transient` "transport: <e>", logged once at info level as
/// "gmail <call label>: no answer (<e>); reporting it to the caller"; an answer passes.
std::expected<runner::HttpResponse, GmailError> note_transport_failure(runner::FetchResult result,
                                                                       std::string_view call_label);

/// The status rules that follow the 401 step, for the answer that is left:
/// - a throttling or server failure (`transient_failure_text`) is logged at info level as
///   "gmail <call label>: <t>; reporting it to the caller" and fails as `Transient` t;
/// - 403: `PermissionMissing` "Gmail authorization failed (403: insufficientPermissions)"
///   for that reason, else `Auth` "Gmail authorization failed (403: <reason>)", or "(403)"
///   without a reason;
/// - any other status outside 200 to 299: `Api` "Gmail API error <status> on <call label>".
/// A 2xx answer passes unchanged.
std::expected<runner::HttpResponse, GmailError> classify_gmail_answer(runner::HttpResponse answer,
                                                                      std::string_view call_label);

/// A count of a Gmail answer object: a member that is a non-negative integer, or a
/// string of digits with at most one leading "+", gives its value; anything else (a
/// missing member, a fraction, a sign, another type, a value past 64 bits) gives 0.
std::uint64_t json_count_field(const boost::json::object& object, std::string_view name);

class GmailClient : public std::enable_shared_from_this<GmailClient> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  /// A token for one send, or the failure that stops the send: the result of
  /// `cached_access_token`.
  using TokenForSend = std::expected<std::string, GmailError>;
  /// One send of a request with the given token; a failed exchange already noted
  /// (`note_transport_failure`). Called at most twice by `send_with_refresh`.
  using Sender =
      std::move_only_function<boost::asio::awaitable<std::expected<runner::HttpResponse, GmailError>>(TokenForSend)>;

  /// The client; cannot fail. Its streams keep it alive through the shared_ptr.
  static std::shared_ptr<GmailClient> create(GmailClientSettings settings);
  GmailClient(Passkey, GmailClientSettings settings);
  GmailClient(const GmailClient&) = delete;
  GmailClient& operator=(const GmailClient&) = delete;
  ~GmailClient();

  /// As passed to `create`.
  const std::string& cloud_auth_url() const { return cloud_auth_url_; }
  const std::optional<std::string>& push_topic() const { return push_topic_; }
  const std::shared_ptr<const KeychainReader>& keychain_reader() const { return keychain_reader_; }
  const runner::HttpPlatform& http_platform() const { return http_platform_; }
  /// The clock's milliseconds since the Unix epoch.
  std::int64_t now_ms() const;

  /// The token source: the session (read from the keychain once, then kept), then
  /// "GET <cloud auth URL without trailing '/'>/gmail/access-token" with the session
  /// bearer; the access token, or a failure text ("no session", the reader's text, a text
  /// with the cloud prefix, "gmail-permission-missing: " + the refusal text, another
  /// refusal text, "token JSON: <message>", "Gmail access token response is missing
  /// accessToken"). Logs nothing.
  boost::asio::awaitable<std::expected<std::string, std::string>> fetch_token() const;
  /// The token source once, its failure as `Auth` or `PermissionMissing`; leaves the
  /// slot alone.
  boost::asio::awaitable<std::expected<std::string, GmailError>> fresh_access_token() const;
  /// A copy of the slot's token, or `Auth` "Gmail token unavailable" while it is empty.
  TokenForSend cached_access_token() const;
  /// Replaces the slot's token; the slot is never emptied.
  void store_access_token(std::string token) const;
  /// A filled slot is enough; otherwise a fresh token is stored. A failure comes through
  /// `to_source_error` with the operation label "gmail".
  boost::asio::awaitable<std::expected<void, SourceError>> ensure_access_token() const;
  /// Always a fresh token, stored and answered (the mailbox's credential check); a
  /// failure comes through `to_source_error` with "gmail".
  boost::asio::awaitable<std::expected<std::string, SourceError>> check_token() const;

  /// The request cycle: `send` with the slot's token; on a 401 a fresh token (whose
  /// failure is answered as it is, the slot keeping its old token) is stored and `send`
  /// runs once more with the slot's token; a second 401 fails as `Auth` "Gmail
  /// authorization failed (401)". There is never a third send. The answer left is not
  /// classified further: see `classify_gmail_answer`.
  boost::asio::awaitable<std::expected<runner::HttpResponse, GmailError>> send_with_refresh(Sender send) const;

  /// One JSON call: headers "authorization" "Bearer <token>" and, with a body, then
  /// "content-type" "application/json" (the body written compactly); `send_with_refresh`,
  /// `classify_gmail_answer`, then 204 or an empty body gives null and any other body is
  /// read as JSON (`Malformed` "Gmail JSON parse error: <message>" when it does not read).
  /// `call_label` (the URL itself, as a rule) goes into failure texts and log lines.
  boost::asio::awaitable<std::expected<boost::json::value, GmailError>> request_json(
      std::string method, std::string url, std::optional<boost::json::value> body, std::string call_label) const;
  /// `request_json` with "GET" and no body.
  boost::asio::awaitable<std::expected<boost::json::value, GmailError>> get_json(std::string url,
                                                                                 std::string call_label) const;
  /// One send of a batch: a failed token ends it at once with nothing sent; otherwise
  /// "POST" to `gmail_batch_url()` with "authorization" "Bearer <token>" and
  /// "content-type" "multipart/mixed; boundary=<boundary>", the body as given. The answer
  /// comes back unchanged; a failed exchange is noted with the label "batch messages.get".
  boost::asio::awaitable<std::expected<runner::HttpResponse, GmailError>> send_batch_request(TokenForSend token,
                                                                                             std::string boundary,
                                                                                             std::string body) const;

  /// Pages of messages.list over the look-back window, the query built from the clock's
  /// time now. Nothing is sent before the first poll.
  PageStream list_stream(std::uint32_t lookback_days) const;
  /// Pages of history.list from the history id `cursor`.
  PageStream history_stream(std::string cursor) const;

 private:
  struct SessionCell;

  boost::asio::awaitable<std::expected<std::string, std::string>> session_for_token() const;
  boost::asio::awaitable<std::expected<runner::HttpResponse, GmailError>> send_json_once(
      TokenForSend token, std::string method, std::string url, std::optional<std::string> body,
      std::string call_label) const;

  std::string cloud_auth_url_;
  std::optional<std::string> push_topic_;
  std::shared_ptr<const KeychainReader> keychain_reader_;
  runner::HttpPlatform http_platform_;
  std::shared_ptr<const runner::Clock> clock_;
  // The token source's own copy of the cloud URL, without trailing "/".
  std::string token_url_;
  std::unique_ptr<SessionCell> session_;
  // Held only to copy or replace the text, never across an await.
  mutable std::mutex token_mutex_;
  mutable std::optional<std::string> token_;
};

}  // namespace zelto::email
