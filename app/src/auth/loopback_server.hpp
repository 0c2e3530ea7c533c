#pragma once
// The HTTP/1.1 server on 127.0.0.1 that receives the browser's redirect of one sign-in
// attempt: it hands the callback's query to the sign-in completion, raises the main
// window when the sign-in completed, sends the browser on to the cloud's landing page and
// then closes its port. One server per attempt; nothing carries over between attempts.
//
// Invariants:
// - exactly one request of a server wins the redirect (`callback_taken`); every later
//   request of that server, on any connection, is answered 404;
// - at most 32 connections are served at once; the permit is taken before each accept,
//   so further clients wait in the kernel's queue;
// - the server stops when the connection that delivered the redirect has closed, on an
//   accept error, after its time-out, or when aborted; its end never cancels the
//   connections still running.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/auth/loopback_listener.hpp"
#include "app/src/auth/sign_in_app.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::auth {

/// The log target of the loopback server (the completion's lines use kAuthLogTarget).
inline constexpr std::string_view kLoopbackLogTarget = "app_lib::loopback";

/// The only path served.
inline constexpr std::string_view kCallbackPath = "/callback";

/// The redirect address of the attempt whose server listens on `port`: the sign-in start
/// sends it in the authorization request and the code exchange sends it again, and the
/// cloud requires the two to be the same text.
inline std::string loopback_redirect_uri(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);
}

namespace detail {
struct LoopbackServerControl;
}

/// The handle of one running `loopback_server` task; copies share it.
class LoopbackServerHandle {
 public:
  /// Asks the server task to end; it does at its next suspension point, closing its
  /// port. Connections still running go on. Any thread may call it, any number of times.
  void abort() const;

  /// Raised once the server task has ended and its port is closed.
  ovik_kl::engine::WatchReceiver finished() const;

 private:
  friend LoopbackServerHandle spawn_loopback_server(std::shared_ptr<const SignInApp> app, LoopbackListener listener);
  explicit LoopbackServerHandle(std::shared_ptr<detail::LoopbackServerControl> control) : control_(std::move(control)) {}
  std::shared_ptr<detail::LoopbackServerControl> control_;
};

/// Spawns `loopback_server` on app->executor with the bound listener and answers its
/// handle. The server adopts the listener (logging "loopback listener adopt failed: " and
/// ending when it cannot), serves connections until one of the ends above, and logs
/// "loopback callback timed out after " + the configured whole seconds + "s; releasing
/// the port" when its time-out ends it.
LoopbackServerHandle spawn_loopback_server(std::shared_ptr<const SignInApp> app, LoopbackListener listener);

}  // namespace zelto::auth
