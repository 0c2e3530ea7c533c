/*
 * Joins an agent client on standard input and output to the desktop program's local socket,
 * starting that program when it does not seem to run. run_mcp_stdio_bridge turns the environment
 * into a BridgeConfig, runs stdio_bridge_connect on a small thread pool and blocks until it has an
 * exit code. The connect loop retries until a deadline, tries a launch at most once, and hands the
 * connected descriptor to the relay. Messages for the user go through the say seam, which the
 * process wires to standard error.
 */
#include "app/src/agent/stdio_bridge.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/src/agent/agent_socket.hpp"
#include "app/src/agent/agent_state.hpp"
#include "app/src/context/context_lock.hpp"
#include "app/src/kl/kl_folder.hpp"
#include "app/src/secrets/secret_service_client.hpp"

extern char** environ;

namespace zelto::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

namespace {

// Serves both as the io_context's concurrency hint and as the number of threads that run it.
constexpr int kBridgeWorkers = 2;

// A variable set to the empty string counts as unset, so callers fall through to their next
// source.
std::optional<std::string> non_empty(const lib::EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Saturates instead of overflowing: a wait at or beyond what the clock can still represent becomes
// time_point::max(), which in practice means no deadline. Below that bound the count also fits a
// signed 64-bit value, so the cast cannot turn it negative.
std::chrono::steady_clock::time_point deadline_after(BridgeWait wait) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  if (wait.count() >= static_cast<std::uint64_t>(room.count())) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(wait.count()));
}

// Nothing is at the path, or nothing listens there: the program may still come up.
bool not_there_yet(const error_code& error) {
  return error == boost::system::errc::no_such_file_or_directory || error == asio::error::connection_refused;
}

// One connect try; the connected descriptor, or why not.
asio::awaitable<std::expected<int, error_code>> connect_once(const fs::path& socket_path) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  error_code error;
  try {
    const asio::local::stream_protocol::endpoint endpoint(socket_path.string());
    // A failed connect lands in error rather than being thrown, so both ways of failing meet in
    // the one check below.
    auto connect = socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    co_await std::move(connect);
  } catch (const boost::system::system_error& fault) {
    // A path too long for a socket address.
    error = fault.code();
  }
  if (error) co_return std::unexpected(error);
  // Gives up ownership, so the socket's destructor does not close the descriptor; from here on it
  // is the caller's.
  co_return socket.release();
}

}  // namespace

// Takes the whole text or none of it: "250" and "+250" give 250 ms, while "", "+", "-1" and "2s"
// give the default. "0" is valid and leaves a single connect try.
BridgeWait parse_bridge_wait(const std::optional<std::string>& text) {
  if (!text) return kDefaultBridgeWait;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultBridgeWait;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultBridgeWait;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. 18446744073709551615
    // still passes; with a final 6 the limit is 1844674407370955160, the value so far is one more,
    // and the default is used.
    if (value > (UINT64_MAX - digit) / 10) return kDefaultBridgeWait;
    value = value * 10 + digit;
  }
  return BridgeWait(value);
}

// Fails only when no socket path can be found, that is with neither ZELTO_AGENT_SOCKET nor a data
// folder. Missing pieces otherwise just switch off the checks that depend on them.
std::expected<BridgeConfig, std::string> bridge_config(const lib::EnvReader& env,
                                                       const std::optional<fs::path>& app_data_folder,
                                                       std::string_view identifier) {
  BridgeConfig config;
  if (app_data_folder) config.context_lock_file = *app_data_folder / context::kContextLockFileName;
  // Without a session bus address the name stays empty, and desktop_program_runs then skips the
  // bus.
  if (non_empty(env, "DBUS_SESSION_BUS_ADDRESS")) config.single_instance_name = std::string(identifier);
  if (auto socket = non_empty(env, "ZELTO_AGENT_SOCKET")) {
    config.socket_path = *socket;
  } else if (app_data_folder) {
    config.socket_path = agent_socket_path(*app_data_folder);
  } else {
    return std::unexpected(std::string(kNoDataDirectoryText));
  }
  config.wait = parse_bridge_wait(env("ZELTO_AGENT_WAIT_MS"));
  // Exactly "1" turns launching off; "true" or "0" leaves it on.
  config.no_launch = env("ZELTO_AGENT_NO_LAUNCH") == std::optional<std::string>("1");
  // The first source found wins. The first two name a ledger folder directly, the last an accounts
  // folder, and the variant's type tells ledger_open_elsewhere which it got.
  if (auto state = non_empty(env, "ZELTO_AGENT_STATE_DIR")) {
    config.state_folder = LedgerFolder{*state};
  } else if (auto kl_folder = kl::kl_dirs_from_env()) {
    config.state_folder = LedgerFolder{*kl_folder};
  } else if (app_data_folder) {
    config.state_folder = AccountsFolder{*app_data_folder / "accounts"};
  }
  return config;
}

// Either sign is enough, and the lock file is tried first so a held lock spares the bus
// connection. A bus that cannot be opened counts as not running.
bool desktop_program_runs(const BridgeConfig& config) {
  if (config.context_lock_file && lock_file_held(*config.context_lock_file)) return true;
  if (config.single_instance_name.empty()) return false;
  auto bus = secrets::BusConnection::open(std::nullopt);
  return bus && bus->name_owner(config.single_instance_name).has_value();
}

// Continues after partial writes and interrupts, and gives up quietly on any other error, as there
// is nowhere left to report it.
void say_on_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    done += static_cast<std::size_t>(put);
  }
}

BridgeSeams process_bridge_seams() {
  BridgeSeams seams;
  seams.say = say_on_stderr;
  seams.launch = [] { launch_app_hidden(say_on_stderr, std::getenv("APPIMAGE")); };
  return seams;
}

