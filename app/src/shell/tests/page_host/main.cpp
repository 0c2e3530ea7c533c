// zelto_page_host: the program's page commands without a window, for browser tests.
// A test-only executable, never shipped. It builds the program's application context,
// serves the embedded page on one loopback endpoint (page_endpoint.hpp) and runs each
// invocation through the page capability and the shell's own dispatch, for the window
// label it is given, over a knowledge layer opened keyless in a temporary folder.
//
//   zelto_page_host --label <main|main-sim> --data <folder> [--port <n>]
//                   [--account <id> --email <address> | --cloud <url>]
//
// With --account, the program's own account code runs over the host's keyring
// (host_keyring.hpp), which holds a stored session of that account: the account task
// opens it as at a start with somebody signed in, with its settings database and its
// ledger in <folder>/accounts/<id>. With --cloud, nobody is signed in yet and the
// program's own browser sign-in runs against that cloud (its CLOUD_AUTH_URL for the
// account, auth and sources code, as the environment gives it to the program): the
// opener writes each address it is handed to standard output (host_window.hpp), the test
// follows it as a browser would, and the sign-in's completion opens the account it
// reached. Without either, nobody is signed in and the ledger opens in
// <folder>/accounts/page-host.
//
// Prints "listening http://127.0.0.1:<port>/" on standard output once the page can load
// and the knowledge layer's append events reach the event stream (with --cloud, once the
// page can load: the ledger opens at the sign-in). Ends on SIGINT or
// SIGTERM, or when its standard input reaches its end (the test that started it is gone).

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "app/src/account/account_switch.hpp"
#include "app/src/bin/zelto/runtime/tool_runtime.hpp"
#include "app/src/kl/append_bridge.hpp"
#include "app/src/kl/kl_act.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_commands.hpp"
#include "app/src/kl/kl_error.hpp"
#include "app/src/kl/kl_open.hpp"
#include "app/src/kl/kl_stop.hpp"
#include "app/src/auth/pending_auth.hpp"
#include "app/src/auth/session_identity.hpp"
#include "app/src/auth/sign_in_app.hpp"
#include "app/src/account/sign_in_flow.hpp"
#include "app/src/account/account_commands.hpp"
#include "app/src/account/stored_session.hpp"
#include "app/src/secrets/keyring_state.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/shell/command_bodies.hpp"
#include "app/src/shell/desktop_sources.hpp"
#include "app/src/shell/desktop_steps.hpp"
#include "app/src/shell/telemetry_commands.hpp"
#include "app/src/shell/dispatch.hpp"
#include "app/src/shell/page_context.hpp"
#include "app/src/shell/program_entry.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/shell/shell_commands.hpp"
#include "app/src/lib/gate_config.hpp"
#include "app/src/shell/tests/page_host/host_keyring.hpp"
#include "app/src/shell/tests/page_host/host_window.hpp"
#include "app/src/shell/tests/page_host/page_endpoint.hpp"
#include "app/src/sources/sources_app.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/webshell/state_registry.hpp"
#include "app/src/webui/app_context.hpp"
#include "app/src/webui/http_plugin.hpp"
#include "app/src/world/context_state.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::shell::page_host {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::experimental::awaitable_operators::operator||;

constexpr std::string_view kUsage =
    "usage: zelto_page_host --label <window label> --data <folder> [--port <n>]\n"
    "                       [--account <id> --email <address> | --cloud <url>]\n";
// The bearer of the stored session the host starts with: no cloud ever sees it, since
// a session that names its account opens without asking.
constexpr std::string_view kSeededBearer = "page-host-session";
// The test's row when its append names no act: one owner act that needs no model.
constexpr std::string_view kDefaultAppendAct = R"({"act":"set-ask-types","types":["known","personal"]})";
constexpr auto kReadyLimit = std::chrono::seconds(20);
constexpr auto kReadyPoll = std::chrono::milliseconds(10);
constexpr int kUnwindTurns = 5;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> host_log() { return ovik_kl::tracing_logger("page_host"); }

struct HostOptions {
  std::string label;
  std::filesystem::path data;
  std::uint16_t port = 0;
  std::optional<std::string> account;
  std::string email;
  /// The sign-in's cloud: a plain-HTTP fake on 127.0.0.1.
  std::optional<std::string> cloud;
};

