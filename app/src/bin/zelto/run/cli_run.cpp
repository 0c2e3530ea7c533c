#include "app/src/bin/zelto/run/cli_run.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/src/account/account_record.hpp"
#include "app/src/bin/zelto/account/account.hpp"
#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/runtime/log_sink.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "app/src/kl/kl_env.hpp"
#include "app/src/kl/kl_folder.hpp"
#include "app/src/secrets/secret_store.hpp"

namespace zelto::cli {

namespace {

namespace fs = std::filesystem;

// What the keychain holds of the stored session: the attributes of the "session" secret
// (none when nothing is stored) and its bearer (none without a non-empty token).
struct StoredSessionRead {
  std::optional<secrets::SecretMeta> attributes;
  std::optional<std::string> bearer;
};

// Blocking. The store keeps the session it read, so the bearer comes from the same
// keyring record as the attributes.
std::expected<StoredSessionRead, std::string> read_stored_session(ToolSecretStore& store) {
  auto secret = store.read_secret(secrets::kSessionSecret);
  if (!secret) return std::unexpected(std::move(secret.error()));
  StoredSessionRead read;
  if (!*secret) return read;
  read.attributes = (*secret)->meta;
  auto bearer = store.read_session_secret();
  if (!bearer) return std::unexpected(std::move(bearer.error()));
  read.bearer = std::move(*bearer);
  return read;
}

boost::asio::awaitable<std::expected<StoredSessionRead, std::string>> await_stored_session(
    std::shared_ptr<ToolSecretStore> secrets, ToolRuntime& runtime) {
  // Shared with the job, which may outlive an abandoned wait.
  auto read = std::make_shared<std::optional<std::expected<StoredSessionRead, std::string>>>();
  // A named job: a closure made inside the co_await expression would be destroyed twice
  // by this compiler's coroutines.
  std::move_only_function<void()> job = [secrets, read] { read->emplace(read_stored_session(*secrets)); };
  auto ran = co_await run_blocking_job(runtime.blocking_pool(), std::move(job));
  if (!ran) co_return std::unexpected("the keychain read did not finish: " + ran.error());
  if (!read->has_value()) co_return std::unexpected(std::string("the keychain read did not finish: no answer"));
  if (!**read) {
    co_return std::unexpected("keychain: " + (**read).error() +
                              "; set `ZELTO_SESSION_BEARER` to skip the keychain, or name the paths with --work-dir "
                              "and --state-db");
  }
  co_return std::move(**read).value();
}

// The ledger folder the user named: none with --production, which always takes the
// account's; else --work-dir/kl, else the environment's.
std::optional<fs::path> explicit_ledger_dir(const Cli& cli) {
  if (cli.production) return std::nullopt;
  if (cli.work_dir) return *cli.work_dir / "kl";
  return zelto::kl::kl_dirs_from_env();
}

// ZELTO_SESSION_BEARER when it is set, UTF-8 and not empty; never trimmed.
std::optional<std::string> environment_bearer() {
  auto bearer = zelto::kl::kl_env_text(kSessionBearerVariable.data());
  if (!bearer || bearer->empty()) return std::nullopt;
  return bearer;
}

boost::asio::awaitable<std::expected<ToolAccount, std::string>> ask_cloud(std::string bearer,
                                                                         std::string_view label, bool production,
                                                                         bool from_stored_session) {
  auto identity = co_await account_from_session(std::move(bearer), std::string(label), production);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  co_return ToolAccount{std::move(identity->id), std::move(identity->email), from_stored_session};
}

// Whose data it is when a path is missing: the environment's session, else the account
// the stored session's attributes name, else the cloud's answer for the stored bearer.
boost::asio::awaitable<std::expected<ToolAccount, std::string>> learn_account(
    const Cli& cli, std::shared_ptr<ToolSecretStore> secrets, ToolRuntime& runtime) {
  if (auto bearer = environment_bearer()) {
    co_return co_await ask_cloud(std::move(*bearer), kEnvSessionLabel, cli.production, false);
  }
  auto stored = co_await await_stored_session(secrets, runtime);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (stored->attributes) {
    // The attribute's id is checked like every account id, so it never leaves the
    // accounts folder; one that fails the check falls through to the cloud.
    if (auto identity = account::account_identity_from_json(*stored->attributes)) {
      co_return ToolAccount{std::move(identity->id), std::move(identity->email), true};
    }
  }
  if (stored->bearer) {
    co_return co_await ask_cloud(std::move(*stored->bearer), kStoredSessionLabel, cli.production, true);
  }
  co_return std::unexpected(not_signed_in_error(cli));
}

}  // namespace

boost::asio::awaitable<std::expected<RunPaths, std::string>> resolve_run_paths(
    const Cli& cli, std::shared_ptr<ToolSecretStore> secrets, ToolRuntime& runtime) {
  if (std::holds_alternative<Command::Context>(cli.command.value)) {
    co_return std::unexpected(std::string(kNoWorldsText));
  }
  auto identity = bind_app_identity(cli.production, *secrets);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  if (cli.app) co_return std::unexpected(std::string(kAppFlagGoneText));
  if (cli.world) co_return std::unexpected(std::string(kNoWorldsText));

  const std::optional<fs::path> ledger_dir = explicit_ledger_dir(cli);
  const std::optional<fs::path> state_db = cli.state_db;
  fs::path account_folder;
  if (!ledger_dir || !state_db) {
    auto account = co_await learn_account(cli, secrets, runtime);
    if (!account) co_return std::unexpected(std::move(account.error()));
    auto old_layout = old_layout_paths(*identity);
    if (!old_layout) co_return std::unexpected(std::move(old_layout.error()));
    auto folder = default_account_dir(*identity, account->id);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    if (auto refused = unmigrated_data_error(*account, *folder, *old_layout)) {
      co_return std::unexpected(std::move(*refused));
    }
    // From here on the keyring entries read are this account's (the AI key).
    secrets->set_account(account->id);
    account_folder = std::move(*folder);
  }
  RunPaths paths{ledger_dir ? *ledger_dir : account_folder / "kl",
                 state_db ? *state_db : account_folder / "zelto-state.db"};
  if (auto guarded = guard_world_paths(cli, paths.ledger_dir, paths.state_db); !guarded) {
    co_return std::unexpected(std::move(guarded.error()));
  }
  co_return paths;
}

boost::asio::awaitable<std::uint8_t> cli_run(std::vector<std::string> args, RunContext& context) {
  std::optional<ParseStop> stopped;
  auto cli = read_arg_matches(args, [&](const ParseStop& stop) {
    if (stop.to_stdout) {
      context.output.out(stop.text);
    } else {
      context.output.err(stop.text);
    }
    stopped = stop;
  }, help_width());
  if (!cli) co_return stopped->code;
  // The shared code spawns its tasks on the runtime of the thread it runs on, and the
  // tool's workers carry theirs for their whole life: nothing to register here.
  install_cli_log_sink(run_log_level(cli->quiet));
  auto secrets = context.secrets ? context.secrets : process_tool_secrets();
  auto paths = co_await resolve_run_paths(*cli, secrets, context.runtime);
  if (!paths) co_return exit_code_from_result(std::unexpected(std::move(paths.error())), context.output);
  co_return co_await run_command(*cli, *paths, std::move(secrets), context);
}

}  // namespace zelto::cli
