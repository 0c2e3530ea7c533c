/*
 * Finishes a browser sign-in once its callback reaches the program. The callback's query is parsed
 * and matched with the pending attempt, its code is exchanged for an access token, and that token
 * is traded for a session of the program's own. The session's account is then looked up, compared
 * with the stored one on a reconnect, written to the secret store and opened. The order matters:
 * the identity is known before anything is stored, and the session is stored before the account
 * opens. Each step that fails ends the run with a `CallbackResult` that carries the reason.
 */
#include "app/src/account/sign_in_flow.hpp"

#include <boost/json/object.hpp>

#include "app/src/account/account_data.hpp"
#include "app/src/account/stored_session.hpp"
#include "app/src/auth/auth_begin.hpp"
#include "app/src/auth/loopback_server.hpp"
#include "app/src/auth/pending_auth.hpp"
#include "app/src/auth/session_calls.hpp"
#include "app/src/auth/sign_in_base.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/net/base_address.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::account {

namespace asio = boost::asio;
using auth::CallbackResult;

namespace {

constexpr std::string_view kServerError = "server_error";
constexpr std::string_view kGoogleAccountMismatch = "google_account_mismatch";
constexpr std::string_view kNoSecretStore = "the secret store is not managed";

// The logger is made at the first use and then shared by later calls.
const std::shared_ptr<spdlog::logger>& sign_in_log() {
  static const auto logger = ovik_kl::tracing_logger(auth::kAuthLogTarget);
  return logger;
}

// The code defaults to the general server error; callers pass another one only where the reason
// should stay distinguishable.
CallbackResult failed(std::string message, std::string_view code = kServerError) {
  return auth::CallbackFailed{{std::move(message), std::string(code)}};
}

// A non-empty value of `name`, if the query has one.
const std::string* non_empty(const auth::QueryParams& query, const std::string& name) {
  // The result points into `query`, so it is good only as long as that map is. An empty value
  // counts as a missing one.
  const auto found = query.find(name);
  if (found == query.end() || found->second.empty()) return nullptr;
  return &found->second;
}

// How one token endpoint's answer is worded.
struct TokenAnswerWords {
  // The key under which this endpoint's answer carries its token.
  std::string_view member;
  // This and `endpoint_error` are prefixes that get more text appended, so they end in a space;
  // `missing` is a whole message.
  std::string_view invalid;
  std::string_view endpoint_error;
  std::string_view missing;
};

// Both token endpoints share this parser and differ only in `words`. A body that is valid JSON but
// not an object, such as a list, gets the same text as one without a token.
std::expected<std::string, std::string> parse_token_body(std::string_view body, const TokenAnswerWords& words) {
  auto answer = ovik_kl::js::parse_json(body);
  if (!answer) return std::unexpected(std::string(words.invalid) + answer.error());
  const auto* object = answer->if_object();
  if (object == nullptr) return std::unexpected(std::string(words.missing));
  // An error wins over a token in the same answer. With "error" as "invalid_grant" and
  // "error_description" as "code expired", the token endpoint's text becomes "token endpoint
  // returned invalid_grant: code expired"; without a description it ends after the colon and
  // space. An "error" that is not a text is passed over and the token is looked for.
  if (const auto* error = object->if_contains("error"); error != nullptr && error->is_string()) {
    std::string message = std::string(words.endpoint_error) + std::string(error->get_string()) + ": ";
    if (const auto* description = object->if_contains("error_description");
        description != nullptr && description->is_string()) {
      message += description->get_string();
    }
    return std::unexpected(std::move(message));
  }
  if (const auto* token = object->if_contains(words.member); token != nullptr && token->is_string()) {
    return std::string(token->get_string());
  }
  return std::unexpected(std::string(words.missing));
}

// The body of a POST to one token endpoint, or the failure text: `transport` + the
// client's text when no answer came, `body_read` + it when the body broke off.
asio::awaitable<std::expected<std::string, std::string>> post_for_body(const runner::HttpPlatform& client,
                                                                      std::string url, std::string content_type,
                                                                      std::string body, std::string_view transport,
                                                                      std::string_view body_read) {
  runner::HttpRequest request{.url = std::move(url),
                              .method = "POST",
                              .headers = {{"content-type", std::move(content_type)}},
                              .body = std::move(body)};
  auto exchange = client.fetch_detailed(std::move(request));
  runner::DetailedFetchResult answer = co_await std::move(exchange);
  if (!answer) {
    // A known status means that the head of the answer had arrived, so the failure happened while
    // reading the body.
    const bool head_arrived = answer.error().status.has_value();
    co_return std::unexpected(std::string(head_arrived ? body_read : transport) + answer.error().text);
  }
  // The status of an answer is not looked at here: the body goes to the parser, which finds the
  // endpoint's own error text in it.
  co_return std::move(answer->body);
}

// Sends `name` with null to the page; a program without a page has nobody to tell.
std::expected<void, std::string> emit_to_page(const AccountApp& app, std::string_view name) {
  if (!app.kl.events) return {};
  return app.kl.events->emit(name, boost::json::value(nullptr));
}

// Closes the open account first when it is another one than `identity`'s.
asio::awaitable<void> close_other_account(const AccountApp& app, const SessionIdentity& identity) {
  if (!app.account) co_return;
  AccountState& record = *app.account;
  // False when no account is open, so signing in again to the same account, or with none open,
  // closes nothing.
  const auto is_other = [&] {
    const auto open = record.current_account();
    return open && open->id != identity.id;
  };
  // The first look is taken without the lock, which spares waiting for it when there is nothing to
  // close.
  if (!is_other()) co_return;
  auto locking = record.account_lock().lock();
  auto held = co_await std::move(locking);
  // Asked again under the lock: the stored-session task may have changed it meanwhile.
  if (is_other()) co_await kl_close_for_account_change(app);
}

// `held` stays in the coroutine's frame until the switch has finished, so no other holder of the
// account lock can step in between.
asio::awaitable<std::expected<void, std::string>> open_signed_in_account(const AccountApp& app,
                                                                         const SessionIdentity& identity) {
  if (!app.account) co_return std::unexpected(std::string(kNoAccountRecord));
  auto locking = app.account->account_lock().lock();
  auto held = co_await std::move(locking);
  auto switching = switch_account(app, identity, false);
  co_return co_await std::move(switching);
}

// Takes the shared pointer by value so that the coroutine's frame keeps the account's parts alive
// for the whole run; `sign_in_flow` itself only holds a reference to them.
asio::awaitable<CallbackResult> run_sign_in_flow(const auth::SignInApp& app,
                                                 std::shared_ptr<const SignInAccountApp> account,
                                                 auth::QueryParams query) {
  auto flow = sign_in_flow(app, *account, std::move(query));
  co_return co_await std::move(flow);
}

}  // namespace

