/*
 * Routes a page's command by name to its body and turns the body's result into the reply. The
 * command's position in the command table also indexes a handler table, whose entry is either a
 * sync body, run before the dispatcher returns, or a task body, spawned as a coroutine on the
 * program's executor. Bodies fetch their managed state and arguments through helpers that answer
 * the refusal themselves, so a body just returns when a helper gives nothing. Exceptions from
 * either kind of body end in one fault answer. The page-facing handler at the end tries the
 * shell's own commands first.
 */
#include "app/src/shell/dispatch.hpp"

#include <array>
#include <exception>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/src/account/account_commands.hpp"
#include "app/src/account/secret_commands.hpp"
#include "app/src/auth/auth_begin.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_commands.hpp"
#include "app/src/kl/runtime_commands.hpp"
#include "app/src/lib/command_arguments.hpp"
#include "app/src/net/platform_fetch.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "app/src/shell/app_config_record.hpp"
#include "app/src/shell/command_args.hpp"
#include "app/src/shell/command_table.hpp"
#include "app/src/shell/fetch_events.hpp"
#include "app/src/shell/main_window.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/shell/shell_commands.hpp"
#include "app/src/shell/telemetry_commands.hpp"
#include "app/src/store/kv_commands.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/world/context_state.hpp"

namespace zelto::shell {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using context::CommandError;
using webshell::Invocation;
using webshell::InvokeReply;

// ----- Answering ----------------------------------------------------------------------

void answer_result(InvokeReply& reply, const CommandResult& result) {
  // The CommandError is serialized by the context code, so a refusal with more structure than a
  // message reaches the page in that form; a plain message goes the same way.
  if (result) {
    reply.resolve(*result);
  } else {
    reply.reject(context::serialize_command_error(result.error()));
  }
}

void answer_message(InvokeReply& reply, std::string_view text) { reply.reject(json::value(json::string(text))); }

CommandResult message_error(std::string text) { return std::unexpected(CommandError(std::move(text))); }

// The bodies' own result types, onto the one command error.

CommandResult from_kv(store::KvCommandResult result) {
  // Tests the outer result first: error() may be read only when there is no value, and the value
  // is moved out because the parameter is this function's own copy.
  if (result) return std::move(*result);
  // Both of its failures, an argument refusal and the store's text, are plain messages.
  return message_error(std::move(result.error().text));
}

CommandResult from_secret(account::SecretCommandResult result) {
  if (result) return std::move(*result);
  // The error is a variant, and the visitor maps each alternative onto CommandError. The variant
  // is moved into the visit, so the moves inside the branches take the texts over instead of
  // copying them.
  return std::unexpected(std::visit(
      [](auto&& error) -> CommandError {
        using Error = std::decay_t<decltype(error)>;
        // The choice is made at compile time because the branches do not fit every alternative:
        // only SecretArgumentError is read through a text member, and the last branch needs
        // something that converts to std::string. A new alternative that does not convert fails to
        // compile here.
        if constexpr (std::is_same_v<Error, context::NotAvailable>) {
          return CommandError(std::move(error));
        } else if constexpr (std::is_same_v<Error, account::SecretArgumentError>) {
          return CommandError(std::move(error.text));
        } else {
          return CommandError(std::string(std::move(error)));
        }
      },
      std::move(result.error())));
}

CommandResult from_auth(std::expected<void, auth::AuthBeginError> result) {
  // Success carries no value, so the page gets JSON null.
  if (result) return json::value(nullptr);
  // NotAvailable keeps its own form inside the CommandError. Past this branch the variant has to
  // hold the string, since std::get throws on any other alternative.
  if (auto* refused = std::get_if<context::NotAvailable>(&result.error())) {
    return std::unexpected(CommandError(std::move(*refused)));
  }
  return message_error(std::move(std::get<std::string>(result.error())));
}

CommandResult from_runtime(kl::RuntimeAnswer result) {
  if (result) return json::value(nullptr);
  return message_error(std::move(result.error()));
}

CommandResult from_account_ready(account::AccountReadyAnswer result) {
  if (result) return std::move(*result);
  return message_error(std::move(result.error()));
}

CommandResult from_void(std::expected<void, CommandError> result) {
  if (result) return json::value(nullptr);
  return std::unexpected(std::move(result.error()));
}

// The knowledge-layer commands answer their own error record, which the page reads by
// its kind, and their success as page JSON text already written.
void answer_kl(InvokeReply& reply, kl::KlAnswer answer) {
  // Both sides go out as ready JSON text through the _json calls; sending them through resolve or
  // reject would wrap the text in a second layer of JSON string. This is also why these commands
  // bypass answer_result.
  if (answer) {
    reply.resolve_json(std::move(*answer));
  } else {
    reply.reject_json(kl::kl_error_text(answer.error()));
  }
}

// ----- Taking ---------------------------------------------------------------------------

/// The managed `T`, or null after answering "state not managed: <type>".
template <class T>
std::shared_ptr<T> managed_or_answer(const CommandHost& host, InvokeReply& reply) {
  // On failure the reply is already used when null comes back, so a caller must return at once and
  // not answer again. The shared pointer keeps the state alive for as long as the caller holds it,
  // across awaits too.
  auto state = host.states->get<T>();
  if (!state) {
    answer_message(reply, state.error());
    return nullptr;
  }
  return std::move(*state);
}

/// The application, or none after answering that it is not managed.
const webshell::App* app_or_answer(const CommandHost& host, InvokeReply& reply) {
  // The pointer leads into the host's own optional, so it is valid only while that host lives.
  if (host.app) return &*host.app;
  answer_message(reply, webshell::state_not_managed_text("the application"));
  return nullptr;
}

// Checks the page's arguments against the command's spec. The calling window goes along because
// some values come from the shell and not from the page. As with the managed state, an empty
// result means the refusal has been sent.
std::optional<TakenArgs> args_or_answer(const CommandSpec& spec, Invocation& invocation) {
  auto taken = take_arguments(spec, invocation.args, invocation.window);
  if (!taken) {
    answer_message(invocation.reply, taken.error());
    return std::nullopt;
  }
  return std::move(*taken);
}

// Bodies registered in the managed states win. Otherwise one shared default set is built on the
// first call that needs it and reused afterwards; the initialization of a function's static is
// thread-safe, so concurrent first calls still build a single set. The result is never null.
std::shared_ptr<const LaterCommandBodies> later_bodies(const CommandHost& host) {
  if (auto registered = host.states->try_get<LaterCommandBodies>()) return registered;
  static const auto stand_ins = std::make_shared<const LaterCommandBodies>(later_command_bodies());
  return stand_ins;
}

// ----- Sync commands --------------------------------------------------------------------

using SyncBody = void (*)(const CommandHost&, const CommandSpec&, Invocation&);

void auth_begin_command(const CommandHost& host, const CommandSpec& spec, Invocation& invocation) {
  // State comes before arguments in this body, so a call with both a missing state and a bad
  // argument is answered with the missing state.
  auto sign_in = managed_or_answer<auth::SignInApp>(host, invocation.reply);
  if (!sign_in) return;
  auto args = args_or_answer(spec, invocation);
  if (!args) return;
  answer_result(invocation.reply, from_auth(auth::auth_begin(sign_in, args->text("mode"))));
}

void context_get_command(const CommandHost& host, const CommandSpec&, Invocation& invocation) {
  invocation.reply.resolve(context_get_body(host));
}

void debug_command(const CommandHost&, const CommandSpec& spec, Invocation& invocation) {
  answer_message(invocation.reply, debug_refusal_text(spec.name));
}

void debug_kill_webview_command(const CommandHost&, const CommandSpec& spec, Invocation& invocation) {
  // Its one shell-supplied value is the calling window.
  if (!invocation.window.exists()) {
    answer_message(invocation.reply, lib::invalid_args_text(spec.name, "window", "the invocation has no calling window"));
    return;
  }
  answer_message(invocation.reply, debug_refusal_text(spec.name));
}

void get_app_config_command(const CommandHost& host, const CommandSpec&, Invocation& invocation) {
  invocation.reply.resolve(app_config_record(host.resource_folder, host.env));
}

void get_app_version_command(const CommandHost&, const CommandSpec&, Invocation& invocation) {
  invocation.reply.resolve(app_version_record());
}

void kv_command(const CommandHost& host, const CommandSpec& spec, Invocation& invocation) {
  auto store = managed_or_answer<store::StateDb>(host, invocation.reply);
  if (!store) return;
  // The taken arguments are dropped; the call is here for its check, so that a malformed call is
  // refused before the store is touched.
  if (!args_or_answer(spec, invocation)) return;
  // The store's command reads the arguments it was handed; they have been taken above.
  auto result = store::run_kv_command(spec.name, *store, invocation.args);
  // An empty result means the handler table sends a name here that the store's command does not
  // recognize. The throw is caught by the dispatcher, which answers the page with the internal
  // error.
  if (!result) throw std::logic_error("the key-value commands do not know this name");
  answer_result(invocation.reply, from_kv(std::move(*result)));
}

void open_external_command(const CommandHost& host, const CommandSpec& spec, Invocation& invocation) {
  const webshell::App* app = app_or_answer(host, invocation.reply);
  if (app == nullptr) return;
  auto args = args_or_answer(spec, invocation);
  if (!args) return;
  // A refused or failed opening comes back as a CommandError, and success as null.
  answer_result(invocation.reply, from_void(open_external_url(*app, args->text("url"))));
}

void window_show_from_tray_command(const CommandHost& host, const CommandSpec&, Invocation& invocation) {
  const webshell::App* app = app_or_answer(host, invocation.reply);
  if (app == nullptr) return;
  // The outcome of the show is not the page's concern.
  show_main_window(*app);
  invocation.reply.resolve(json::value(nullptr));
}

void window_hide_to_tray_command(const CommandHost& host, const CommandSpec&, Invocation& invocation) {
  const webshell::App* app = app_or_answer(host, invocation.reply);
  if (app == nullptr) return;
  hide_main_window_into_tray(*app);
  invocation.reply.resolve(json::value(nullptr));
}

void autostart_set_command(const CommandHost& host, const CommandSpec& spec, Invocation& invocation) {
  // No managed state is demanded first: later_bodies supplies a body even when nothing is
  // registered.
  auto args = args_or_answer(spec, invocation);
  if (!args) return;
  answer_result(invocation.reply, later_bodies(host)->autostart_set(host, args->boolean("enabled")));
}

/// The analytics client a test registered, else the program's one.
telemetry::AnalyticsClient& analytics_of(const CommandHost& host) {
  // Looked up on each call, so a client registered later is picked up by the next command.
  if (auto managed = host.states->try_get<telemetry::AnalyticsClient>()) return *managed;
  return telemetry::analytics_client();
}

void telemetry_error_shown_command(const CommandHost& host, const CommandSpec& spec, Invocation& invocation) {
  auto args = args_or_answer(spec, invocation);
  if (!args) return;
  answer_result(invocation.reply, telemetry_error_shown_body(analytics_of(host), args->text("code")));
}

void telemetry_screen_command(const CommandHost& host, const CommandSpec& spec, Invocation& invocation) {
  auto state = managed_or_answer<TelemetryState>(host, invocation.reply);
  if (!state) return;
  auto args = args_or_answer(spec, invocation);
  if (!args) return;
  answer_result(invocation.reply,
                telemetry_screen_body(*state, analytics_of(host), args->text("screen"), args->boolean("shown")));
}

void telemetry_status_command(const CommandHost& host, const CommandSpec&, Invocation& invocation) {
  auto state = managed_or_answer<TelemetryState>(host, invocation.reply);
  if (!state) return;
  invocation.reply.resolve(telemetry_status_body(*state));
}

/// A later body without page arguments, by its member.
template <std::function<CommandResult(const CommandHost&)> LaterCommandBodies::* Body>
void later_sync_command(const CommandHost& host, const CommandSpec&, Invocation& invocation) {
  // The member pointer is a template argument, so each command gets its own plain function that
  // fits SyncBody without a capture. The body is then called through the std::function member
  // chosen by it. Arguments sent by the page are not looked at.
  answer_result(invocation.reply, ((*later_bodies(host)).*Body)(host));
}

// ----- Task commands --------------------------------------------------------------------

// Each runs inside the task that owns the invocation (see `run_task`), so its references
// live until it ends. A named local holds every awaitable before it is awaited: GCC 12
// destroys the temporaries of a co_await expression twice.
using TaskBody = asio::awaitable<void> (*)(const CommandHost&, const CommandSpec&, Invocation&);

asio::awaitable<void> account_data_exists_command(const CommandHost& host, const CommandSpec&,
                                                  Invocation& invocation) {
  // The local shared pointer sits in the coroutine's frame, so the account state outlives the
  // await below even if the managed states let go of it meanwhile.
  auto account = managed_or_answer<account::AccountApp>(host, invocation.reply);
  if (!account) co_return;
  auto running = account::account_data_exists(*account);
  const bool exists = co_await std::move(running);
  invocation.reply.resolve(json::value(exists));
}

asio::awaitable<void> account_ready_command(const CommandHost& host, const CommandSpec&, Invocation& invocation) {
  auto account = managed_or_answer<account::AccountApp>(host, invocation.reply);
  if (!account) co_return;
  auto running = account::account_ready(*account);
  auto answer = co_await std::move(running);
  answer_result(invocation.reply, from_account_ready(std::move(answer)));
}

asio::awaitable<void> secret_command(const CommandHost& host, const CommandSpec& spec, Invocation& invocation) {
  auto account = managed_or_answer<account::AccountApp>(host, invocation.reply);
  if (!account) co_return;
  // Runs the spec's check only; the result is not kept, because the account code works from the
  // raw arguments.
  if (!args_or_answer(spec, invocation)) co_return;
  // The account code reads the arguments it was handed (the meta's texts among them).
  auto running = account::run_secret_command(spec.name, *account, invocation.args);
  auto result = co_await std::move(running);
  // Empty means the name is unknown to the account code, which is a mismatch with the handler
  // table and not a page error. It is thrown so that run_task answers it as a fault.
  if (!result) throw std::logic_error("the secret commands do not know this name");
  answer_result(invocation.reply, from_secret(std::move(*result)));
}

asio::awaitable<void> kl_command(const CommandHost& host, const CommandSpec& spec, Invocation& invocation) {
  auto layer = managed_or_answer<kl::KlApp>(host, invocation.reply);
  if (!layer) co_return;
  // Stays empty until a name matches, which lets the check below tell an unknown name from a
  // command that was started. The names are distinct, so at most one of the tests fills it.
  std::optional<asio::awaitable<kl::KlAnswer>> running;
  const std::string_view name = spec.name;
  if (name == "kl_act") {
    // The act's reader owns its refusals, the missing key included, in the page's words.
    auto act = kl::read_kl_act_argument(invocation.args);
    if (!act) {
      answer_message(invocation.reply, act.error());
      co_return;
    }
    // The act is moved into the call, so it must not be read after this line.
    running.emplace(kl::kl_act(*layer, std::move(*act)));
  } else {
    auto args = args_or_answer(spec, invocation);
    if (!args) co_return;
    if (name == "kl_actions") running.emplace(kl::kl_actions(*layer));
    if (name == "kl_artifact") running.emplace(kl::kl_artifact(*layer, args->text("id")));
    if (name == "kl_health") running.emplace(kl::kl_health(*layer));
    if (name == "kl_refine") running.emplace(kl::kl_refine(*layer));
    // The grant is passed on as an optional, which leaves it to the layer to tell an absent grant
    // from a false one.
    if (name == "kl_run_agent") running.emplace(kl::kl_run_agent(*layer, args->optional_boolean("grant")));
    if (name == "kl_stats") running.emplace(kl::kl_stats(*layer));
    if (name == "kl_view") running.emplace(kl::kl_view(*layer));
  }
  // Reached without a value when the handler table names a command that has no test above. Adding
  // a knowledge-layer command therefore takes both a table entry and a test here.
  if (!running) throw std::logic_error("the knowledge-layer commands do not know this name");
  auto answer = co_await std::move(*running);
  answer_kl(invocation.reply, std::move(answer));
}

asio::awaitable<void> runtime_command(const CommandHost& host, const CommandSpec& spec, Invocation& invocation) {
  auto layer = managed_or_answer<kl::KlApp>(host, invocation.reply);
  if (!layer) co_return;
  // The arguments stay in this frame until the coroutine ends, so whatever the started command
  // refers to in them remains valid during the await.
  auto args = args_or_answer(spec, invocation);
  if (!args) co_return;
  std::optional<asio::awaitable<kl::RuntimeAnswer>> running;
  // An absent credential is passed on as an empty optional and is not refused here.
  if (spec.name == "runtime_start") running.emplace(kl::runtime_start(*layer, args->optional_text("credential")));
  if (spec.name == "runtime_reconfigure") {
    running.emplace(kl::runtime_reconfigure(*layer, args->optional_text("credential")));
  }
  if (spec.name == "runtime_stop") running.emplace(kl::runtime_stop(*layer));
  if (!running) throw std::logic_error("the runtime commands do not know this name");
  auto answer = co_await std::move(*running);
  answer_result(invocation.reply, from_runtime(std::move(answer)));
}

/// The secret store a test registered, else the process's.
std::shared_ptr<secrets::SecretReader> secret_reader_of(const CommandHost& host) {
  // Unlike managed_or_answer, a missing reader is no refusal: the process's own reader takes over,
  // and the reply is left untouched.
  if (auto managed = host.states->try_get<secrets::SecretReader>()) return managed;
  return secrets::process_secret_reader();
}

asio::awaitable<void> platform_fetch_command(const CommandHost& host, const CommandSpec& spec,
                                             Invocation& invocation) {
  auto args = args_or_answer(spec, invocation);
  if (!args) co_return;
  // The context state comes from try_get and may be null, so its absence does not refuse the
  // command at this point. The channel argument becomes the sink for events sent while the fetch
  // runs; the final answer goes through the reply instead.
  auto running = net::platform_fetch(args->object("req"), secret_reader_of(host),
                                     host.states->try_get<world::ContextState>(),
                                     channel_event_sink(args->channel("onEvent")));
  auto answer = co_await std::move(running);
  answer_result(invocation.reply, answer);
}

/// Awaits a later body's answer and sends it.
asio::awaitable<void> answer_later(InvokeReply& reply, TaskResult running) {
  // The task is a by-value parameter, so this coroutine's frame owns it until the answer has been
  // sent. The reply is a reference and has to outlive the await; the caller ensures that by
  // awaiting this coroutine.
  auto result = co_await std::move(running);
  answer_result(reply, result);
}

asio::awaitable<void> later_task_command(const CommandHost& host, const CommandSpec& spec, Invocation& invocation) {
  auto args = args_or_answer(spec, invocation);
  if (!args) co_return;
  // Held as a shared pointer for the whole coroutine: the started task may still depend on its
  // body's std::function while it is suspended, so the set must not go away before the await ends.
  const auto bodies = later_bodies(host);
  const std::string_view name = spec.name;
  std::optional<TaskResult> running;
  if (name == "agent_install_claude_desktop") running.emplace(bodies->agent_install_claude_desktop(host));
  if (name == "agent_install_codex") running.emplace(bodies->agent_install_codex(host));
  if (name == "agent_save_mcpb") running.emplace(bodies->agent_save_mcpb(host));
  if (name == "agent_set_enabled") running.emplace(bodies->agent_set_enabled(host, args->boolean("enabled")));
  if (name == "agent_status") running.emplace(bodies->agent_status(host));
  if (name == "app_log_tail") running.emplace(bodies->app_log_tail(host));
  if (name == "sources_cancel") running.emplace(bodies->sources_cancel(host, args->text("id")));
  if (name == "sources_forget") running.emplace(bodies->sources_forget(host, args->text("id")));
  if (name == "sources_register") {
    // The lookback and the user name may be left out by the page; both then reach the body as
    // empty optionals, while the kind is read as a required text.
    running.emplace(bodies->sources_register(host, args->text("kind"), args->optional_u32("lookbackDays"),
                                             args->optional_text("userName")));
  }
  if (name == "sources_sync") {
    running.emplace(
        bodies->sources_sync(host, args->text("id"), args->text("reason"), args->optional_any("projects")));
  }
  // Guards against a table entry that points here without a matching test above; without it the
  // dereference below would read an empty optional.
  if (!running) throw std::logic_error("the later task bodies do not know this name");
  auto answering = answer_later(invocation.reply, std::move(*running));
  co_await std::move(answering);
}

// ----- The handler table ----------------------------------------------------------------

using Handler = std::variant<std::monostate, SyncBody, TaskBody>;

// Pairs a name with its body only while the table is being built; lookups afterwards go by index,
// not by name.
struct NamedHandler {
  std::string_view name;
  Handler handler;
};

// Built once, on first use. Slot i belongs to the command at position i of the command table, so
// the order of the list below does not matter: if find_command returns table_start + 3, the
// handler lands in slot 3. This needs find_command to return pointers into command_table's own
// storage.
const std::array<Handler, kCommandCount>& handlers() {
  static const std::array<Handler, kCommandCount> table = [] {
    const NamedHandler named[] = {
        {"account_data_exists", TaskBody(account_data_exists_command)},
        {"account_ready", TaskBody(account_ready_command)},
        {"agent_install_claude_desktop", TaskBody(later_task_command)},
        {"agent_install_codex", TaskBody(later_task_command)},
        {"agent_save_mcpb", TaskBody(later_task_command)},
        {"agent_set_enabled", TaskBody(later_task_command)},
        {"agent_status", TaskBody(later_task_command)},
        {"app_log_tail", TaskBody(later_task_command)},
        {"auth_begin", SyncBody(auth_begin_command)},
        {"autostart_set", SyncBody(autostart_set_command)},
        {"autostart_status", SyncBody(later_sync_command<&LaterCommandBodies::autostart_status>)},
        {"channel_status", SyncBody(later_sync_command<&LaterCommandBodies::channel_status>)},
        {"context_get", SyncBody(context_get_command)},
        {"debug_flush_analytics", SyncBody(debug_command)},
        {"debug_force_panic", SyncBody(debug_command)},
        {"debug_force_segfault", SyncBody(debug_command)},
        {"debug_kill_webview", SyncBody(debug_kill_webview_command)},
        {"get_app_config", SyncBody(get_app_config_command)},
        {"get_app_version", SyncBody(get_app_version_command)},
        {"keyring_status", TaskBody(secret_command)},
        {"kl_act", TaskBody(kl_command)},
        {"kl_actions", TaskBody(kl_command)},
        {"kl_artifact", TaskBody(kl_command)},
        {"kl_health", TaskBody(kl_command)},
        {"kl_refine", TaskBody(kl_command)},
        {"kl_run_agent", TaskBody(kl_command)},
        {"kl_stats", TaskBody(kl_command)},
        {"kl_view", TaskBody(kl_command)},
        {"kv_delete", SyncBody(kv_command)},
        {"kv_get", SyncBody(kv_command)},
        {"kv_list", SyncBody(kv_command)},
        {"kv_set", SyncBody(kv_command)},
        {"kv_take", SyncBody(kv_command)},
        {"open_external", SyncBody(open_external_command)},
        {"platform_fetch", TaskBody(platform_fetch_command)},
        {"runtime_reconfigure", TaskBody(runtime_command)},
        {"runtime_start", TaskBody(runtime_command)},
        {"runtime_stop", TaskBody(runtime_command)},
        {"secret_delete", TaskBody(secret_command)},
        {"secret_set", TaskBody(secret_command)},
        {"secret_status", TaskBody(secret_command)},
        {"sources_cancel", TaskBody(later_task_command)},
        {"sources_forget", TaskBody(later_task_command)},
        {"sources_register", TaskBody(later_task_command)},
        {"sources_state", SyncBody(later_sync_command<&LaterCommandBodies::sources_state>)},
        {"sources_sync", TaskBody(later_task_command)},
        {"telemetry_error_shown", SyncBody(telemetry_error_shown_command)},
        {"telemetry_screen", SyncBody(telemetry_screen_command)},
        {"telemetry_status", SyncBody(telemetry_status_command)},
        {"updater_install", SyncBody(later_sync_command<&LaterCommandBodies::updater_install>)},
        {"updater_restart", SyncBody(later_sync_command<&LaterCommandBodies::updater_restart>)},
        {"updater_state", SyncBody(later_sync_command<&LaterCommandBodies::updater_state>)},
        {"window_hide_to_tray", SyncBody(window_hide_to_tray_command)},
        {"window_show_from_tray", SyncBody(window_show_from_tray_command)},
    };
    // Value-initialized, so each slot begins as monostate. A command that is in the command table
    // but not in the list keeps it, and the dispatcher answers such a command with a fault.
    std::array<Handler, kCommandCount> by_index{};
    const auto table_start = command_table().data();
    for (const NamedHandler& entry : named) {
      // A listed name that the command table does not know is skipped without a sign, so a
      // misspelled name shows up only as its command having no body.
      if (const CommandSpec* spec = find_command(entry.name)) by_index[spec - table_start] = entry.handler;
    }
    return by_index;
  }();
  return table;
}

// The pointer must not be null, because std::rethrow_exception requires an exception. Rethrowing
// is the way to get at the type of a stored exception and so at its text.
std::string fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

/// One answer whatever the body did: a throw is answered with the shell's internal
/// error unless the body had answered before it threw.
void answer_fault(InvokeReply& reply, std::string_view command, const std::exception_ptr& fault) {
  // Without the pending check, a body that resolved and then threw would be answered twice.
  if (reply.pending()) answer_message(reply, webshell::command_threw_text(command, fault_text(fault)));
}

// Host and invocation are taken by value because the dispatcher returns to its caller before the
// task finishes; the coroutine's frame then owns what the body receives by reference. The spec is
// a pointer into the command table and is not copied.
asio::awaitable<void> run_task(CommandHost host, const CommandSpec* spec, TaskBody body, Invocation invocation) {
  std::exception_ptr fault;
  try {
    auto running = body(host, *spec, invocation);
    co_await std::move(running);
  } catch (...) {
    // Every exception must stop here: the task is spawned detached, which drops an escaping
    // exception, and the page would not learn of the failure.
    fault = std::current_exception();
  }
  if (fault) answer_fault(invocation.reply, spec->name, fault);
}

}  // namespace

