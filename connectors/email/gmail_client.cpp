/*
 * Turns requests for Gmail data into authorized HTTP exchanges and their outcomes into values or
 * typed errors. A stored session bearer buys an access token from the cloud service, the token
 * waits in a slot shared by concurrent operations, and a send copies it from there. Control runs
 * from a request builder through the send cycle, which handles a 401, to the status rules and then
 * to JSON parsing. The slot has to be filled before the first send, because an empty slot ends the
 * request without a refresh. Session and token each have their own mutex, held only for short
 * copies and writes.
 */
#include "connectors/email/gmail_client.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "kl/core/trace.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"
#include "kl/runtime/permit_gate.hpp"

namespace zelto::email {

namespace asio = boost::asio;
namespace json = boost::json;
using runner::FetchResult;
using runner::HttpRequest;
using runner::HttpResponse;

namespace {

constexpr std::string_view kGmailPublicBase = "https://gmail.googleapis.com";
// Serves both an empty token slot and a token failure that came with an empty text, so callers see
// the same words in either case.
constexpr std::string_view kTokenUnavailable = "Gmail token unavailable";

void log_gmail_info(const std::string& line) { ovik_kl::tracing_logger(kGmailLogTarget)->info(line); }

// Applied to Gmail's answers and to the cloud service's token answer alike.
bool is_gmail_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

// The session bearer, written once. Until it is written the gate's one permit lets one
// caller at a time read the keychain; a read that found a session writes it and closes
// the gate, so every waiter goes on with it, and a read that did not hands the permit on.
struct GmailClient::SessionCell {
  // Mutable so that the const `get` can lock it.
  mutable std::mutex mutex;
  std::optional<std::string> session;
  ovik_kl::engine::OnePermitGate gate;

  // Returns a copy, so the caller can use the text after the lock is released.
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex);
    return session;
  }
  void set(std::string value) {
    {
      std::lock_guard lock(mutex);
      session = std::move(value);
    }
    // Closing comes after the write: a waiter that wakes without a permit loops back to read the
    // cell, and must find the session there.
    gate.close();
  }
};

// Copies nothing: the result views the caller's characters and is valid only as long as they are.
// "a/b//" gives "a/b", and an empty text stays empty.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string gmail_api_base() {
  if (const char* set = std::getenv("GMAIL_API_BASE")) {
    const std::string_view value(set);
    // The emptiness test looks at the value before trimming, which is why "///" is accepted and
    // gives "" instead of the public base.
    if (!value.empty() && ovik_kl::js::is_valid_utf8(value)) return std::string(trim_trailing_slashes(value));
  }
  return std::string(kGmailPublicBase);
}

std::string users_me_url() { return gmail_api_base() + "/gmail/v1/users/me"; }

std::string gmail_batch_url() { return gmail_api_base() + "/batch/gmail/v1"; }

// Only an exchange that brought no HTTP answer is a failure here. A 401 or 500 passes as an
// answer, which lets `send_with_refresh` see the status before anything classifies it.
std::expected<HttpResponse, GmailError> note_transport_failure(FetchResult result, std::string_view call_label) {
  if (result) return std::move(*result);
  log_gmail_info("gmail " + std::string(call_label) + ": no answer (" + result.error() +
                 "); reporting it to the caller");
  return std::unexpected(GmailError::Transient{"transport: " + result.error()});
}

std::expected<HttpResponse, GmailError> classify_gmail_answer(HttpResponse answer, std::string_view call_label) {
  // Asked before the 403 branch because it judges by status and body together: a 403 it takes as
  // transient would otherwise end as an authorization failure.
  if (std::optional<std::string> transient = transient_failure_text(answer.status, answer.body)) {
    log_gmail_info("gmail " + std::string(call_label) + ": " + *transient + "; reporting it to the caller");
    return std::unexpected(GmailError::Transient{std::move(*transient)});
  }
  if (answer.status == 403) {
    const std::string reason = gmail_error_reason(answer.body);
    if (reason == "insufficientPermissions") {
      return std::unexpected(
          GmailError::PermissionMissing{"Gmail authorization failed (403: insufficientPermissions)"});
    }
    if (!reason.empty()) return std::unexpected(GmailError::Auth{"Gmail authorization failed (403: " + reason + ")"});
    return std::unexpected(GmailError::Auth{"Gmail authorization failed (403)"});
  }
  // A 401 that reached this point would become a plain `Api` error, so the refresh cycle has to
  // run first. The status travels beside the text; for example, 404 gives "Gmail API error 404 on
  // <label>" with 404 kept as a number.
  if (!is_gmail_success_status(answer.status)) {
    return std::unexpected(GmailError::Api{
        "Gmail API error " + std::to_string(answer.status) + " on " + std::string(call_label), answer.status});
  }
  return answer;
}

