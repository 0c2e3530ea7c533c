/*
 * Turns an embedded configuration into the identifier that names the keyring service, and reads
 * the session bearer and the account through a store bound to it. `bind_app_identity` has to come
 * before the first keyring read, because the binding decides which service's entries are seen. The
 * synchronous and the asynchronous provider both end in `read_session_bearer`, so the environment
 * wins over the keyring on either path. Ordinary failures travel back as texts in `std::expected`;
 * an embedded configuration that does not read stops the process instead.
 */
#include "app/src/bin/zelto/account/identity.hpp"

#include <exception>
#include <utility>

#include "app/src/account/account_record.hpp"
#include "app/src/kl/kl_env.hpp"
#include "app/src/lib/app_configs.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/world/written_data.hpp"
#include "kl/js/json.hpp"

namespace zelto::cli {
namespace {

constexpr std::string_view kNoIdentifier = "the config names no identifier";

// The text is built into the program, so nobody can correct it at run time and no error is handed
// back. The dereference after the check relies on `fatal_fault` not returning. `which` serves only
// the message.
AppIdentity embedded_identity(std::string_view config_text, std::string_view which) {
  auto identity = read_app_identity(config_text);
  if (!identity) {
    ovik_kl::engine::fatal_fault("the embedded configuration of the " + std::string(which) +
                                 " carries no app identity: " + identity.error());
  }
  return std::move(*identity);
}

// A forwarding shell without state of its own: the binding, the cache and the current account live
// in the store behind it, so two shells over one store see each other's changes. It holds a
// reference, not a share.
class StoreToolSecrets final : public ToolSecretStore {
 public:
  explicit StoreToolSecrets(secrets::SecretStore& store) : store_(store) {}

  std::expected<std::optional<secrets::StoredSecret>, std::string> read_secret(std::string_view name) override {
    return store_.read_secret(name);
  }
  std::expected<std::optional<std::string>, std::string> read_session_secret() override {
    return store_.read_session_secret();
  }
  std::expected<void, std::string> bind(std::string_view service) override { return store_.bind(service); }
  std::optional<std::string> current_account() override { return store_.current_account(); }
  void set_account(std::optional<std::string_view> account) override { store_.set_account(account); }

 private:
  secrets::SecretStore& store_;
};

class KeychainSessionProvider final : public email::KeychainReader {
 public:
  KeychainSessionProvider(std::shared_ptr<secrets::SecretReader> secrets, ovik_kl::engine::BlockingPool& pool)
      : secrets_(std::move(secrets)), pool_(pool) {}

  // The coroutine reads the members through `this` when it first runs, so the provider must still
  // be alive then. `await_keychain_read` takes its own share of the secrets by value.
  boost::asio::awaitable<email::SessionRead> session_bearer() const override {
    auto read = await_keychain_read(pool_, secrets_);
    BearerRead bearer = co_await std::move(read);
    co_return bearer;
  }