constexpr std::string_view kLoopbackHttp = "http://127.0.0.1:";

std::expected<HostOptions, std::string> read_options(int argc, char** argv) {
  HostOptions options;
  bool has_label = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return std::unexpected("missing value after " + std::string(name));
    const std::string_view value = argv[++i];
    if (name == "--label") {
      options.label = std::string(value);
      has_label = true;
    } else if (name == "--data") {
      options.data = std::filesystem::path(value);
    } else if (name == "--port") {
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.port);
      if (error != std::errc() || end != value.data() + value.size()) {
        return std::unexpected("not a port: " + std::string(value));
      }
    } else if (name == "--account") {
      if (!auth::is_account_key(value)) return std::unexpected("not an account id: " + std::string(value));
      options.account = std::string(value);
    } else if (name == "--email") {
      options.email = std::string(value);
    } else if (name == "--cloud") {
      // Only a fake on loopback: the opener lets this cloud's plain-HTTP addresses through.
      if (!value.starts_with(kLoopbackHttp)) return std::unexpected("not a loopback http address: " + std::string(value));
      options.cloud = std::string(value);
    } else {
      return std::unexpected("unknown option " + std::string(name));
    }
  }
  if (!has_label) return std::unexpected(std::string("--label is required"));
  if (!options.email.empty() && !options.account) return std::unexpected(std::string("--email needs --account"));
  if (options.cloud && options.account) return std::unexpected(std::string("--cloud signs in: it takes no --account"));
  if (options.data.empty() || !options.data.is_absolute()) {
    return std::unexpected(std::string("--data must name an absolute folder"));
  }
  return options;
}

