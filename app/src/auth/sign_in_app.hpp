#pragma once
// The running program as the browser sign-in sees it: what the shell hands this layer in
// place of its application handle. One record per program, shared by the sign-in start,
// the loopback server and the sign-in completion.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/auth/callback_result.hpp"
#include "app/src/auth/deep_link_scheme.hpp"
#include "app/src/auth/form_encoding.hpp"
#include "app/src/lib/window_interface.hpp"
#include "app/src/world/context_state.hpp"

namespace zelto::auth {

class PendingAuthState;
struct SignInApp;

/// The sign-in completion: decides what one callback request means and carries the
/// sign-in out. It runs inside a connection task of the loopback server.
using SignInFlow = std::function<boost::asio::awaitable<CallbackResult>(const SignInApp&, QueryParams)>;

/// The loopback server's time limits; tests shorten them.
struct LoopbackTimeouts {
  /// The whole accept loop of one server, from the moment its task starts.
  std::chrono::steady_clock::duration server = std::chrono::seconds(900);
  /// A connection that has not delivered a complete request head within this is closed.
  std::chrono::steady_clock::duration request_head = std::chrono::seconds(30);
};

struct SignInApp {
  /// The asynchronous runtime the loopback server and its connections run on.
  boost::asio::any_io_executor executor;
  /// The registered context record; null when none is registered (everything available).
  std::shared_ptr<const world::ContextState> context;
  /// The shell's windows and the browser opener.
  std::shared_ptr<lib::WindowInterface> window;
  /// Whether the sign-in address may be handed to the opener; empty: https only
  /// (lib::may_open_in_browser). A test host whose cloud is a plain-HTTP fake on
  /// loopback, and whose opener is no browser, also lets that cloud's addresses through.
  std::function<bool(std::string_view url)> may_open_url;
  /// The gate configuration's CLOUD_AUTH_URL without override (the resource file's value
  /// when it is a JSON text); none when absent. It has no built-in default.
  std::function<std::optional<std::string>()> cloud_auth_url;
  /// The application configuration's plugin settings.
  PluginSettings plugins;
  /// The one pending browser sign-in.
  std::shared_ptr<PendingAuthState> pending;
  SignInFlow sign_in_flow;
  LoopbackTimeouts loopback;
};

}  // namespace zelto::auth
