#pragma once
// Whose data the tool works on: the app identity it runs as (the installed app or the
// development app, read from the desktop program's embedded configurations), the secret
// store as the tool uses it, the one rule for the session bearer (the environment before
// the keyring), the world guard every run passes before it opens a ledger, and the texts
// of the whose-data decision.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/account/old_data.hpp"
#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/kl/ai_relay.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "connectors/email/keychain_reader.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::secrets {
class SecretStore;
}  // namespace zelto::secrets

namespace zelto::cli {

// ---------------------------------------------------------------------------------------
// The app identity.

/// The app whose data the tool uses. `identifier` (never empty) is the keyring service
/// name of every secret and the folder name under the platform's data and configuration
/// folders; `product_name` is the configuration's "productName" (empty without one).
struct AppIdentity {
  std::string identifier;
  std::string product_name;
  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

/// Reads an application configuration text: its top-level "identifier" when that is a
/// text that is not empty, else "the config names no identifier"; a text that is not JSON
/// fails with "the text is not an application configuration: " and the reader's message.
std::expected<AppIdentity, std::string> read_app_identity(std::string_view config_text);

/// The installed app ("works.quenth.zelto", "Zelto"), from its embedded configuration. An
/// embedded text that does not read is a fault of the build: the process stops with a
/// message naming the installed app.
AppIdentity production_identity();

/// The development app ("works.quenth.zelto.dev", "Zelto Dev"); the same fault rule,
/// naming the development app.
AppIdentity development_identity();

/// The identity `--production` chooses: the installed app with it, the development app
/// without.
AppIdentity app_identity(bool production);

// ---------------------------------------------------------------------------------------
// The secret store as the tool uses it.

/// The process's secret store seen through what the tool needs of it: its reads, its
/// binding to the identity, and its current account. The run hands the process's store;
/// a test hands a table of its own that counts the calls.
class ToolSecretStore : public secrets::SecretReader {
 public:
  /// Binds the store to the keyring service `service` (once per process).
  virtual std::expected<void, std::string> bind(std::string_view service) = 0;
  /// The account whose keyring entries are read, or none.
  virtual std::optional<std::string> current_account() = 0;
  /// Makes `account` the current account and forgets the cached secrets of the last one.
  virtual void set_account(std::optional<std::string_view> account) = 0;
};

/// The process's store (`process_secret_store`) behind the interface.
std::shared_ptr<ToolSecretStore> process_tool_secrets();

/// A store of the caller's own behind the interface; the store must outlive it.
std::shared_ptr<ToolSecretStore> store_tool_secrets(secrets::SecretStore& store);

/// Chooses the identity for `production` and binds `secrets` to its identifier, before
/// anything is read from the keychain. The binding's failure text is the run's.
std::expected<AppIdentity, std::string> bind_app_identity(bool production, ToolSecretStore& secrets);

// ---------------------------------------------------------------------------------------
// The session bearer.

/// The variable that hands the tool a session where no keyring is available.
inline constexpr std::string_view kSessionBearerVariable = "ZELTO_SESSION_BEARER";

/// A bearer; none (nobody is signed in and none was given); or the failure text.
using BearerRead = std::expected<std::optional<std::string>, std::string>;

/// `ZELTO_SESSION_BEARER` when it is set, valid UTF-8 and not empty (untrimmed); else the
/// stored session's token from the keyring (none when nothing is stored). A keyring
/// failure is "keychain: <its text>; set `ZELTO_SESSION_BEARER` to skip the keychain".
/// Blocks on the keyring; belongs on a blocking thread.
BearerRead read_session_bearer(secrets::SecretReader& secrets);

/// `read_session_bearer` as one job on `pool`, awaited, so that no thread that drives
/// tasks waits on the keyring. A job that did not finish is "the keychain read did not
/// finish: " and its failure; otherwise the job's own outcome.
boost::asio::awaitable<BearerRead> await_keychain_read(ovik_kl::engine::BlockingPool& pool,
                                                       std::shared_ptr<secrets::SecretReader> secrets);

/// The synchronous session provider: a new `read_session_bearer` on every call (the AI
/// relay runs it on its blocking pool).
kl::SessionTokenReader session_bearer_provider(std::shared_ptr<secrets::SecretReader> secrets);

/// The asynchronous session provider (the Gmail source's): a new `await_keychain_read` on
/// `pool` on every call; keeps nothing between calls. `pool` must outlive it.
std::shared_ptr<email::KeychainReader> keychain_session_provider(std::shared_ptr<secrets::SecretReader> secrets,
                                                                 ovik_kl::engine::BlockingPool& pool);

// ---------------------------------------------------------------------------------------
// The world guard.

/// With `--world`: "this build has no simulated worlds", before any folder is looked at.
/// Without it: `refuse_world_written_data` of the ledger folder and the state database,
/// passed on unchanged.
std::expected<void, std::string> guard_world_paths(const Cli& cli, const std::filesystem::path& ledger_folder,
                                                   const std::filesystem::path& state_db);

// ---------------------------------------------------------------------------------------
// The whose-data texts and the AI key's account.

/// The signed-in account the run opens. `from_stored_session` is true when the session
/// came from the keychain's stored session, false when it was given in
/// `ZELTO_SESSION_BEARER`.
struct ToolAccount {
  std::string id;
  /// Empty when the stored session's attributes name none.
  std::string email;
  bool from_stored_session = false;
  friend bool operator==(const ToolAccount&, const ToolAccount&) = default;
};

/// The text for "nobody is signed in": the installed app's with `--production`, else the
/// development app's.
std::string not_signed_in_error(const Cli& cli);

/// None when `account_folder` exists, or when the old layout holds no data of this
/// account (`old_data_matches_account`: a stored session claims data not yet moved
/// outright; a session from the environment only when the address recorded with it is
/// the account's, ASCII case aside). Otherwise the text that the data belongs to the
/// account's address (its id when no address is known) and has not been moved yet.
std::optional<std::string> unmigrated_data_error(const ToolAccount& account,
                                                 const std::filesystem::path& account_folder,
                                                 const account::old_data::OldDataSource& old_layout);

/// When `secrets` has no current account, makes the account that the stored session's
/// attributes name the current one, so that the AI key is read under it. A keychain
/// failure prints "keychain: <its text>; no account for the AI key" on standard error.
/// Never fails; blocks on the keyring.
void read_ai_account(ToolSecretStore& secrets, Output& output);

}  // namespace zelto::cli