std::uint64_t json_count_field(const json::object& object, std::string_view name) {
  const json::value* member = object.if_contains(name);
  if (member == nullptr) return 0;
  if (member->is_uint64()) return member->get_uint64();
  // Boost.JSON holds an integer as signed or unsigned, so both kinds are asked for. The sign test
  // comes before the cast, since -1 would otherwise wrap to the largest 64-bit value.
  if (member->is_int64()) return member->get_int64() >= 0 ? static_cast<std::uint64_t>(member->get_int64()) : 0;
  if (!member->is_string()) return 0;
  std::string_view digits(member->get_string());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  // After one "+" is dropped, only digits may remain: "+42" gives 42, while "++42", "-42" and
  // "42.0" give 0.
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit limit, so
  // `from_chars` reports a range error and the count is 0.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
  return count;
}

// `make_shared` needs a public constructor; the private `Passkey` argument keeps outside code from
// calling that constructor directly, so clients start out owned by a shared_ptr.
std::shared_ptr<GmailClient> GmailClient::create(GmailClientSettings settings) {
  return std::make_shared<GmailClient>(Passkey{}, std::move(settings));
}

// The token URL is built from the member `cloud_auth_url_`, as the settings' string has already
// been moved from. This relies on `cloud_auth_url_` being declared before `token_url_`, because
// members are initialized in declaration order. A null clock is replaced by the system clock.
GmailClient::GmailClient(Passkey, GmailClientSettings settings)
    : cloud_auth_url_(std::move(settings.cloud_auth_url)),
      push_topic_(std::move(settings.push_topic)),
      keychain_reader_(std::move(settings.keychain_reader)),
      http_platform_(std::move(settings.http_platform)),
      clock_(settings.clock ? std::move(settings.clock) : runner::system_clock()),
      token_url_(std::string(trim_trailing_slashes(cloud_auth_url_)) + "/gmail/access-token"),
      session_(std::make_unique<SessionCell>()) {}

// Defined here, where `SessionCell` is complete, because the unique_ptr that owns it must be able
// to delete it.
GmailClient::~GmailClient() = default;

std::int64_t GmailClient::now_ms() const { return clock_->now_ms(); }

asio::awaitable<std::expected<std::string, std::string>> GmailClient::session_for_token() const {
  // Once the session is known, callers return here and do not touch the gate.
  if (std::optional<std::string> held = session_->get()) co_return std::move(*held);
  for (;;) {
    std::optional<ovik_kl::engine::OnePermitGate::Permit> permit = co_await session_->gate.acquire();
    // Filled while this caller waited: the gate is closed then, or about to be.
    if (std::optional<std::string> held = session_->get()) co_return std::move(*held);
    if (!permit) continue;  // closed only after the cell is written; read it again
    if (!keychain_reader_) co_return std::unexpected(std::string("no session"));
    SessionRead read = co_await keychain_reader_->session_bearer();
    if (!read) co_return std::unexpected(std::move(read.error()));
    // The read has two layers: an error is the reader's own failure, while a success holding
    // nothing means that no session is stored. Neither outcome is kept, so a later call reads the
    // keychain again.
    if (!*read) co_return std::unexpected(std::string("no session"));
    std::string session = std::move(**read);
    // Stores a copy, as this caller still returns its own text.
    session_->set(session);
    co_return session;
  }
}