// False means only that the name is unknown and the reply is untouched, so the caller may try
// elsewhere. True means the command was taken: it has been answered, or a task now owns the
// invocation.
bool dispatch_command(const CommandHost& host, webshell::Invocation& invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (spec == nullptr) return false;
  // The distance from the table's start is the command's index, the same one used when the
  // handlers were stored.
  const Handler& handler = handlers()[spec - command_table().data()];

  // The handler's kind and the spec's mode must agree. A sync body whose spec says task fails this
  // test, finds no TaskBody below either, and is answered as having no body of its mode.
  if (const auto* sync = std::get_if<SyncBody>(&handler); sync != nullptr && spec->mode == CommandMode::sync) {
    try {
      (*sync)(host, *spec, invocation);
    } catch (...) {
      answer_fault(invocation.reply, spec->name, std::current_exception());
    }
    return true;
  }
  const auto* task = std::get_if<TaskBody>(&handler);
  if (task == nullptr || spec->mode != CommandMode::task) {
    answer_message(invocation.reply,
                   webshell::command_threw_text(spec->name, "the command has no body of its mode"));
    return true;
  }
  // Only task commands need the runtime, so sync commands still work when no ProgramRuntime is
  // managed. The refusal has been sent when this is null, hence true.
  auto runtime = managed_or_answer<ProgramRuntime>(host, invocation.reply);
  if (!runtime) return true;
  // The invocation, its reply included, is moved into the task. From here on the caller's object
  // is moved-from and must not be answered or read, even though this function returns at once.
  asio::co_spawn(runtime->executor, run_task(host, spec, *task, std::move(invocation)), asio::detached);
  return true;
}

