/*
 * Takes the first source that yields a value, the environment before the configuration; the test
 * of cloud_auth_url matters because calling an empty std::function throws.
 */
#include "app/src/auth/sign_in_base.hpp"

#include <utility>

#include "app/src/lib/gate_config.hpp"

namespace zelto::auth {

std::expected<std::string, std::string> sign_in_base_url(const SignInApp& app) {
  if (auto from_env = lib::cloud_auth_url_env()) return std::move(*from_env);
  if (app.cloud_auth_url) {
    if (auto configured = app.cloud_auth_url()) return std::move(*configured);
  }
  return std::unexpected(std::string(kCloudAuthUrlNotConfigured));
}

}  // namespace zelto::auth