// Does not wait for the program to come up; the caller's retry loop finds that out. Failures are
// only reported through say.
void launch_app_hidden(const BridgeMessage& say, const char* appimage, const fs::path& self) {
  const std::string executable = agent_exe_path(appimage, self);
  if (executable.empty()) {
    // The empty path carries no cause, so the link is read again just for its error text.
    std::error_code error;
    (void)fs::read_symlink(self, error);
    say("zelto: cannot find the Zelto executable: " +
        (error ? error.message() : std::string("the running executable has no path")));
    return;
  }
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  // A session of its own, so that the program outlives the agent client and the bridge
  // and has no controlling terminal; the signals the bridge ignores or listens for
  // start at their defaults in it.
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the program would inherit the
  // SIGPIPE setting made in run_mcp_stdio_bridge.
  for (const int signal_number : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&defaults, signal_number);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Otherwise the program would hold the client's pipes open after the bridge exits, and its
  // output could mix into the client's stream.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = executable;
  std::string hidden = "--hidden";
  char* argv[] = {program.data(), hidden.data(), nullptr};
  pid_t child = 0;
  // The error number is the return value; errno is not the place to look.
  const int failed = ::posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) say("zelto: could not start Zelto: " + std::error_code(failed, std::system_category()).message());
}

// Gives the process exit code: 0 when the relay was stopped, the relay's own code when it ended, 1
// when no connection was made.
asio::awaitable<int> stdio_bridge_connect(BridgeConfig config, BridgeSeams seams) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto deadline = deadline_after(config.wait);
  bool launch_tried = false;
  for (;;) {
    auto attempt = connect_once(config.socket_path);
    std::expected<int, error_code> connected = co_await std::move(attempt);
    if (connected) {
      seams.say("zelto: connected to " + config.socket_path.string());
      auto relay = stdio_bridge_relay(*connected, seams.streams, seams.say);
      const RelayOutcome outcome = co_await std::move(relay);
      if (std::holds_alternative<RelayStopped>(outcome)) {
        seams.say("zelto: stopped");
        co_return 0;
      }
      co_return std::get<RelayEnded>(outcome).code;
    }
    if (!not_there_yet(connected.error())) {
      seams.say("zelto: cannot connect to " + config.socket_path.string() + ": " + connected.error().message());
      // Other errors, such as a refused permission, would not pass with time, so there is no
      // retry; the closing message below is still said.
      break;
    }
    if (!launch_tried) {
      // Set even when the conditions below rule a launch out, so they are weighed once and not on
      // each retry.
      launch_tried = true;
      // A held ledger means the program runs already, with agent access off or not up
      // yet, and so does its context lock or its single-instance name without a ledger
      // (nobody signed in yet): starting it again would only meet its single-instance
      // guard.
      if (!ledger_open_elsewhere(config.state_folder) && !config.no_launch && !desktop_program_runs(config)) {
        seams.say("zelto: Zelto is not running; starting it");
        if (seams.launch) seams.launch();
      }
    }
    // Checked after a try, so even a zero wait gets one try and, if allowed, a launch. The last
    // try may come up to about one pause past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer pause(executor, kBridgeRetryPause);
    auto slept = pause.async_wait(asio::use_awaitable);
    co_await std::move(slept);
  }
  // Asked afresh, because the program may have started during the wait.
  if (ledger_open_elsewhere(config.state_folder)) {
    seams.say("Turn on Agent access in Zelto");
  } else if (desktop_program_runs(config)) {
    seams.say(kRunningSignedOutText);
  } else {
    seams.say("Zelto did not start");
  }
  co_return 1;
}

int run_mcp_stdio_bridge(const lib::EnvReader& env, const std::optional<fs::path>& app_data_folder,
                         std::string_view identifier) {
  auto config = bridge_config(env, app_data_folder, identifier);
  if (!config) {
    say_on_stderr("zelto: " + config.error());
    return 1;
  }
  // A client that closes standard output must end the relay with an error, not kill
  // the bridge; the program the bridge starts gets the default back.
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context context(kBridgeWorkers);
  // Keeps run() from returning in the workers before the coroutine is spawned.
  auto keep_running = asio::make_work_guard(context);
  std::vector<std::thread> workers;
  try {
    for (int i = 0; i < kBridgeWorkers; ++i) workers.emplace_back([&context] { context.run(); });
  } catch (const std::system_error& error) {
    // Threads already started must be joined, since destroying a joinable std::thread terminates
    // the process.
    keep_running.reset();
    context.stop();
    for (auto& worker : workers) worker.join();
    say_on_stderr(std::string("zelto: cannot start the async runtime: ") + error.what());
    return 1;
  }
  std::promise<int> done;
  std::future<int> code = done.get_future();
  asio::co_spawn(context, stdio_bridge_connect(std::move(*config), process_bridge_seams()),
                 [&done](std::exception_ptr fault, int result) {
                   // Each path must reach set_value, or the code.get() below would block forever;
                   // a fault becomes exit code 1.
                   if (fault) {
                     try {
                       std::rethrow_exception(fault);
                     } catch (const std::exception& error) {
                       say_on_stderr(std::string("zelto: ") + error.what());
                     } catch (...) {
                       say_on_stderr("zelto: the bridge stopped on an unknown fault");
                     }
                     result = 1;
                   }
                   done.set_value(result);
                 });
  const int result = code.get();
  keep_running.reset();
  // Drops whatever is still pending. The joins then ensure no worker touches the context or the
  // promise once they go out of scope.
  context.stop();
  for (auto& worker : workers) worker.join();
  return result;
}

}  // namespace zelto::agent