// The page's event channel: the endpoint's streams. It notes the bridge's first
// "kl-resync", which it sends once it has subscribed to the open engine's appends. It
// does not keep the endpoint: the endpoint's routes reach the states that hold this.
class HostEvents final : public lib::EventSink {
 public:
  explicit HostEvents(std::weak_ptr<PageEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::expected<void, std::string> emit(std::string_view name, const json::value& payload) override {
    if (name == kl::kResyncEventName) bridge_started_.store(true, std::memory_order_release);
    auto endpoint = endpoint_.lock();
    if (!endpoint) return std::unexpected(std::string("the page host has closed"));
    return endpoint->emit(name, payload);
  }
  bool bridge_started() const { return bridge_started_.load(std::memory_order_acquire); }

 private:
  std::weak_ptr<PageEndpoint> endpoint_;
  std::atomic<bool> bridge_started_{false};
};

std::string json_text(const json::value& value) {
  std::string text;
  ovik_kl::js::js_stringify_value(text, value);
  return text;
}

void refuse(webshell::ReplySink& answer, std::string_view text) {
  answer(webshell::ReplyOutcome{false, json_text(json::value(json::string(text)))});
}

/// What every invocation runs against; read-only once the host is up.
struct InvokeTarget {
  std::shared_ptr<const webui::AppContext> context;
  std::string label;
  CommandHost host;
};

// The shell's order for one invocation: the message read, the page capability, the
// shell's own commands, then the program's dispatch, with the shell's answers for a name
// nobody handled and a body that threw.
void invoke(const InvokeTarget& target, std::string body, std::string page_url, webshell::ChannelSend channels,
            webshell::ReplySink answer) {
  auto message = ovik_kl::js::parse_json_object(body);
  if (!message) return refuse(answer, "malformed invocation: " + message.error());
  const auto* cmd = message->if_contains("cmd");
  if (cmd == nullptr || !cmd->is_string()) return refuse(answer, "malformed invocation: no command name");
  std::string command(cmd->as_string());
  json::object args;
  if (const auto* given = message->if_contains("args")) {
    if (!given->is_object()) return refuse(answer, "malformed invocation: the arguments of " + command + " are no object");
    args = given->as_object();
  }
  // The shell's own check, with the page's URL on the program's origin: the host's
  // loopback origin counts as the page's, since what it serves is the embedded page,
  // byte for byte.
  auto grants = page_command_grants(*target.context, command, target.label, page_url);
  if (!grants) return refuse(answer, grants.error());

  // The window the page stands in, with no window behind it: the shell's own commands
  // read its label from the invocation, and the page's channels in the arguments send
  // on the endpoint's event streams.
  webshell::Window window = webshell::Window::detached(target.label, std::move(channels));
  webshell::Invocation invocation{command, std::move(args), std::move(window), std::move(page_url),
                                  webshell::InvokeReply(command, std::move(answer))};
  bool handled = false;
  try {
    handled = dispatch_shell_command(*target.host.states, *target.context, invocation) ||
              dispatch_command(target.host, invocation);
  } catch (const std::exception& error) {
    if (invocation.reply.pending()) {
      invocation.reply.reject(json::value(json::string(webshell::command_threw_text(command, error.what()))));
    }
    return;
  }
  if (!handled && invocation.reply.pending()) {
    invocation.reply.reject(json::value(json::string(webshell::command_not_found_text(command))));
  }
}

// The test's append: one act of the owner through the open engine, as the page's
// `kl_act` writes, answered with the rows it appended ({"rows": [{seq, schema, key}]}).
asio::awaitable<std::expected<std::string, std::string>> append_rows(std::shared_ptr<kl::KlApp> layer,
                                                                     std::shared_ptr<ovik_kl::engine::BlockingPool> pool,
                                                                     std::string body) {
  auto engine = kl::kl_engine_for_command(*layer);
  if (!engine) co_return std::unexpected(engine.error().message());
  auto act = kl::read_kl_act_text(body.empty() ? kDefaultAppendAct : std::string_view(body));
  if (!act) co_return std::unexpected(std::move(act.error()));
  std::optional<std::expected<std::string, std::string>> result;
  std::move_only_function<void()> work = [&result, &engine, &act] {
    ovik_kl::engine::BroadcastReceiver receiver = (*engine)->subscribe();
    auto done = (*engine)->act(*act, kl::kOwnerActor);
    if (!done) {
      result = std::unexpected(done.error().display());
      return;
    }
    json::array rows;
    for (auto item = receiver.try_receive(); item; item = receiver.try_receive()) {
      rows.push_back(kl::append_note_payload(*item));
    }
    json::object answer;
    answer.emplace("rows", std::move(rows));
    result = json_text(answer);
  };
  co_await pool->run(std::move(work));
  co_return std::move(*result);
}

/// Ends at the end of standard input; input that cannot be watched (a file, /dev/null)
/// never ends.
asio::awaitable<void> input_closed() {
  auto executor = co_await asio::this_coro::executor;
  const int watched = ::dup(STDIN_FILENO);
  if (watched >= 0) {
    asio::posix::stream_descriptor input(executor, watched);
    char bytes[256];
    for (;;) {
      auto [error, read] = co_await input.async_read_some(asio::buffer(bytes), kTuple);
      if (error == asio::error::eof || error == asio::error::operation_aborted) co_return;
      if (error) break;
    }
  }
  asio::steady_timer never(executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(kTuple);
}

/// Ends at the first SIGINT or SIGTERM, or at the end of standard input. Run it on a
/// strand: the loser of the two waits is cancelled from the winner's completion, which
/// must not run beside the loser's own.
asio::awaitable<void> wait_for_end() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  auto signalled = signals.async_wait(kTuple);
  auto closed = input_closed();
  auto ended = std::move(signalled) || std::move(closed);
  co_await std::move(ended);
}

asio::awaitable<std::uint8_t> run_host(cli::ToolRuntime& runtime, HostOptions options, GeneratedContext generated) {
  const auto log = host_log();
  const std::shared_ptr<const webui::AppContext> context = generated.app;
  const auto program = std::make_shared<ProgramRuntime>(program_runtime(runtime));

  auto states = std::make_shared<webshell::StateRegistry>();
  auto target = std::make_shared<InvokeTarget>();
  target->context = context;
  target->label = options.label;
  target->host.states = states;
  target->host.identifier = generated.identifier;

  PageRoutes routes;
  routes.asset = page_asset_handler(context);
  routes.invoke = [target](std::string body, std::string page_url, webshell::ChannelSend channels,
                           webshell::ReplySink answer) {
    invoke(*target, std::move(body), std::move(page_url), std::move(channels), std::move(answer));
  };
  auto layer = std::make_shared<kl::KlApp>();
  routes.append = [layer, pool = program->blocking](std::string body) {
    return append_rows(layer, pool, std::move(body));
  };
  auto endpoint = PageEndpoint::open(runtime.executor(), options.port, std::move(routes));
  if (!endpoint) {
    std::fprintf(stderr, "zelto_page_host: %s\n", endpoint.error().c_str());
    co_return 1;
  }
  auto events = std::make_shared<HostEvents>(*endpoint);

  // The states the dispatch reads, as the program's setup registers them before an
  // account opens; the later bodies stay the stand-ins the program has today.
  states->manage(program);
  states->manage(std::make_shared<world::ContextState>(world::ContextState::own()));
  states->manage(std::make_shared<store::StateDb>());
  states->manage(std::shared_ptr<lib::EventSink>(events));
  states->manage(std::make_shared<webui::HttpPlugin>());
  states->manage(std::make_shared<ErrorReportEnvelopes>());
  // The program's stand-in until the telemetry client runs (as its setup registers it).
  states->manage(std::make_shared<TelemetryState>());

  // The knowledge layer as the program opens it at sign-in, in the data folder, with the
  // program's append-event bridge to the page.
  kl::KlSeams seams;
  seams.executor = program->executor;
  seams.blocking = program->blocking;
  // Nothing but what the host's run stores: without an "ai" entry the knowledge layer
  // opens keyless and no model is ever called.
  auto keyring = std::make_shared<HostKeyring>();
  seams.secrets = keyring;
  // Every reader of the secret store finds this one (the page's fetch with the session
  // among them), never the user's own keyring.
  states->manage(std::shared_ptr<secrets::SecretReader>(keyring));
  seams.context = states->try_get<world::ContextState>();
  layer->events = events;
  layer->start_append_bridge = kl::kl_events_bridge_start;
  kl::kl_prepare(*layer, std::nullopt, std::move(seams));
  states->manage(layer->state);
  states->manage(layer);
  // The shell's windows: none, and an opener that hands no address to a browser.
  auto window = std::make_shared<HostWindow>();
  states->manage(std::shared_ptr<lib::WindowInterface>(window));
  if (options.account || options.cloud) {
    // The program's account view over the host's keyring, and its account task, which
    // opens the stored session's account (the settings database, then the ledger); with
    // --cloud there is none until the sign-in has stored one.
    auto account_state = std::make_shared<account::AccountState>(options.data / "accounts", std::nullopt);
    states->manage(account_state);
    if (options.account) {
      secrets::SecretMeta meta{{"account", *options.account}, {"email", options.email}};
      boost::json::object bearer{{"kind", "bearer"}, {"token", kSeededBearer}};
      (void)keyring->write(secrets::kSessionSecret, bearer, meta);
    }
    auto account = std::make_shared<account::AccountApp>();
    account->account = account_state;
    account->kl = *layer;
    account->state_db = states->try_get<store::StateDb>();
    account->blocking = program->blocking;
    account->secrets = keyring;
    account->write_secret = [keyring](std::string_view name, const boost::json::value& credential,
                                      const secrets::SecretMeta& secret_meta) {
      return keyring->write(name, credential, secret_meta);
    };
    account->delete_secret = [keyring](std::string_view name) { return keyring->remove(name); };
    // The host's keyring always answers: the page's keyring screen is not under test.
    account->keyring_probe = [] { return secrets::KeyringState::available; };
    account->context = states->try_get<world::ContextState>();
    // No resource folder: the cloud is the environment's CLOUD_AUTH_URL or none.
    account->cloud_auth_url = [] { return lib::cloud_auth_url(std::nullopt, std::nullopt); };
    states->manage(account);
    if (options.cloud) {
      // The program's mail sources over this cloud (and the environment's Gmail address),
      // set up before the sign-in's view of the account code is copied from it.
      if (auto sources = setup_sources_over_states(*states, std::nullopt, nullptr); !sources) {
        std::fprintf(stderr, "zelto_page_host: the mail sources did not start: %s\n", sources.error().c_str());
        co_return 1;
      }
      // The program's sign-in start and completion, as its setup makes them, over the
      // host's opener, which may be handed this cloud's plain-HTTP addresses.
      auto sign_in = std::make_shared<auth::SignInApp>();
      sign_in->executor = program->executor;
      sign_in->context = account->context;
      sign_in->window = window;
      sign_in->cloud_auth_url = account->cloud_auth_url;
      // The cloud's own addresses only: its origin followed by a path, so that no other
      // port of the same host passes.
      std::string cloud_path(*options.cloud);
      while (cloud_path.ends_with('/')) cloud_path.pop_back();
      cloud_path += '/';
      sign_in->may_open_url = [cloud_path](std::string_view url) {
        return lib::may_open_in_browser(url) || url.starts_with(cloud_path);
      };
      sign_in->pending = std::make_shared<auth::PendingAuthState>();
      auto completion = std::make_shared<account::SignInAccountApp>();
      completion->account = *account;
      sign_in->sign_in_flow = account::make_sign_in_flow(std::move(completion));
      states->manage(sign_in);
    }
    account::spawn_account_task(*account, program->executor);
  } else {
    // An account view with no account state: `account_ready` answers that nobody is
    // signed in, as the program does before a sign-in.
    states->manage(std::make_shared<account::AccountApp>());
    // The open keeps a reference to the folder until it has run: a named local.
    const std::filesystem::path account_folder = options.data / "accounts" / "page-host";
    auto opening = kl::open_engine(*layer, account_folder);
    if (auto opened = co_await std::move(opening); !opened) {
      std::fprintf(stderr, "zelto_page_host: the knowledge layer did not open: %s\n", opened.error().c_str());
      co_return 1;
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto limit = std::chrono::steady_clock::now() + kReadyLimit;
  while (!options.cloud && !events->bridge_started()) {
    if (auto engine = kl::kl_engine(*layer->state); !engine) {
      if (const auto* failed = std::get_if<kl::KlUnavailable::Text>(&engine.error().state)) {
        std::fprintf(stderr, "zelto_page_host: the knowledge layer did not open: %s\n", failed->text.c_str());
        co_return 1;
      }
    }
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "zelto_page_host: the knowledge layer's append events did not start\n");
      co_return 1;
    }
    timer.expires_after(kReadyPoll);
    co_await timer.async_wait(kTuple);
  }

  std::printf("listening %s/\n", (*endpoint)->origin().c_str());
  std::fflush(stdout);
  log->info("page host: window label {}, data folder {}", options.label, options.data.string());

  auto ending = asio::co_spawn(asio::make_strand(runtime.executor()), wait_for_end(), asio::use_awaitable);
  co_await std::move(ending);
  (*endpoint)->close();
  // The tasks that follow the mail sources' runner wait on it for as long as the program
  // runs: they are ended here, and given a turn to unwind, before the ledger closes.
  if (auto sources = states->try_get<sources::SourcesApp>()) {
    if (sources->schedule) sources->schedule->stop();
    sources::sources_tasks(*sources).stop();
    for (int turn = 0; turn < kUnwindTurns; ++turn) {
      timer.expires_after(kReadyPoll);
      co_await timer.async_wait(kTuple);
    }
  }
  auto stopping = kl::kl_stop(*layer);
  if (auto stopped = co_await std::move(stopping); !stopped) log->warn("page host: the stop failed: {}", stopped.error());
  co_return 0;
}

}  // namespace
}  // namespace zelto::shell::page_host

int main(int argc, char** argv) {
  auto options = zelto::shell::page_host::read_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "zelto_page_host: %s\n%s", options.error().c_str(),
                 zelto::shell::page_host::kUsage.data());
    return 2;
  }
  // The cloud the program's account, auth and sources code read from the environment.
  if (options->cloud) ::setenv("CLOUD_AUTH_URL", options->cloud->c_str(), 1);
  // The ledger must be the one in the data folder: these would move it elsewhere.
  ::unsetenv("KL_STATE_DIR");
  ::unsetenv("KL_WORK_DIR");
  // A page that is gone mid-answer must not end the host.
  std::signal(SIGPIPE, SIG_IGN);
  // The program's own context, made as its entry makes it.
  auto generated = zelto::shell::generate_context_on_thread(zelto::shell::default_desktop_steps());
  if (!generated) {
    std::fprintf(stderr, "zelto_page_host: %s\n", generated.error().c_str());
    return 1;
  }
  zelto::cli::ToolRuntime runtime;
  return runtime.block_on(zelto::shell::page_host::run_host(runtime, std::move(*options), std::move(*generated)));
}
