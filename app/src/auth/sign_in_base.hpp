#pragma once
// The base address of the cloud sign-in service, as the sign-in start, its completion
// and the loopback server's landing address take it.

#include <expected>
#include <string>
#include <string_view>

#include "app/src/auth/sign_in_app.hpp"

namespace zelto::auth {

inline constexpr std::string_view kCloudAuthUrlNotConfigured = "cloud auth url not configured";

/// The environment's CLOUD_AUTH_URL when it is set, valid UTF-8 and not empty; otherwise
/// the gate configuration's (app.cloud_auth_url); otherwise kCloudAuthUrlNotConfigured.
/// The value is taken unchanged: every user removes its trailing "/" itself.
std::expected<std::string, std::string> sign_in_base_url(const SignInApp& app);

}  // namespace zelto::auth
