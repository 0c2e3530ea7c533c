#include "app/src/auth/landing_url.hpp"

#include "app/src/net/base_address.hpp"

namespace zelto::auth {

std::string landing_success_url(std::string_view base, const std::optional<std::string>& scheme) {
  std::string url = net::join_base_and_path(base, "/authorized");
  if (scheme) url += "?open=" + *scheme;
  return url;
}

std::string landing_failure_url(std::string_view base, std::string_view code, const std::optional<std::string>& scheme) {
  std::string url = net::join_base_and_path(base, "/authorized?error=");
  url += code;
  // Only a mismatch sends the person back to the program, which has more to say about it.
  if (scheme && code == "google_account_mismatch") url += "&open=" + *scheme;
  return url;
}

}  // namespace zelto::auth
