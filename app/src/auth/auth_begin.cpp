/*
 * Turns one sign-in request into a loopback server, a pending record and an opened browser page,
 * returning early at the first error. The listener is bound before the address is built because
 * its port goes into redirect_uri. Only the challenge and the state travel in that address; the
 * verifier stays behind in the pending record, next to the same state, for the callback to be
 * matched and completed later.
 */
#include "app/src/auth/auth_begin.hpp"

#include "app/src/auth/loopback_server.hpp"
#include "app/src/auth/pending_auth.hpp"
#include "app/src/auth/pkce.hpp"
#include "app/src/auth/sign_in_base.hpp"
#include "app/src/lib/quoted_literal.hpp"
#include "app/src/net/base_address.hpp"
#include "connectors/runner/platform/url.hpp"

namespace zelto::auth {

namespace {

bool is_sign_in_mode(std::string_view mode) { return mode == "signin" || mode == "signup" || mode == "reconnect"; }

// The same checks as the page's open_external command, then the desktop's opener.
std::expected<void, AuthBeginError> open_in_browser(const SignInApp& app, const std::string& url) {
  // Checked again although auth_begin has already asked: the answer may have changed while the
  // attempt was being set up.
  if (auto available = context::check_available(app.context.get(), context::OptionalPart::network); !available) {
    return std::unexpected(AuthBeginError(std::move(available.error())));
  }
  // A may_open_url set on the app replaces the library's check entirely instead of adding to it; a
  // refusal gives the same text either way.
  const bool may_open = app.may_open_url ? app.may_open_url(url) : lib::may_open_in_browser(url);
  if (!may_open) return std::unexpected(AuthBeginError(std::string(lib::kOnlyHttpsUrlsRefusal)));
  if (auto opened = app.window->open_external_url(url); !opened) {
    return std::unexpected(AuthBeginError(std::move(opened.error())));
  }
  return {};
}

}  // namespace

std::expected<void, AuthBeginError> auth_begin(const std::shared_ptr<const SignInApp>& app, std::string_view mode) {
  if (auto available = context::check_available(app->context.get(), context::OptionalPart::network); !available) {
    return std::unexpected(AuthBeginError(std::move(available.error())));
  }
  // The comparison is exact, so "SignIn" or an empty mode is refused here, before a port is bound
  // or the pending sign-in is touched.
  if (!is_sign_in_mode(mode)) {
    return std::unexpected(AuthBeginError("invalid mode: " + lib::quoted_literal(mode) +
                                          " (expected \"signin\", \"signup\" or \"reconnect\")"));
  }
  auto base = sign_in_base_url(*app);
  if (!base) return std::unexpected(AuthBeginError(std::move(base.error())));
  auto listener = bind_loopback_listener();
  if (!listener) return std::unexpected(AuthBeginError(std::move(listener.error())));

  std::string verifier = random_pkce_value();
  // Derived while the verifier is still intact; the verifier itself is moved into the pending
  // record further down.
  const std::string challenge = pkce_challenge(verifier);
  std::string state = random_pkce_value();
  // Read now because the listener is moved into the server later, while the port is still needed
  // for the record.
  const std::uint16_t port = listener->port();
  const std::string redirect_uri = loopback_redirect_uri(port);

  const std::string_view trimmed_base = net::without_trailing_slashes(*base);
  auto address = runner::parse_url(net::join_base_and_path(trimmed_base, "/authorize/begin"));
  if (!address) {
    // The listener closes as it goes out of scope.
    return std::unexpected(AuthBeginError("invalid cloud auth url " + lib::quoted_literal(trimmed_base) + ": " +
                                          std::string(runner::url_error_text(address.error()))));
  }
  // Starts from the query the base address already carries, if there is one; append_form_pair adds
  // "&" only when something precedes it, so both cases join correctly.
  std::string query = address->query.value_or("");
  append_form_pair(query, "response_type", "code");
  append_form_pair(query, "client_id", kSignInClientId);
  append_form_pair(query, "redirect_uri", redirect_uri);
  append_form_pair(query, "code_challenge", challenge);
  append_form_pair(query, "code_challenge_method", "S256");
  append_form_pair(query, "state", state);
  // The space is form-encoded, so this pair goes out as scope=profile+email.
  append_form_pair(query, "scope", "profile email");
  append_form_pair(query, "mode", mode);
  address->query = std::move(query);
  const std::string authorization_url = address->href();

  LoopbackServerHandle server = spawn_loopback_server(app, std::move(*listener));
  // The record is in place before the browser is asked, so this attempt's callback always
  // finds it.
  auto stored = app->pending->replace(
      PendingSignIn{std::move(verifier), std::move(state), std::string(mode), std::move(server), port});
  // Returning here keeps the browser closed: without a stored verifier and state, its callback
  // could not be completed.
  if (!stored) return std::unexpected(AuthBeginError(std::move(stored.error())));
  return open_in_browser(*app, authorization_url);
}

}  // namespace zelto::auth