bool dispatch_command(const webshell::App& app, webshell::Invocation& invocation) {
  return dispatch_command(command_host(app), invocation);
}

void DispatchTarget::attach(std::shared_ptr<AppLink> link) {
  // Guards link_ against app(), which may run on another thread. A later call replaces the earlier
  // link, and a null link makes app() return nothing again.
  const std::lock_guard lock(mutex_);
  link_ = std::move(link);
}

std::optional<webshell::App> DispatchTarget::app() const {
  // The link is copied under the lock and used after it is released. The copy keeps the link alive
  // if attach replaces it in the meantime, and link->app() runs without holding mutex_.
  std::shared_ptr<AppLink> link;
  {
    const std::lock_guard lock(mutex_);
    link = link_;
  }
  // No link has been attached yet, so there is no application to dispatch to.
  if (!link) return std::nullopt;
  return link->app();
}

webshell::InvokeHandler command_dispatcher(std::shared_ptr<DispatchTarget> target,
                                           std::shared_ptr<const webui::AppContext> context) {
  // The handler owns shared references to the target and the context, so it can be installed
  // before the application exists and begins to dispatch once a link is attached.
  return [target = std::move(target), context = std::move(context)](webshell::Invocation& invocation) {
    auto app = target->app();
    // Without an application the command is reported as not handled, and no reply is sent from
    // here.
    if (!app) return false;
    // The shell's commands have precedence: a name they accept never reaches the command table. A
    // null context skips them and leaves only the table.
    if (context && dispatch_shell_command(app->states(), *context, invocation)) return true;
    return dispatch_command(*app, invocation);
  };
}

}  // namespace zelto::shell