asio::awaitable<std::expected<std::string, std::string>> GmailClient::fetch_token() const {
  std::expected<std::string, std::string> session = co_await session_for_token();
  if (!session) co_return std::unexpected(std::move(session.error()));
  HttpRequest request{.url = token_url_, .method = "GET", .headers = {{"authorization", "Bearer " + *session}}};
  FetchResult answer = co_await http_platform_.fetch(std::move(request));
  if (!answer) co_return std::unexpected(std::string(kCloudUnavailablePrefix) + answer.error());
  const std::uint16_t status = answer->status;
  // Throttling and server errors get the same prefix as an exchange without an answer, and are
  // sorted out before the refusal text is worked out from the body.
  if (status == 429 || status >= 500) {
    co_return std::unexpected(std::string(kCloudUnavailablePrefix) + "Gmail access token HTTP " +
                              std::to_string(status));
  }
  if (!is_gmail_success_status(status)) {
    TokenRefusal refusal = gmail_error_text(status, answer->body);
    if (refusal.kind == TokenRefusal::Kind::permission) {
      // The failure channel is plain text, so the prefix carries the kind of refusal;
      // `fresh_access_token` recognizes it, strips it and answers `PermissionMissing`.
      co_return std::unexpected(std::string(kPermissionMissingPrefix) + refusal.text);
    }
    co_return std::unexpected(std::move(refusal.text));
  }
  auto value = ovik_kl::js::parse_json(answer->body);
  if (!value) co_return std::unexpected("token JSON: " + value.error());
  if (value->is_object()) {
    // JSON that is not an object, lacks the member or holds it as another type falls through to
    // the missing-token text below.
    if (const json::value* token = value->get_object().if_contains("accessToken"); token && token->is_string()) {
      co_return std::string(token->get_string());
    }
  }
  co_return std::unexpected(std::string("Gmail access token response is missing accessToken"));
}

asio::awaitable<std::expected<std::string, GmailError>> GmailClient::fresh_access_token() const {
  std::expected<std::string, std::string> token = co_await fetch_token();
  if (token) co_return std::move(*token);
  std::string& text = token.error();
  if (text.empty()) co_return std::unexpected(GmailError::Auth{std::string(kTokenUnavailable)});
  if (text.starts_with(kPermissionMissingPrefix)) {
    co_return std::unexpected(GmailError::PermissionMissing{text.substr(kPermissionMissingPrefix.size())});
  }
  // Other texts go on unchanged, including any cloud-unavailable prefix, so that marker stays
  // readable in the `Auth` error.
  co_return std::unexpected(GmailError::Auth{std::move(text)});
}

GmailClient::TokenForSend GmailClient::cached_access_token() const {
  std::lock_guard lock(token_mutex_);
  if (!token_) return std::unexpected(GmailError::Auth{std::string(kTokenUnavailable)});
  return *token_;
}

void GmailClient::store_access_token(std::string token) const {
  std::lock_guard lock(token_mutex_);
  token_ = std::move(token);
}

// The lock ends before the await, since a coroutine may resume on another thread and a std::mutex
// must be unlocked by the thread that locked it. Two callers that both find the slot empty
// therefore each fetch a token, and the later store stays.
asio::awaitable<std::expected<void, SourceError>> GmailClient::ensure_access_token() const {
  {
    std::lock_guard lock(token_mutex_);
    if (token_) co_return std::expected<void, SourceError>{};
  }
  std::expected<std::string, GmailError> fresh = co_await fresh_access_token();
  if (!fresh) co_return std::unexpected(to_source_error(fresh.error(), "gmail"));
  store_access_token(std::move(*fresh));
  co_return std::expected<void, SourceError>{};
}

asio::awaitable<std::expected<std::string, SourceError>> GmailClient::check_token() const {
  std::expected<std::string, GmailError> fresh = co_await fresh_access_token();
  if (!fresh) co_return std::unexpected(to_source_error(fresh.error(), "gmail"));
  store_access_token(*fresh);
  co_return std::move(*fresh);
}