 private:
  std::shared_ptr<secrets::SecretReader> secrets_;
  ovik_kl::engine::BlockingPool& pool_;
};

}  // namespace

std::expected<AppIdentity, std::string> read_app_identity(std::string_view config_text) {
  auto config = ovik_kl::js::parse_json(config_text);
  if (!config) return std::unexpected("the text is not an application configuration: " + config.error());
  // JSON that parses but is no object gives null here and ends in the same text as a missing
  // identifier: `[]`, `{}` and `{"identifier": 7}` all give `kNoIdentifier`, while a cut-off `{`
  // fails in the parser above.
  const auto* object = config->if_object();
  const auto* identifier = object != nullptr ? object->if_contains("identifier") : nullptr;
  if (identifier == nullptr || !identifier->is_string() || identifier->get_string().empty()) {
    return std::unexpected(std::string(kNoIdentifier));
  }
  AppIdentity identity{std::string(identifier->get_string()), {}};
  // `object` cannot be null here, since the identifier was found through it. A product name that
  // is missing or not a text leaves the field empty and is no failure.
  if (const auto* name = object->if_contains("productName"); name != nullptr && name->is_string()) {
    identity.product_name = std::string(name->get_string());
  }
  return identity;
}

AppIdentity production_identity() { return embedded_identity(lib::production_app_config(), "installed app"); }

AppIdentity development_identity() { return embedded_identity(lib::development_app_config(), "development app"); }

AppIdentity app_identity(bool production) { return production ? production_identity() : development_identity(); }

std::shared_ptr<ToolSecretStore> process_tool_secrets() {
  return std::make_shared<StoreToolSecrets>(secrets::process_secret_store());
}

std::shared_ptr<ToolSecretStore> store_tool_secrets(secrets::SecretStore& store) {
  return std::make_shared<StoreToolSecrets>(store);
}

// The identity is returned only after the binding succeeded, so a caller that holds one from here
// also holds a bound store.
std::expected<AppIdentity, std::string> bind_app_identity(bool production, ToolSecretStore& secrets) {
  AppIdentity identity = app_identity(production);
  if (auto bound = secrets.bind(identity.identifier); !bound) return std::unexpected(std::move(bound.error()));
  return identity;
}

BearerRead read_session_bearer(secrets::SecretReader& secrets) {
  // `data()` ends in a null character because the view covers a whole string literal; a view cut
  // from a longer text would not. An empty variable counts as not given and falls through to the
  // keyring.
  if (auto given = kl::kl_env_text(kSessionBearerVariable.data()); given && !given->empty()) {
    return std::optional<std::string>(std::move(*given));
  }
  auto stored = secrets.read_session_secret();
  if (!stored) {
    return std::unexpected("keychain: " + stored.error() + "; set `" + std::string(kSessionBearerVariable) +
                           "` to skip the keychain");
  }
  // An empty inner optional passes through as success: nobody signed in is an answer, not a
  // failure.
  return std::move(*stored);
}

boost::asio::awaitable<BearerRead> await_keychain_read(ovik_kl::engine::BlockingPool& pool,
                                                       std::shared_ptr<secrets::SecretReader> secrets) {
  // The job owns what it writes to, so a waiter dropped meanwhile leaves it nothing
  // dangling.
  auto outcome = std::make_shared<std::optional<BearerRead>>();
  // Stays empty unless the pool or the job throws; a keyring failure is a value inside `outcome`
  // and never comes this way.
  std::string failure;
  try {
    auto job = pool.run([outcome, secrets] { outcome->emplace(read_session_bearer(*secrets)); });
    co_await std::move(job);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "an unknown fault";
  }
  // The outcome decides, not the failure text: a bearer that the job wrote is returned even if the
  // wait threw afterwards.
  if (!*outcome) co_return std::unexpected("the keychain read did not finish: " + failure);
  co_return std::move(**outcome);
}

// The function keeps a share of the secrets, so it may outlive the caller's handle. It blocks
// whichever thread calls it.
kl::SessionTokenReader session_bearer_provider(std::shared_ptr<secrets::SecretReader> secrets) {
  return [secrets = std::move(secrets)] { return read_session_bearer(*secrets); };
}

std::shared_ptr<email::KeychainReader> keychain_session_provider(std::shared_ptr<secrets::SecretReader> secrets,
                                                                 ovik_kl::engine::BlockingPool& pool) {
  return std::make_shared<KeychainSessionProvider>(std::move(secrets), pool);
}

std::expected<void, std::string> guard_world_paths(const Cli& cli, const std::filesystem::path& ledger_folder,
                                                   const std::filesystem::path& state_db) {
  if (cli.world) return std::unexpected(std::string("this build has no simulated worlds"));
  return world::refuse_world_written_data(ledger_folder, state_db);
}

std::string not_signed_in_error(const Cli& cli) {
  if (cli.production) {
    return "nobody is signed in to Zelto, so the tool does not know whose data to open: sign in in the installed "
           "app, set ZELTO_SESSION_BEARER, or name the state database with --state-db";
  }
  return "nobody is signed in to Zelto Dev, so the tool does not know whose data to open: sign in with `npm run "
         "app`, set ZELTO_SESSION_BEARER, or name the ledger and the state database with --work-dir and --state-db";
}

std::optional<std::string> unmigrated_data_error(const ToolAccount& account,
                                                 const std::filesystem::path& account_folder,
                                                 const account::old_data::OldDataSource& old_layout) {
  namespace old_data = account::old_data;
  // An existing account folder settles the matter even when old data still lies beside it. With
  // neither folder nor old data the account is simply new. Only the remaining case, old data
  // without an account folder, needs the owner compared.
  if (old_data::path_present(account_folder) || !old_data::any_path_exists(old_layout)) return std::nullopt;
  const auth::SessionIdentity identity{account.id, account.email};
  if (!old_data::old_data_matches_account(old_layout, identity, account.from_stored_session)) return std::nullopt;
  const std::string& owner = account.email.empty() ? account.id : account.email;
  return "the data from an earlier version of Zelto belongs to " + owner +
         ", and Zelto has not moved it into the account's folder yet: open Zelto one time, then run the command "
         "again, or name the paths with --work-dir and --state-db";
}

// Has to run before the AI key is read, as `choose_key` does, because the key is looked up under
// the current account. An account that is already set stays untouched.
void read_ai_account(ToolSecretStore& secrets, Output& output) {
  if (secrets.current_account()) return;
  auto session = secrets.read_secret(secrets::kSessionSecret);
  if (!session) {
    output.err("keychain: " + session.error() + "; no account for the AI key\n");
    return;
  }
  // No stored session is an ordinary state, so nothing is printed. Attributes that name no account
  // are passed over just as quietly below, and the store then stays without a current account.
  if (!*session) return;
  if (auto identity = account::account_identity_from_json((*session)->meta)) secrets.set_account(identity->id);
}

}  // namespace zelto::cli
