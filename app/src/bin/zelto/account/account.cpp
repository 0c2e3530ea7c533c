#include "app/src/bin/zelto/account/account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "app/src/auth/session_calls.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_env.hpp"
#include "app/src/net/base_address.hpp"
#include "app/src/net/credential_rules.hpp"
#include "connectors/runner/platform/url.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kGetSessionLimit{30};

std::optional<fs::path> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

// The XDG variable when it holds an absolute path, else `fallback` in the home folder.
std::optional<fs::path> xdg_folder(const FolderEnv& env, const char* variable, const char* fallback) {
  if (auto value = env.variable(variable); value && fs::path(*value).is_absolute()) return fs::path(*value);
  if (auto home = home_folder(env)) return *home / fallback;
  return std::nullopt;
}

std::string could_not_learn(std::string_view label, std::string_view why) {
  return "the tool could not learn whose data " + std::string(label) + " opens (" + std::string(why) +
         "); name the paths with --work-dir and --state-db to run without it";
}

// A plain-http base that names another computer would carry the bearer in clear. The
// parsed host is what counts, so user information ("http://127.0.0.1@elsewhere") never
// passes for this computer.
bool sends_bearer_in_clear(std::string_view base) {
  const auto url = runner::parse_url(base);
  return url && url->scheme == "http" && !net::local_cloud_endpoint(base);
}

}  // namespace

FolderEnv process_folder_env() {
  return FolderEnv{[](const char* name) { return kl::kl_env_text(name); }, user_database_home};
}

std::optional<fs::path> home_folder(const FolderEnv& env) {
  if (auto home = env.variable("HOME"); home && !home->empty()) return fs::path(*home);
  return env.user_database_home ? env.user_database_home() : std::nullopt;
}

std::optional<fs::path> platform_data_dir(const FolderEnv& env) {
  return xdg_folder(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> platform_config_dir(const FolderEnv& env) {
  return xdg_folder(env, "XDG_CONFIG_HOME", ".config");
}

std::expected<fs::path, std::string> app_dir(const std::optional<fs::path>& platform_folder, std::string_view kind,
                                             const AppIdentity& identity) {
  if (!platform_folder) {
    return std::unexpected("this platform reports no " + std::string(kind) + " dir; pass the path explicitly");
  }
  return *platform_folder / identity.identifier;
}

fs::path account_dir(const fs::path& folder, std::string_view account) { return folder / "accounts" / account; }

std::expected<fs::path, std::string> default_account_dir(const AppIdentity& identity, std::string_view account,
                                                         const FolderEnv& env) {
  auto data = app_dir(platform_data_dir(env), "data", identity);
  if (!data) return std::unexpected(std::move(data.error()));
  return account_dir(*data, account);
}

std::expected<account::old_data::OldDataSource, std::string> old_layout_paths(const AppIdentity& identity,
                                                                             const FolderEnv& env) {
  auto config = app_dir(platform_config_dir(env), "config", identity);
  if (!config) return std::unexpected(std::move(config.error()));
  auto data = app_dir(platform_data_dir(env), "data", identity);
  if (!data) return std::unexpected(std::move(data.error()));
  return account::old_data::OldDataSource{*config / "zelto-state.db", *data / "kl"};
}

std::optional<std::string> cloud_auth_url(bool production) {
  const bool built_in = production && !kProductionCloudAuthUrl.empty();
  return kl::kl_cloud_address(built_in ? std::optional<std::string>(kProductionCloudAuthUrl) : std::nullopt);
}

std::string missing_cloud_address_text(bool production) {
  if (production && kProductionCloudAuthUrl.empty()) return std::string(kNoProductionCloudText);
  return "CLOUD_AUTH_URL is not set: export it (for example CLOUD_AUTH_URL=" + std::string(kExampleCloudAuthUrl) +
         ") or put it in .env; Gmail token exchange goes through the cloud";
}

boost::asio::awaitable<std::expected<auth::SessionIdentity, std::string>> account_from_session(std::string bearer,
                                                                                               std::string label,
                                                                                               bool production) {
  const auto configured = cloud_auth_url(production);
  if (!configured) co_return std::unexpected(missing_cloud_address_text(production));
  std::string base(net::without_trailing_slashes(*configured));
  if (sends_bearer_in_clear(base)) {
    co_return std::unexpected(could_not_learn(label, "get-session transport error: plain http to another computer"));
  }
  std::optional<runner::HttpPlatform> client;
  try {
    client.emplace(auth::sign_in_service_client(kGetSessionLimit));
  } catch (const std::exception& error) {
    co_return std::unexpected(could_not_learn(label, std::string("transport: ") + error.what()));
  }
  // The platform writes no header to any log, so the bearer stays out of them.
  auto exchange = auth::fetch_session_identity(*client, std::move(base), std::move(bearer), auth::AccountIdForm::plain);
  auth::SessionLookup lookup = co_await std::move(exchange);
  if (!lookup) co_return std::unexpected(could_not_learn(label, lookup.error().message));
  if (!*lookup) {
    co_return std::unexpected("the cloud does not know " + label +
                              ": sign in again, or name the paths with --work-dir and --state-db");
  }
  co_return std::move(**lookup);
}

}  // namespace zelto::cli
