#pragma once
// The crashing program's side of crash capture: the connection to the crash monitor,
// the request that asks it for a dump, and the fatal-signal handler that calls the
// request on the crashing thread.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "tellvane/native/crash_wire.hpp"

namespace tellvane {

/// A connected stream socket to the monitor; closed when the last reference goes.
class MonitorConnection {
 public:
  explicit MonitorConnection(int fd) : fd_(fd) {}
  ~MonitorConnection();
  MonitorConnection(const MonitorConnection&) = delete;
  MonitorConnection& operator=(const MonitorConnection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

/// Connects to the monitor's socket path (close-on-exec).
std::expected<std::shared_ptr<MonitorConnection>, std::error_code> connect_to_monitor(const std::string& socket_path);

/// The crash hook: sends the context and waits for the monitor's acknowledgement. Safe
/// inside a signal handler (no allocation, no lock); true exactly when a valid
/// acknowledgement arrived.
bool request_crash_dump(const CrashContext& context, MonitorConnection& connection);

/// Whether the last crash this process took was acknowledged by the monitor; for a
/// handler the program had installed before, which runs after this one.
bool last_crash_request_handled();

/// The installed fatal-signal handler (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
/// SIGTRAP, SIGSYS). One at a time per process; destroying it restores the dispositions
/// that were in force before it, when it is still the installed one.
class CrashHandler {
 public:
  ~CrashHandler();
  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;

  /// The process allowed to trace this one; granted by the handler at crash time,
  /// just before the callback runs.
  void set_tracer(pid_t tracer);

  struct Installed;

 private:
  friend std::expected<std::unique_ptr<CrashHandler>, std::error_code> install_crash_handler(
      std::shared_ptr<MonitorConnection>);
  explicit CrashHandler(Installed* installed) : installed_(installed) {}
  Installed* installed_;
};

/// Installs the handler with `request_crash_dump` over `connection` as its callback; the
/// handler keeps a reference to the connection until it is removed.
std::expected<std::unique_ptr<CrashHandler>, std::error_code> install_crash_handler(
    std::shared_ptr<MonitorConnection> connection);

}  // namespace tellvane
