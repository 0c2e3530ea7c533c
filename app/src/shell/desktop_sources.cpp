/*
 * Wires the mail sources to the managed states, starts their set-up and then connects the account
 * code to the resulting runner. The shell's entry point only adds the resource folder and the tray
 * feed; the rest works on the state registry alone. One SourcesApp record carries everything: it
 * is filled first, handed to the set-up, and registered whatever the outcome. Only after success
 * are its runner registered and the account view completed.
 */
#include "app/src/shell/desktop_sources.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "app/src/account/account_switch.hpp"
#include "app/src/account/account_work.hpp"
#include "app/src/account/keychain_reader.hpp"
#include "app/src/briefing/briefing_notice.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_state.hpp"
#include "app/src/kl/lookback_days.hpp"
#include "app/src/lib/env_text.hpp"
#include "app/src/lib/event_sink.hpp"
#include "app/src/lib/gate_config.hpp"
#include "app/src/lib/window_visibility.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/sources/runner_run_watch.hpp"
#include "app/src/sources/sources_app.hpp"
#include "app/src/sources/sources_startup.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "app/src/tray/tray_app.hpp"
#include "app/src/world/context_state.hpp"
#include "connectors/runner/in_process_host.hpp"

namespace zelto::shell {

namespace {

/// The knowledge host reaches the engine the holder has open at the moment of each call.
std::shared_ptr<runner::KnowledgeHost> knowledge_host(const kl::KlApp& kl,
                                                      std::shared_ptr<ovik_kl::engine::BlockingPool> blocking) {
  runner::EngineGetter engine = [kl]() -> std::expected<std::shared_ptr<ovik_kl::engine::Engine>, runner::HostError> {
    auto open = kl::kl_engine_for_agent(kl);
    // A knowledge layer that is not open becomes a not-ready error of this one call, so a later
    // call can succeed once the engine is open.
    if (!open) return std::unexpected(runner::HostError::not_ready(std::move(open.error().text)));
    return std::move(*open);
  };
  return std::make_shared<runner::InProcessHost>(std::move(engine), std::move(blocking));
}

}  // namespace

std::expected<void, std::string> setup_desktop_sources(const webshell::App& app) {
  std::optional<std::filesystem::path> resources;
  if (auto folder = app.resource_dir()) resources = std::move(*folder);
  return setup_sources_over_states(app.states(), std::move(resources), tray::tray_status_sink(app));
}

std::expected<void, std::string> setup_sources_over_states(webshell::StateRegistry& states,
                                                           lib::ResourceFolder resources,
                                                           std::shared_ptr<lib::TrayStatusSink> tray) {
  auto runtime = states.try_get<ProgramRuntime>();
  // This failure comes before the record exists, so nothing is registered, unlike a failed set-up
  // further down.
  if (!runtime) return std::unexpected(std::string("the program has no asynchronous runtime"));
  auto sources = std::make_shared<sources::SourcesApp>();
  sources->executor = runtime->executor;
  sources->state_db = states.try_get<store::StateDb>();
  // The schedule's sync before the briefing, at the time the account's schedule names.
  if (sources->state_db) {
    // Without a state database there is no schedule to read, and the pre-sync point stays unset.
    sources->pre_sync_point =
        briefing::briefing_pre_sync_point_over(std::make_shared<store::StateDbStateStore>(sources->state_db));
  }
  if (auto kl = states.try_get<kl::KlApp>()) sources->kl = *kl;
  // Must follow the assignment of the knowledge layer, because the host's engine getter keeps its
  // own copy of it. With none managed, that copy is a default-constructed one.
  sources->host = knowledge_host(sources->kl, runtime->blocking);
  auto secrets = states.try_get<secrets::SecretReader>();
  if (!secrets) secrets = secrets::process_secret_reader();
  // One reader is shared by the sources, the forget callback and the account's work, so forgetting
  // through any of them acts on the reader the others use too.
  auto keychain = account::KeychainReader::create(account::read_stored_session_bearer(std::move(secrets)),
                                                  runtime->blocking);
  sources->keychain = keychain;
  sources->forget_cached_session = [keychain] { keychain->forget(); };
  if (auto account_state = states.try_get<account::AccountState>()) {
    // Asks the account state at each call, so a switch of account is seen without a new set-up; no
    // open account gives no id.
    sources->current_account = [account_state]() -> std::optional<std::string> {
      auto open = account_state->current_account();
      if (!open) return std::nullopt;
      return open->id;
    };
  }
  sources->events = states.try_get<lib::EventSink>();
  // The reveal records a pending reveal only while the window cannot be seen.
  sources->window = states.try_get<lib::WindowVisibility>();
  // The tray feed applies each list of sources to the tray (none without a tray).
  sources->tray = std::move(tray);
  sources->context = states.try_get<world::ContextState>();
  sources->resource_folder = std::move(resources);
  // The parameter has just been moved from, so the folder is taken from the record. Capturing a
  // copy of it, not the record's shared pointer, keeps the record from owning itself through its
  // own callback.
  sources->ingest_lookback_days = [folder = sources->resource_folder] {
    return kl::configured_lookback_days(lib::env_text(kl::kLookbackDaysVariable.data()),
                                        lib::gate_config_value(folder, lib::kIngestLookbackDaysKey));
  };

  auto set_up = sources::sources_setup(sources);
  // Registered before the result is checked, so the source commands find the record even after a
  // failed set-up.
  states.manage(sources);
  if (!set_up) return set_up;
  // Reached only after success; a failed set-up leaves no runner registered here, and the account
  // view unchanged.
  states.manage(sources->runner);
  // The view of the account code was made before the runner; the account task and the
  // sign-in started after this step find the runner through it.
  if (auto account = states.try_get<account::AccountApp>()) {
    // Writes through the shared pointer into the managed view itself, so code that looks the view
    // up later sees these fields. A copy of the view taken earlier does not get them.
    account->runner = sources::runner_run_watch(sources->runner);
    account->work.runner = account::runner_sources(sources->runner);
    account->work.keychain = keychain;
    account->deferred_start.spawn_sources_startup = [sources] { sources::spawn_sources_startup(sources); };
  }
  return {};
}

}  // namespace zelto::shell
