#pragma once
// The crash monitor: the same executable started with "--tellvane-crash-monitor". It
// watches the program, listens on the socket path, signals readiness with one byte on
// its standard output, and writes at most one minidump at the dump path.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane {

inline constexpr std::string_view kMonitoredPidVariable = "TELLVANE_MONITORED_PID";
inline constexpr std::string_view kAppCheckThreadName = "tellvane-monitor-app-check";

/// Exit codes of the monitor process.
enum MonitorExit : int {
  kMonitorEnded = 0,
  kMonitorSocketNotUtf8 = 2,
  kMonitorNoServer = 3,
  kMonitorServeFailed = 4,
  kMonitorNoWatchThread = 5,
};

/// Runs the monitor and gives the process exit code.
int crash_monitor_main(const std::string& socket_path, const std::string& dump_path);

/// The watched id of "TELLVANE_MONITORED_PID": base-10 digits with an optional leading
/// "+", at most 4294967295; nothing for anything else.
std::optional<std::uint32_t> parse_monitored_pid(const char* value);

/// Compares the parent id with `watched` every 250 ms, the first time at once; raises
/// `stop` (release) once they differ and, when `wake_fd` is not -1, writes to it.
void app_check_loop(std::atomic<bool>& stop, pid_t watched, int wake_fd);

/// The dump file rules of the monitor's handler.
class DumpFileHandler {
 public:
  explicit DumpFileHandler(std::string dump_path) : dump_path_(std::move(dump_path)) {}
  /// Creates the missing folders (0700) and opens the file write-only, created 0600 or
  /// truncated, close-on-exec, never through a symbolic link and only a regular file;
  /// the descriptor or -1 with errno set.
  int open_dump_file() const;
  /// Syncs (a sync a signal interrupts is retried; other failures are ignored) and
  /// closes a written dump; always answers stop.
  bool dump_finished(int fd, bool written) const;
  const std::string& dump_path() const { return dump_path_; }

 private:
  std::string dump_path_;
};

}  // namespace tellvane