asio::awaitable<std::expected<HttpResponse, GmailError>> GmailClient::send_with_refresh(Sender send) const {
  std::expected<HttpResponse, GmailError> first = co_await send(cached_access_token());
  // An empty slot, a failed exchange and any status but 401 leave here. Only an actual 401 answer
  // leads to a new token.
  if (!first || first->status != 401) co_return std::move(first);
  std::expected<std::string, GmailError> fresh = co_await fresh_access_token();
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  store_access_token(std::move(*fresh));
  // Reads the slot again instead of keeping the fetched text, so a token that another operation
  // stored in the meantime is used.
  std::expected<HttpResponse, GmailError> second = co_await send(cached_access_token());
  if (second && second->status == 401) {
    co_return std::unexpected(GmailError::Auth{"Gmail authorization failed (401)"});
  }
  co_return std::move(second);
}

asio::awaitable<std::expected<HttpResponse, GmailError>> GmailClient::send_json_once(TokenForSend token,
                                                                                     std::string method,
                                                                                     std::string url,
                                                                                     std::optional<std::string> body,
                                                                                     std::string call_label) const {
  if (!token) co_return std::unexpected(std::move(token.error()));
  HttpRequest request{.url = std::move(url),
                      .method = std::move(method),
                      .headers = {{"authorization", "Bearer " + *token}},
                      .body = std::move(body)};
  // Looks at `request.body`, because the parameter has been moved from. A request without a body
  // gets no content type.
  if (request.body) request.headers.emplace_back("content-type", "application/json");
  co_return note_transport_failure(co_await http_platform_.fetch(std::move(request)), call_label);
}

asio::awaitable<std::expected<json::value, GmailError>> GmailClient::request_json(std::string method, std::string url,
                                                                                  std::optional<json::value> body,
                                                                                  std::string call_label) const {
  std::optional<std::string> body_text;
  // The body is written out once, before the cycle, so both sends carry identical text. A JSON
  // null is still a body and is sent as "null"; only an absent optional means none.
  if (body) body_text = ovik_kl::js::js_stringify(*body);
  // Not a coroutine itself: each send's arguments are copied into the frame of the call.
  Sender send = [this, method, url, body_text, call_label](TokenForSend token) {
    // The captures are copied, not moved out, because a second send after a 401 needs them again.
    return send_json_once(std::move(token), method, url, body_text, call_label);
  };
  std::expected<HttpResponse, GmailError> answer = co_await send_with_refresh(std::move(send));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::expected<HttpResponse, GmailError> passed = classify_gmail_answer(std::move(*answer), call_label);
  if (!passed) co_return std::unexpected(std::move(passed.error()));
  // Checked before parsing, since an empty text is not valid JSON and would turn a successful call
  // without content into `Malformed`.
  if (passed->status == 204 || passed->body.empty()) co_return json::value(nullptr);
  auto value = ovik_kl::js::parse_json(passed->body);
  if (!value) co_return std::unexpected(GmailError::Malformed{"Gmail JSON parse error: " + value.error()});
  co_return std::move(*value);
}

asio::awaitable<std::expected<json::value, GmailError>> GmailClient::get_json(std::string url,
                                                                              std::string call_label) const {
  // Hands on the awaitable of `request_json` directly; the strings are moved into that call's
  // parameters, so nothing refers back to this function after it returns.
  return request_json("GET", std::move(url), std::nullopt, std::move(call_label));
}

// `boundary` must be the one that delimits `body`; nothing here compares them. The answer is left
// unclassified so that `send_with_refresh` can still act on its 401, and the caller applies the
// status rules afterwards.
asio::awaitable<std::expected<HttpResponse, GmailError>> GmailClient::send_batch_request(TokenForSend token,
                                                                                         std::string boundary,
                                                                                         std::string body) const {
  if (!token) co_return std::unexpected(std::move(token.error()));
  HttpRequest request{
      .url = gmail_batch_url(),
      .method = "POST",
      .headers = {{"authorization", "Bearer " + *token}, {"content-type", "multipart/mixed; boundary=" + boundary}},
      .body = std::move(body)};
  co_return note_transport_failure(co_await http_platform_.fetch(std::move(request)), kBatchCallLabel);
}

}  // namespace zelto::email
