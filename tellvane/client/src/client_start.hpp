#pragma once
// The client's front door: the crash-monitor switch at the executable's entry, the
// once-per-process start that wires the outbox, the install id, the error-event
// library and the worker threads together, and the orderly shutdown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/runner/platform/url.hpp"
#include "kl/core/fsl/file_ops.hpp"
#include "tellvane/client/src/outbox_state.hpp"
#include "tellvane/client/src/providers.hpp"
#include "tellvane/events/event_client.hpp"

namespace tellvane {

inline constexpr std::string_view kCrashMonitorFlag = "--tellvane-crash-monitor";

struct TelemetryOptions {
  zelto::runner::Url intake_url;
  /// Exactly 32 lower-case hex digits.
  std::string project_key;
  std::vector<std::string> in_app_prefixes;
  std::string source_root;
  std::string release;
  std::string environment;
  std::filesystem::path data_folder;
  std::chrono::milliseconds session_grace{120000};
  std::shared_ptr<TokenProvider> token_provider;
  std::shared_ptr<ContextProvider> context_provider;
  std::uint32_t project_number = 1;
  /// The error-event library's before-send hook: the program's event filter.
  events::BeforeSend before_send;
};

/// The result of the start. A handle without the last three parts is inert.
struct TelemetryHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<events::ClientGuard> client_guard;
  std::shared_ptr<OutboxState> outbox_state;
  std::shared_ptr<RunState> run_state;

  bool inert() const { return !client_guard && !outbox_state && !run_state; }
};

/// When the first argument after the program path is exactly the monitor flag, runs the
/// crash monitor with the next two arguments (empty when missing) and ends the process
/// with its exit code; otherwise marks the entry check done and returns.
void run_crash_monitor_if_asked();

/// Whether this process ran the entry check; only then may a crash monitor start.
bool entry_check_done();
/// Whether the error-event library is set up (the log hook turns records into events
/// only then).
bool events_ready();

/// Never fails; a second start in the process, or a writer that cannot start, gives an
/// inert handle.
TelemetryHandle start_telemetry_client(TelemetryOptions options);

/// Takes the handle's parts (a second call finds them gone), closes the library, sets
/// the stop flag and wakes the sender.
void shutdown_telemetry_client(TelemetryHandle& handle);

// The steps of the start, each a function of its inputs.

/// Removes every entry of the outbox whose name is longer than three bytes and ends in
/// ".tmp"; every failure is ignored.
void remove_stale_temp_files(const std::filesystem::path& outbox_folder);

/// The install id of the client data folder: the file's text (white space stripped)
/// when it reads as a UUID, else a fresh one, written through ".install_id.tmp" with
/// `ops` and no sync.
std::string read_or_make_install_id(ovik_kl::core::fsl::FileOps& ops, const std::filesystem::path& data_folder);

/// "HOME" with backslashes turned into slashes; nothing when unset or under 2 bytes.
std::optional<std::string> home_folder_text(const char* home);

/// Backslashes turned into slashes, trailing slashes removed.
std::string source_root_text(std::string_view source_root);

/// The intake URL with the key as user name and "/<project>" as path; nothing when the
/// URL cannot take a user name or does not then read as a DSN.
std::optional<std::string> dsn_text(const zelto::runner::Url& intake_url, std::string_view project_key,
                                    std::uint32_t project_number);

}  // namespace tellvane
