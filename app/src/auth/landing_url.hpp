#pragma once
// The addresses of the cloud's landing page that the browser is sent to once a sign-in
// has ended. The code and the scheme go in as they are, without escaping.

#include <optional>
#include <string>
#include <string_view>

namespace zelto::auth {

/// base (every trailing "/" removed) + "/authorized", followed by "?open=" + scheme when
/// there is a scheme.
std::string landing_success_url(std::string_view base, const std::optional<std::string>& scheme);

/// base (every trailing "/" removed) + "/authorized?error=" + code, followed by "&open=" +
/// scheme only when there is a scheme and the code is "google_account_mismatch".
std::string landing_failure_url(std::string_view base, std::string_view code, const std::optional<std::string>& scheme);

}  // namespace zelto::auth
