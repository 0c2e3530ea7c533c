#pragma once
// Where an account's data lies for the tool, and whose session a bearer is. The folders
// are the desktop program's: the platform's data and configuration folders (the XDG
// rules), the identity's folder in each, and one folder per account under "accounts".
// Nothing here creates or checks a folder. The session lookup asks the cloud sign-in
// service once, without retry, and words every failure with the way to run without it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/account/old_data.hpp"
#include "app/src/auth/session_identity.hpp"
#include "app/src/bin/zelto/account/identity.hpp"
#include "app/src/lib/gate_config.hpp"

namespace zelto::cli {

// ---------------------------------------------------------------------------------------
// Platform folders.

/// What the folder lookups read of the process: its environment and the user database.
struct FolderEnv {
  /// An environment variable; none when unset or not valid UTF-8.
  std::function<std::optional<std::string>(const char* name)> variable;
  /// The home folder of the user's entry in the system's user database, if any.
  std::function<std::optional<std::filesystem::path>()> user_database_home;
};

/// The process's environment and the user database entry of its real user.
FolderEnv process_folder_env();

/// `HOME` when it is set and not empty, else the user database's home folder, else none.
std::optional<std::filesystem::path> home_folder(const FolderEnv& env = process_folder_env());

/// `XDG_DATA_HOME` when it holds an absolute path, else ".local/share" in the home
/// folder, else none.
std::optional<std::filesystem::path> platform_data_dir(const FolderEnv& env = process_folder_env());

/// `XDG_CONFIG_HOME` when it holds an absolute path, else ".config" in the home folder,
/// else none.
std::optional<std::filesystem::path> platform_config_dir(const FolderEnv& env = process_folder_env());

/// The platform folder joined with the identity's identifier, or "this platform reports
/// no <kind> dir; pass the path explicitly" when the platform reports none (`kind` is
/// "config" or "data").
std::expected<std::filesystem::path, std::string> app_dir(const std::optional<std::filesystem::path>& platform_folder,
                                                          std::string_view kind, const AppIdentity& identity);

/// `folder`/accounts/`account`.
std::filesystem::path account_dir(const std::filesystem::path& folder, std::string_view account);

/// The account's folder in the identity's data folder: DATA/<identifier>/accounts/<account>,
/// or the `app_dir` text for "data". The account must already be a checked account id.
std::expected<std::filesystem::path, std::string> default_account_dir(const AppIdentity& identity,
                                                                      std::string_view account,
                                                                      const FolderEnv& env = process_folder_env());

/// Where the data of the layout before per-account folders lies: CONFIG/<identifier>/
/// zelto-state.db and DATA/<identifier>/kl; the `app_dir` text of the first folder
/// ("config", then "data") the platform does not report.
std::expected<account::old_data::OldDataSource, std::string> old_layout_paths(
    const AppIdentity& identity, const FolderEnv& env = process_folder_env());

// ---------------------------------------------------------------------------------------
// The cloud sign-in service and the session lookup.

/// The cloud sign-in service of the installed app, as its built-in gate configuration
/// names it; empty when the build names none.
inline constexpr std::string_view kProductionCloudAuthUrl = lib::kProductionCloudAuthUrl;

/// The address the missing-address text gives as its example: the build's production
/// address, or a reserved name that never resolves when the build names none.
inline constexpr std::string_view kExampleCloudAuthUrl =
    kProductionCloudAuthUrl.empty() ? std::string_view("https://cloud.example") : kProductionCloudAuthUrl;

/// The refusal of `--production` where it needs the installed app's cloud service and
/// the build names none.
inline constexpr std::string_view kNoProductionCloudText =
    "--production needs the installed app's cloud service, and this build names none: build it with "
    "-DZELTO_CLOUD_URL=https://<host>, or export CLOUD_AUTH_URL";

/// The labels that say where a bearer came from.
inline constexpr std::string_view kEnvSessionLabel = "the session in `ZELTO_SESSION_BEARER`";
inline constexpr std::string_view kStoredSessionLabel = "the stored session";

/// The cloud sign-in service's base address: `CLOUD_AUTH_URL` when it is set and not
/// empty; else, for the installed app only, the built-in configuration's; else none.
std::optional<std::string> cloud_auth_url(bool production);

/// The failure when no base address is known; it names the address of this deployment as
/// the example (kExampleCloudAuthUrl). For the installed app of a build that names no
/// production cloud, kNoProductionCloudText.
std::string missing_cloud_address_text(bool production = false);

/// Asks the cloud whose session `bearer` is: one GET of "/api/auth/get-session" (every
/// trailing "/" of the base removed first) with the bearer, a 30-second limit for the
/// whole exchange and no retry. The bearer goes only over https, or over plain http to
/// this computer; a plain-http base that names another computer sends nothing. Answers
/// the account (a checked account id and a non-empty address), or the failure text: the
/// missing-address text; "the cloud does not know <label>: ..." for an answer of null;
/// otherwise "the tool could not learn whose data <label> opens (<why>); name the paths
/// with --work-dir and --state-db to run without it".
boost::asio::awaitable<std::expected<auth::SessionIdentity, std::string>> account_from_session(std::string bearer,
                                                                                               std::string label,
                                                                                               bool production);

}  // namespace zelto::cli