// The state comes first because both kinds of callback need it to be matched with an attempt. An
// error is preferred to a code, so a query with state, error and code gives a `SignInError`.
std::expected<SignInCallback, std::string> parse_sign_in_callback(const auth::QueryParams& query) {
  const std::string* state = non_empty(query, "state");
  if (state == nullptr) return std::unexpected(std::string("callback missing state"));
  if (const std::string* error = non_empty(query, "error")) return SignInError{*error, *state};
  const std::string* code = non_empty(query, "code");
  if (code == nullptr) return std::unexpected(std::string("callback missing code"));
  return SignInCode{*code, *state};
}

// Narrows the server's error to the codes passed on as they are: "access_denied" stays, while
// "temporarily_unavailable", for example, becomes "server_error". The full original text still
// travels in the failure's message.
std::string sign_in_error_code(std::string_view error) {
  if (error == kGoogleAccountMismatch || error == "access_denied") return std::string(error);
  return std::string(kServerError);
}

// The fields of an OAuth authorization-code exchange with PKCE. The verifier has to be the one
// whose challenge opened the attempt, and the redirect address has to equal the one sent then, or
// the server refuses the code.
FormFields token_exchange_form(std::string_view redirect_uri, std::string_view code, std::string_view verifier) {
  return {{"grant_type", "authorization_code"},
          {"code", std::string(code)},
          {"code_verifier", std::string(verifier)},
          {"client_id", std::string(auth::kSignInClientId)},
          {"redirect_uri", std::string(redirect_uri)}};
}

std::expected<std::string, std::string> parse_token_answer(std::string_view body) {
  return parse_token_body(body, {"access_token", "invalid token response: ", "token endpoint returned ",
                                 "token response missing access_token"});
}

std::expected<std::string, std::string> parse_native_token_answer(std::string_view body) {
  return parse_token_body(body, {"token", "invalid native-token response: ", "native token endpoint returned ",
                                 "native-token response missing token"});
}

