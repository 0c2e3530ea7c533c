#pragma once
// The agent bridge: the process an agent client starts as "Zelto --mcp-stdio". It finds
// the desktop program's agent socket, starts the program hidden once when nothing
// listens there (unless a held ledger shows that the program runs already), keeps
// trying every half second until its wait has passed, and then relays the client's
// standard streams to the socket. Standard output carries only the relayed bytes; every
// message goes to standard error, one line each.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/agent/ledger_probe.hpp"
#include "app/src/agent/stdio_relay.hpp"
#include "app/src/lib/env_text.hpp"

namespace zelto::agent {

/// How long the bridge keeps trying to connect: unsigned, since the variable may name up
/// to the largest 64-bit number of milliseconds.
using BridgeWait = std::chrono::duration<std::uint64_t, std::milli>;
inline constexpr BridgeWait kDefaultBridgeWait{30000};
/// The pause between two connect tries.
inline constexpr std::chrono::milliseconds kBridgeRetryPause{500};

inline constexpr std::string_view kNoDataDirectoryText = "this platform reports no data directory";

/// The give-up when the desktop program runs but holds no ledger: nobody is signed in,
/// or the account has not opened yet. Starting another would only hand over to it.
inline constexpr std::string_view kRunningSignedOutText =
    "Zelto is running, but nobody is signed in: sign in and turn on Agent access in Zelto";

/// What the connect loop works from, made once at the start.
struct BridgeConfig {
  /// Where a held ledger shows that the desktop program runs.
  LedgerProbeTarget state_folder;
  std::filesystem::path socket_path;
  BridgeWait wait = kDefaultBridgeWait;
  /// Starting the desktop program is forbidden.
  bool no_launch = false;
  /// Where a running program shows itself when it holds no ledger: its context lock in
  /// the application data folder (a development build's), and its single-instance name
  /// on the session bus (the application identifier; empty: not asked).
  std::optional<std::filesystem::path> context_lock_file;
  std::string single_instance_name;
};

/// "ZELTO_AGENT_WAIT_MS": the digits 0 to 9 after an optional "+"; unset, empty, anything
/// else, or a number past 64 bits is the default.
BridgeWait parse_bridge_wait(const std::optional<std::string>& text);

/// The configuration from the environment and the application data folder (none when
/// the platform reports no data home): the socket is "ZELTO_AGENT_SOCKET" when set and
/// not empty, else data folder/agent/agent.sock (`kNoDataDirectoryText` without either);
/// the state folder is "ZELTO_AGENT_STATE_DIR", else the knowledge layer's folder of
/// "KL_STATE_DIR"/"KL_WORK_DIR" (read from the process environment, as the knowledge
/// layer reads it), else data folder/accounts, else none; no launch is exactly "1" in
/// "ZELTO_AGENT_NO_LAUNCH"; the context lock is data folder/context.lock, and the
/// single-instance name `identifier`, asked only where the environment names a session
/// bus ("DBUS_SESSION_BUS_ADDRESS"), so that no bus is ever started for the question.
std::expected<BridgeConfig, std::string> bridge_config(const lib::EnvReader& env,
                                                       const std::optional<std::filesystem::path>& app_data_folder,
                                                       std::string_view identifier = {});

/// Whether the desktop program runs, seen from outside it, whatever it holds: its
/// context lock is held, or its single-instance name has an owner on the session bus.
bool desktop_program_runs(const BridgeConfig& config);

/// What the bridge touches of the outside beyond the socket and the lock files.
struct BridgeSeams {
  RelayStreams streams;
  /// Standard error in the process.
  BridgeMessage say;
  /// Starts the desktop program hidden; reports its own failures through `say`.
  std::function<void()> launch;
};

/// Standard input and output, standard error, and `launch_app_hidden` over the
/// process's "APPIMAGE" and /proc/self/exe.
BridgeSeams process_bridge_seams();

/// Writes `line` and a line feed to standard error, whole.
void say_on_stderr(std::string_view line);

/// Connect, launch, wait, relay; the process exit code (0 or 1).
boost::asio::awaitable<int> stdio_bridge_connect(BridgeConfig config, BridgeSeams seams);

/// Starts `appimage` when set and not empty, else the target of `self`, with the single
/// argument "--hidden", its three standard streams on /dev/null, in a new session and
/// with the default signal dispositions; it is not waited for. Failures are told
/// through `say` ("zelto: cannot find the Zelto executable: <error>", "zelto: could not
/// start Zelto: <error>").
void launch_app_hidden(const BridgeMessage& say, const char* appimage,
                       const std::filesystem::path& self = "/proc/self/exe");

/// The whole bridge for the process: configuration, a runtime of two worker threads,
/// `stdio_bridge_connect`; the exit code.
int run_mcp_stdio_bridge(const lib::EnvReader& env, const std::optional<std::filesystem::path>& app_data_folder,
                         std::string_view identifier = {});

}  // namespace zelto::agent
