#pragma once
// The second half of a browser sign-in: what one request to the loopback callback means,
// and, for the pending attempt's callback, the exchange of its code for a cloud session,
// the check of the account it reached, the keeping of the session in the keyring and the
// switch to that account.
//
// Invariants:
// - the first callback that brings the pending state ends the attempt, whatever follows;
//   a request that does not bring it changes nothing;
// - a session the program refuses after learning its account is ended at the cloud;
// - the session is kept in the keyring before its account opens, and deleted again when
//   that account does not open.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/account/account_switch.hpp"
#include "app/src/auth/callback_result.hpp"
#include "app/src/auth/form_encoding.hpp"
#include "app/src/auth/sign_in_app.hpp"

namespace zelto::account {

/// The authorization server granted a code.
struct SignInCode {
  std::string code;
  std::string state;
  friend bool operator==(const SignInCode&, const SignInCode&) = default;
};

/// The authorization server reports an error word.
struct SignInError {
  std::string error;
  std::string state;
  friend bool operator==(const SignInError&, const SignInError&) = default;
};

using SignInCallback = std::variant<SignInCode, SignInError>;

/// What the callback's query says, in this order: an absent or empty `state` is the
/// reason "callback missing state"; a non-empty `error` makes an error callback (even
/// beside a code); else an absent or empty `code` is "callback missing code".
std::expected<SignInCallback, std::string> parse_sign_in_callback(const auth::QueryParams& query);

/// "google_account_mismatch" and "access_denied" stay themselves; every other word is
/// "server_error".
std::string sign_in_error_code(std::string_view error);

using FormFields = std::vector<std::pair<std::string, std::string>>;

/// The code exchange's fields in the order they are sent: grant_type
/// "authorization_code", code, code_verifier, client_id "zelto-desktop", redirect_uri.
FormFields token_exchange_form(std::string_view redirect_uri, std::string_view code, std::string_view verifier);

/// The code exchange's answer body, whatever its status: the text under `access_token`
/// (empty accepted), or "invalid token response: " + the JSON reader's text, "token
/// endpoint returned " + `error` + ": " + `error_description` (empty when it is no text),
/// or "token response missing access_token".
std::expected<std::string, std::string> parse_token_answer(std::string_view body);

/// The native-token answer read the same way, under `token`, with "invalid native-token
/// response: ", "native token endpoint returned " and "native-token response missing
/// token".
std::expected<std::string, std::string> parse_native_token_answer(std::string_view body);

/// What the completion reaches of the program beyond the sign-in's own record.
struct SignInAccountApp {
  /// The account code's view of the program: the account record (null when this copy
  /// keeps no account data), the page's event channel, the blocking pool, the secret
  /// store's reading, writing and deleting, and the deferred start of an account's work.
  AccountApp account;
  /// Wakes the push channel so that it reconnects with the new session; empty when the
  /// program has none.
  std::function<void()> push_channel_wake;
};

/// The completion for one callback request with the decoded query `query`. Ignored for a
/// request that is not the pending attempt's callback; otherwise the attempt is taken
/// out and ends Completed ("account-changed" sent by the switch, then "signed-in") or
/// Failed with its message and landing-page code. Neither token call carries an
/// Authorization header, and the sign-in's client sets no time limit of its own. `app`
/// and `account` must outlive the operation.
boost::asio::awaitable<auth::CallbackResult> sign_in_flow(const auth::SignInApp& app, const SignInAccountApp& account,
                                                          auth::QueryParams query);

/// The completion the loopback server calls, sharing `account` with each run.
auth::SignInFlow make_sign_in_flow(std::shared_ptr<const SignInAccountApp> account);

}  // namespace zelto::account
