/*
 * Builds the record the browser sign-in works from, out of the managed states and the account
 * view. Most parts are looked up once, when the record is made, while the cloud address and the
 * push channel's wake are callbacks resolved at each call.
 */
#include "app/src/shell/desktop_sign_in.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/src/account/sign_in_flow.hpp"
#include "app/src/auth/pending_auth.hpp"
#include "app/src/lib/gate_config.hpp"
#include "app/src/shell/desktop_mail_tasks.hpp"
#include "app/src/shell/program_runtime.hpp"

namespace zelto::shell {

ConfiguredPlugins configured_plugins(const boost::json::object& plugins) {
  ConfiguredPlugins record;
  // The key is only a view into the JSON object, so the record makes a string of its own.
  for (const auto& [name, settings] : plugins) record.settings.emplace(std::string(name), settings);
  return record;
}

std::shared_ptr<auth::SignInApp> desktop_sign_in_app(const webshell::App& app, const account::AccountApp& account) {
  auto sign_in = std::make_shared<auth::SignInApp>();
  if (auto runtime = app.states().try_get<ProgramRuntime>()) sign_in->executor = runtime->executor;
  sign_in->context = app.states().try_get<world::ContextState>();
  sign_in->window = app.states().try_get<lib::WindowInterface>();
  std::optional<std::filesystem::path> resources;
  if (auto folder = app.resource_dir()) resources = std::move(*folder);
  // Passes no environment value, unlike the push channel's setup, so the address comes from the
  // resource folder's side alone.
  sign_in->cloud_auth_url = [resources] { return lib::cloud_auth_url(std::nullopt, resources); };
  if (auto plugins = app.states().try_get<ConfiguredPlugins>()) sign_in->plugins = plugins->settings;
  sign_in->pending = app.states().try_get<auth::PendingAuthState>();
  // This fallback is not registered with the application; it is reachable only through the
  // returned record.
  if (!sign_in->pending) sign_in->pending = std::make_shared<auth::PendingAuthState>();
  auto completion = std::make_shared<account::SignInAccountApp>();
  completion->account = account;
  // A channel waiting for a session connects at once with the new one.
  completion->push_channel_wake = [app] { desktop_push_channel_wake(app); };
  sign_in->sign_in_flow = account::make_sign_in_flow(std::move(completion));
  return sign_in;
}

}  // namespace zelto::shell
