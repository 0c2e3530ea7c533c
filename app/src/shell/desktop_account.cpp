#include "app/src/shell/desktop_account.hpp"

#include "app/src/account/agent_access.hpp"
#include "app/src/agent/agent_state.hpp"
#include "app/src/context/availability.hpp"
#include "app/src/lib/gate_config.hpp"
#include "app/src/secrets/keyring_state.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/shell/app_link.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/shell/shell_interfaces.hpp"
#include "app/src/shell/telemetry_tasks.hpp"

namespace zelto::shell {

account::AccountApp desktop_account_app(const webshell::App& app, const kl::KlApp& kl) {
  account::AccountApp account;
  account.account = app.states().try_get<account::AccountState>();
  account.kl = kl;
  account.state_db = app.states().try_get<store::StateDb>();
  if (auto runtime = app.states().try_get<ProgramRuntime>()) account.blocking = runtime->blocking;
  account.set_secret_account = [](std::optional<std::string_view> name) { secrets::set_secret_account(name); };
  account.move_legacy_ai_secret = [](std::string_view name) { return secrets::move_legacy_ai_secret(name); };
  account.delete_secret = [](std::string_view name) { return secrets::delete_secret(name); };
  auto context = app.states().try_get<world::ContextState>();
  account.ai_probe_sweep_available =
      context::check_available(context.get(), context::OptionalPart::ai_key_staging_sweep).has_value();
  // A refused settings database is told to the person in the shell's error box.
  auto dialog = app.states().try_get<lib::RefusalDialog>();
  if (!dialog) dialog = std::make_shared<ShellRefusalDialog>(app_link(app));
  account.open_world_database = account::own_world_database(std::move(dialog));
  account.secrets = secrets::process_secret_reader();
  account.write_secret = [](std::string_view name, const boost::json::value& credential,
                            const secrets::SecretMeta& meta) { return secrets::write_secret(name, credential, meta); };
  account.keyring_probe = [] { return secrets::keyring_probe(); };
  std::optional<std::filesystem::path> resources;
  if (auto folder = app.resource_dir()) resources = std::move(*folder);
  account.cloud_auth_url = [resources] { return lib::cloud_auth_url(std::nullopt, resources); };
  account.context = context;
  // Agent access is set up after this view is made, and copies of the view outlive the
  // setup, so both parts look agent access up among the managed states at each use.
  account::AgentAppFinder find_agent = [link = app_link(app)]() -> std::shared_ptr<const agent::AgentApp> {
    auto current = link->app();
    if (!current) return nullptr;
    return current->states().try_get<agent::AgentApp>();
  };
  account.work.agent = account::agent_access(find_agent);
  // The upload token belongs to the signed-in session: a sign-out and an account's first
  // open both reset it, so the next upload fetches one of the current session.
  const auto reset_token = [link = app_link(app)] {
    if (auto current = link->app()) reset_telemetry_token(*current);
  };
  account.work.clear_telemetry_context = reset_token;
  account.deferred_start.clear_telemetry_context = reset_token;
  account.deferred_start.agent_restart_in_background = account::deferred_agent_restart(std::move(find_agent));
  return account;
}

}  // namespace zelto::shell
