#pragma once
// What the sign-in completion answers for one request to the loopback callback, from
// which the loopback server builds its answer to the browser.

#include <string>
#include <variant>

namespace zelto::auth {

/// A failed sign-in: the message goes to the log, the short code (such as "server_error",
/// "access_denied" or "google_account_mismatch") to the cloud's landing page.
struct SignInFailure {
  std::string message;
  std::string code;
  friend bool operator==(const SignInFailure&, const SignInFailure&) = default;
};

/// The request is not this attempt's callback: answer 404 and keep waiting.
struct CallbackIgnored {
  std::string reason;
  friend bool operator==(const CallbackIgnored&, const CallbackIgnored&) = default;
};

/// The account is signed in and open: redirect to the success landing page.
struct CallbackCompleted {
  friend bool operator==(const CallbackCompleted&, const CallbackCompleted&) = default;
};

/// The attempt is over and failed: redirect to the failure landing page with the code.
struct CallbackFailed {
  SignInFailure failure;
  friend bool operator==(const CallbackFailed&, const CallbackFailed&) = default;
};

using CallbackResult = std::variant<CallbackIgnored, CallbackCompleted, CallbackFailed>;

}  // namespace zelto::auth