asio::awaitable<CallbackResult> sign_in_flow(const auth::SignInApp& app, const SignInAccountApp& account,
                                             auth::QueryParams query) {
  auto callback = parse_sign_in_callback(query);
  // A malformed callback is dropped before the pending attempt is touched, so the real callback
  // can still arrive and finish it.
  if (!callback) co_return auth::CallbackIgnored{std::move(callback.error())};
  const auto* error_callback = std::get_if<SignInError>(&*callback);
  const std::string& state = error_callback ? error_callback->state : std::get<SignInCode>(*callback).state;

  // The compare-and-take: of two callbacks racing on two connections one takes the
  // attempt, and from here on none is pending whatever happens next.
  std::optional<auth::PendingSignIn> attempt;
  // A failed take and an empty one differ: the first fails the sign-in, the second means that no
  // attempt matches this state and the callback is only ignored.
  if (app.pending) {
    auto taken = app.pending->take_if_state(state);
    if (!taken) co_return failed(std::move(taken.error()));
    attempt = std::move(*taken);
  }
  if (!attempt) {
    co_return auth::CallbackIgnored{error_callback ? "error callback with a state we didn't issue"
                                                   : "state mismatch or no pending sign-in"};
  }

  const AccountApp& program = account.account;
  // Handled after the take, so an error callback counts only with the state of the pending attempt
  // and then uses that attempt up.
  if (error_callback) {
    if (error_callback->error == kGoogleAccountMismatch) emit_google_account_mismatch(program);
    co_return failed("authorization server returned " + error_callback->error,
                     sign_in_error_code(error_callback->error));
  }
  const std::string& code = std::get<SignInCode>(*callback).code;

  auto base_url = auth::sign_in_base_url(app);
  if (!base_url) co_return failed(std::move(base_url.error()));
  // Trailing slashes are cut once here, and the token requests, the lookups and the ending of a
  // session all use this same base.
  const std::string base(net::without_trailing_slashes(*base_url));

  // One client for every request of this run; no time limit of its own.
  const runner::HttpPlatform client = auth::sign_in_service_client();

  std::string form;
  // Built again from the port that the attempt recorded, to match the address the browser was sent
  // to.
  const std::string redirect_uri = auth::loopback_redirect_uri(attempt->port);
  for (const auto& [name, value] : token_exchange_form(redirect_uri, code, attempt->verifier)) {
    auth::append_form_pair(form, name, value);
  }
  auto exchanging = post_for_body(client, net::join_base_and_path(base, "/api/auth/oauth2/token"),
                                  "application/x-www-form-urlencoded", std::move(form),
                                  "token exchange transport error: ", "token exchange body read error: ");
  auto exchange_body = co_await std::move(exchanging);
  if (!exchange_body) co_return failed(std::move(exchange_body.error()));
  auto access_token = parse_token_answer(*exchange_body);
  if (!access_token) co_return failed(std::move(access_token.error()));

  // The access token serves only this trade; the later calls use the session that comes back.
  boost::json::object native_request;
  native_request["access_token"] = *access_token;
  auto trading = post_for_body(client, net::join_base_and_path(base, "/api/native/token"), "application/json",
                               ovik_kl::js::compact_json_text(native_request), "native token transport error: ",
                               "native token body read error: ");
  auto native_body = co_await std::move(trading);
  if (!native_body) co_return failed(std::move(native_body.error()));
  auto parsed_session = parse_native_token_answer(*native_body);
  if (!parsed_session) co_return failed(std::move(parsed_session.error()));
  const std::string session = std::move(*parsed_session);

  // Ends the new session at the cloud once the program refuses it.
  const auto end_new_session = [&] { return auth::end_refused_session(client, base, session); };

  auto asking = auth::fetch_session_identity(client, base, session);
  const auth::SessionLookup found = co_await std::move(asking);
  // Two cases are refused: the lookup failed, or it worked and the cloud knows no account for the
  // session. Nothing has been stored yet, so ending the session is the only clean-up.
  if (!found || !*found) {
    co_await end_new_session();
    co_return failed("Zelto could not learn which account signed in: " +
                     (found ? std::string("the cloud does not know the new session") : found.error().message));
  }
  const SessionIdentity identity = **found;

  if (attempt->mode == "reconnect") {
    // A reconnect must reach the account whose session is stored; an unreadable or
    // missing stored session leaves nothing to compare with.
    std::function<std::expected<std::optional<std::string>, std::string>()> read = [reader = program.secrets] {
      // Without a secret reader the result is the same as for no stored session: the comparison is
      // skipped.
      if (!reader) return std::expected<std::optional<std::string>, std::string>(std::nullopt);
      return reader->read_session_secret();
    };
    auto reading = on_blocking(program, std::move(read));
    const auto stored = co_await std::move(reading);
    // Three layers have to hold before there is a text to compare: the job finished, the store
    // could be read, and a session was in it.
    if (stored && *stored && **stored) {
      auto comparing = auth::fetch_session_identity(client, base, ***stored);
      const auth::SessionLookup stored_account = co_await std::move(comparing);
      // A failed lookup refuses the reconnect, since the accounts could then not be told apart.
      if (!stored_account) {
        co_await end_new_session();
        co_return failed("could not compare the reconnect's account: " + stored_account.error().message);
      }
      // A stored session that the cloud no longer knows gives an empty answer, and the reconnect
      // goes on. Only a known and different account is refused, before the store is written.
      if (*stored_account && (*stored_account)->id != identity.id) {
        co_await end_new_session();
        emit_google_account_mismatch(program);
        co_return failed("the Google sign-in reached another Zelto account; the stored session stays",
                         kGoogleAccountMismatch);
      }
    }
  }

  // Comes before the write, so another account is closed by the time its stored session is
  // replaced.
  co_await close_other_account(program, identity);

  // Kept before the account opens, without holding the account lock across the keyring.
  std::function<std::expected<void, std::string>()> write = [&program, &session, &identity] {
    if (!program.write_secret) return std::expected<void, std::string>(std::unexpected(std::string(kNoSecretStore)));
    return program.write_secret(secrets::kSessionSecret, session_credential(session), account_identity_meta(identity));
  };
  auto writing = on_blocking(program, std::move(write));
  const auto written = co_await std::move(writing);
  // The outer failure is a job that did not finish; the store's own refusal is looked at after it.
  if (!written) co_return failed("secret store task failed: " + written.error());
  if (!*written) {
    const std::string& message = written->error();
    // The store's error is recognised by the start of its text, so the store's wording and this
    // prefix have to change together.
    if (message.starts_with("keyring_unavailable")) {
      // A page that cannot be told is only logged, because the sign-in fails with the store's
      // message either way.
      if (auto sent = emit_to_page(program, "keyring-unavailable"); !sent) {
        sign_in_log()->warn("could not tell the window that the keyring is not available: {}", sent.error());
      }
      if (app.window) app.window->show_main_window();
    }
    co_return failed(message);
  }

  auto opening = open_signed_in_account(program, identity);
  const auto opened = co_await std::move(opening);
  // Undoes the sign-in in two steps: the session leaves the store first and is then ended at the
  // cloud. The second step is taken whatever result the deletion reports.
  if (!opened) {
    std::function<std::expected<void, std::string>()> forget = [&program] {
      if (!program.delete_secret) return std::expected<void, std::string>();
      return program.delete_secret(secrets::kSessionSecret);
    };
    auto deleting = on_blocking(program, std::move(forget));
    co_await std::move(deleting);
    co_await end_new_session();
    co_return failed("the signed-in account did not open: " + opened.error());
  }

  // The sign-in starts the account's work itself, so a start still owed from an opening
  // before the window is owed no longer.
  if (program.account) program.account->deferred_start_pending.store(false);
  run_deferred_start(program);
  // An optional hook; a program that sets none goes on without it.
  if (account.push_channel_wake) account.push_channel_wake();

  // Sent last, so the page hears of the sign-in only when the session is stored and the account
  // open. In a program without a page this counts as sent.
  if (auto sent = emit_to_page(program, "signed-in"); !sent) co_return failed("emit signed-in failed: " + sent.error());
  co_return auth::CallbackCompleted{};
}

// The returned function owns a share of the account's parts and hands a further one to each run,
// so a run in progress does not depend on the function staying alive.
auth::SignInFlow make_sign_in_flow(std::shared_ptr<const SignInAccountApp> account) {
  return [account = std::move(account)](const auth::SignInApp& app, auth::QueryParams query) {
    return run_sign_in_flow(app, account, std::move(query));
  };
}

}  // namespace zelto::account
