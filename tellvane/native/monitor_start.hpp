#pragma once
// Starting the crash monitor child with its readiness handshake, connecting to it and
// installing the crash hook; the handle that holds all of it until shutdown.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "tellvane/native/crash_hook.hpp"

namespace tellvane {

inline constexpr std::string_view kMonitorStartThreadName = "tellvane-monitor-start";
inline constexpr std::size_t kMaxSocketPathBytes = 100;
inline constexpr std::chrono::seconds kMonitorReadyWait{5};

/// What a successful start yields. Releasing it removes the crash handler and drops the
/// connection; the child is neither killed nor waited for, it ends once the program is
/// gone.
struct MonitorHandle {
  std::shared_ptr<MonitorConnection> connection;
  pid_t child_pid = -1;
  std::unique_ptr<CrashHandler> handler;
};

struct MonitorStartOptions {
  /// The monitor's executable; the running program's own when empty.
  std::string executable;
};

/// An error of the start: one of the fixed texts, or the operating system's error.
struct MonitorStartError {
  std::string message;
};

/// "XDG_RUNTIME_DIR" when it names a folder, else "TMPDIR" when set, else "/tmp".
std::string crash_socket_folder();

std::expected<MonitorHandle, MonitorStartError> start_crash_monitor(const std::string& dump_path,
                                                                    const MonitorStartOptions& options = {});

/// The body of "tellvane-monitor-start": starts the monitor and stores the handle under
/// `lock`, or releases it at once when `stopped` is set; a failed start is dropped.
void monitor_start_thread_main(const std::string& dump_path, std::mutex& lock, bool& stopped,
                               std::shared_ptr<void>& slot, const MonitorStartOptions& options = {});

}  // namespace tellvane
