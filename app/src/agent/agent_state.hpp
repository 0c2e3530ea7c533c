#pragma once
// The switch and the lifecycle of agent access: the process-wide `AgentState`, the
// stored on/off setting of the signed-in account, the start (wait for the knowledge
// layer, the checks, the owner's grant, the bind, the server and its tasks), the stop,
// the re-start at sign-in and the stop at sign-out, the status record and the
// "agent-event" that keeps the page's agent panel current.
//
// Agent access runs only while a user is signed in, the switch is on and the account's
// knowledge layer is open for writing in this process. Start, stop, status and the store
// of the switch serialise on the state's own lock; a start waits for the knowledge layer
// before it takes that lock, so a waiting start blocks neither a stop nor a status read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/agent/agent_server.hpp"
#include "app/src/agent/stop_signal.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/status_records.hpp"
#include "app/src/lib/event_sink.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "app/src/store/state_db.hpp"
#include "connectors/runner/state_store.hpp"
#include "kl/runtime/async_mutex.hpp"
#include "kl/runtime/notify.hpp"
#include "kl/runtime/runtime.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::agent {

inline constexpr std::string_view kAgentLogTarget = "app_lib::agent";

inline constexpr std::string_view kAgentReadOnlyText = "the ledger is open in another Zelto; Agent access stays off";
inline constexpr std::string_view kAgentStoreNotOpenText = "the store is not open";

/// How long a stop waits for the accept loop before it lets it end by itself.
inline constexpr std::chrono::seconds kAgentStopLimit{5};

/// The stored switch's key, ["agent","enabled"].
runner::StateKey agent_enabled_key();

/// The running record: present exactly while the listener runs.
struct AgentListener {
  /// Fired by the stop; the accept loop and the status watcher hold children of it.
  StopSignal stop;
  std::shared_ptr<AgentServerContext> server;
  /// Raised once the accept loop `serve` has ended, however it ended.
  ovik_kl::engine::WatchReceiver serve_ended;
};

/// One per process. The flags are addressable atomics: the account code stores them
/// directly at sign-out, and `signed_in` is shared with every start's server context.
struct AgentState {
  explicit AgentState(std::filesystem::path folder) : data_folder(std::move(folder)) {}
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  /// The application data folder; the socket lies under it.
  const std::filesystem::path data_folder;
  std::shared_ptr<std::atomic<bool>> signed_in = std::make_shared<std::atomic<bool>>(false);
  /// The in-memory copy of the stored switch.
  std::atomic<bool> enabled{false};
  /// Guards `listener`.
  ovik_kl::engine::AsyncMutex lock;
  /// Absent: agent access is off. Read and written only while `lock` is held.
  std::optional<AgentListener> listener;
};

/// The running program as agent access sees it. Copies share everything; each task
/// holds its own copy.
struct AgentApp {
  /// The program's multi-thread runtime: every task of agent access runs on it.
  boost::asio::any_io_executor executor;
  /// Where the session check, the setting's read and write and the grant run. Required.
  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking;
  /// The knowledge-layer holder (null when none is registered) and the page's events.
  kl::KlApp kl;
  /// The state-database holder; null when none is registered.
  std::shared_ptr<store::StateDb> state_db;
  /// Where the stored "session" secret is read; null reads as signed out.
  std::shared_ptr<secrets::SecretReader> secrets;
  /// Where "agent-event" goes; null sends nothing.
  std::shared_ptr<lib::EventSink> events;
  /// The program's real user id: only peers of this user are served.
  std::uint32_t uid = 0;
  /// Builds each connection's tool service.
  ToolServiceFactory tools;
  /// The status's "exe_path"; empty: `agent_exe_path()`.
  std::function<std::string()> exe_path;
  /// How long a stop waits for the accept loop.
  std::chrono::milliseconds stop_limit = kAgentStopLimit;
  /// Set by `agent_setup`; null while agent access was never set up.
  std::shared_ptr<AgentState> state;
};

/// "APPIMAGE" when set and not empty, else the target of `self` (the running
/// executable's link), else "".
std::string agent_exe_path(const char* appimage, const std::filesystem::path& self = "/proc/self/exe");
/// The same for the process: the environment's "APPIMAGE" and /proc/self/exe.
std::string agent_exe_path();

/// Builds the state (both flags false, no record) into `app.state`, spawns
/// `agent_init_task` and answers the state for the caller to register.
std::shared_ptr<AgentState> agent_setup(AgentApp& app, std::filesystem::path data_folder);

/// Under the lock: signed_in from the stored session (any failure of the check counts as
/// signed out), enabled from the stored setting; spawns `agent_start_task` when both.
boost::asio::awaitable<void> agent_init_task(AgentApp app);

/// `agent_start`, its error logged as "agent: did not start (<error>)".
boost::asio::awaitable<void> agent_start_task(AgentApp app);

/// Brings the listener up when signed in and enabled, or does nothing (success, no
/// event) when it runs already or either flag is false. The error is the text the
/// caller shows.
boost::asio::awaitable<std::expected<void, std::string>> agent_start(AgentApp app);

/// Takes the record out, fires its stop, waits at most `stop_limit` for the accept loop,
/// then sends "agent-event" (also when nothing ran).
boost::asio::awaitable<void> agent_stop(AgentApp app);

/// At the program's quit, from a thread that is not one of the runtime's: `agent_stop` on
/// the runtime, waited for at most the stop limit and one second more, so the listener
/// removes its socket file before the process ends. From a runtime thread it is started
/// and not waited for.
void agent_stop_at_quit(const AgentApp& app);

/// signed_in := true, then spawns `agent_restart_task`. Nothing when never set up.
void agent_restart_in_background(const AgentApp& app);

/// enabled re-read from the stored setting under the lock; a start when it is on.
boost::asio::awaitable<void> agent_restart_task(AgentApp app);

/// signed_in := false, enabled := false (the stored setting stays), then `agent_stop`.
/// Nothing when never set up.
boost::asio::awaitable<void> agent_signed_out(AgentApp app);

/// Writes the stored switch under the lock; on success enabled follows it. "the store
/// is not open" without a holder, else the database's own error text (enabled stays).
/// Starts and stops nothing.
boost::asio::awaitable<std::expected<void, std::string>> store_agent_enabled(AgentApp app, bool enabled);

/// True only for a stored JSON `true`; no holder, no row, another value or a failed
/// read are all off.
boost::asio::awaitable<bool> agent_enabled_setting(const AgentApp& app);

/// The status under the lock, with a copy of the running server's client registry.
boost::asio::awaitable<kl::AgentStatus> agent_status_info(AgentApp app);

/// Sends the status as "agent-event"; a failed emit is logged as "agent: emit failed
/// (<error>)".
boost::asio::awaitable<void> emit_agent_event(AgentApp app);

/// Sends "agent-event" after each change of the client registry until `stop` fires.
boost::asio::awaitable<void> agent_watch_task(AgentApp app, ovik_kl::engine::Notify changed, StopSignal stop);

}  // namespace zelto::agent
