#include "app/src/auth/sign_in_base.hpp"

#include <cstdlib>

#include "kl/js/utf16.hpp"

namespace zelto::auth {

std::expected<std::string, std::string> sign_in_base_url(const SignInApp& app) {
  if (const char* env = std::getenv("CLOUD_AUTH_URL")) {
    const std::string_view value(env);
    if (!value.empty() && ovik_kl::js::is_valid_utf8(value)) return std::string(value);
  }
  if (app.cloud_auth_url) {
    if (auto configured = app.cloud_auth_url()) return std::move(*configured);
  }
  return std::unexpected(std::string(kCloudAuthUrlNotConfigured));
}

}  // namespace zelto::auth
