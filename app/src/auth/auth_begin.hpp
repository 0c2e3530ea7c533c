#pragma once
// The start of a browser sign-in (the page's `auth_begin` command): a fresh attempt with
// its own loopback server, port, PKCE verifier and state, recorded as the pending sign-in
// before the browser is sent to the cloud's authorization page.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/auth/sign_in_app.hpp"
#include "app/src/context/availability.hpp"

namespace zelto::auth {

/// The desktop program's OAuth client at the cloud, in the authorization request and the
/// code exchange alike.
inline constexpr std::string_view kSignInClientId = "zelto-desktop";

/// What the page gets back when the start fails: the network's refusal in this context,
/// or one message text.
using AuthBeginError = std::variant<context::NotAvailable, std::string>;

/// Runs the steps in order; the first that fails answers and nothing later runs:
/// 1. the network must be available (check_available), else its NotAvailable;
/// 2. `mode` must be exactly "signin", "signup" or "reconnect", else "invalid mode: " +
///    the quoted mode + " (expected "signin", "signup" or "reconnect")";
/// 3. sign_in_base_url, else its text;
/// 4. bind_loopback_listener, else its text;
/// 5. the verifier, its S256 challenge and the state;
/// 6. the authorization address: the base without its trailing "/" + "/authorize/begin",
///    parsed (else "invalid cloud auth url " + the quoted base + ": " + the parser's
///    text), with response_type, client_id, redirect_uri, code_challenge,
///    code_challenge_method, state, scope and mode appended, form-encoded, to any query
///    it already has;
/// 7. the loopback server is spawned;
/// 8. the attempt replaces the pending one, whose server is aborted (else "pending-auth
///    lock poisoned", and the new server runs on until its time-out);
/// 9. the browser is handed the address through the opener: the network again, then
///    "refused: only https URLs may be opened" for an address not beginning "https://",
///    then the opener's own error text. The attempt stays pending when this step fails.
/// It waits on nothing: the rest happens in the browser and the loopback server.
std::expected<void, AuthBeginError> auth_begin(const std::shared_ptr<const SignInApp>& app, std::string_view mode);

}  // namespace zelto::auth
