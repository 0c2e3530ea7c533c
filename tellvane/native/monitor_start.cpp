/*
 * Starts the monitor child, waits until it reports on its standard output that it is ready,
 * connects to its socket and installs the crash handler on that connection. A guard object undoes
 * the spawn on each failure up to the connection. The thread body runs the same start and
 * publishes the handle in a slot shared with the stopping side, under one lock.
 */
#include "tellvane/native/monitor_start.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "kl/core/dispatcher.hpp"
#include "kl/js/utf16.hpp"
#include "tellvane/native/monitor_spawn.hpp"

namespace tellvane {

namespace monitor_start_detail {

std::error_code last_error() { return {errno, std::system_category()}; }

MonitorStartError os_error(const std::error_code& error) { return {error.message()}; }

// SIGKILL cannot be caught or ignored, so the blocking wait ends; without the wait the child would
// stay a zombie.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::expected<std::string, std::error_code> own_executable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return path.string();
}

// Steps 4 to 8 fail through here: the child is killed and reaped, the socket file removed.
struct ChildGuard {
  pid_t pid;
  // A reference, so the string must outlive the guard; the caller declares it first.
  const std::string& socket_path;
  bool armed = true;
  ~ChildGuard() {
    if (!armed) return;
    kill_and_reap(pid);
    ::unlink(socket_path.c_str());
  }
};

}  // namespace monitor_start_detail

std::string crash_socket_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    struct stat info {};
    if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) return runtime;
  }
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::expected<MonitorHandle, MonitorStartError> start_crash_monitor(const std::string& dump_path,
                                                                    const MonitorStartOptions& options) {
  using namespace monitor_start_detail;
  std::string folder = crash_socket_folder();
  std::string socket_path = folder;
  if (socket_path.empty() || socket_path.back() != '/') socket_path += '/';
  socket_path += "tellvane-" + std::to_string(::getpid()) + "-" + ovik_kl::core::random_uuid_v4().substr(0, 8) + ".sock";
  // Linux socket addresses hold 108 bytes with the terminator, so a long folder is refused before
  // anything is spawned. "/tmp" with pid 4242 gives 32 bytes.
  if (socket_path.size() > kMaxSocketPathBytes) return std::unexpected(MonitorStartError{"the crash monitor's socket path is too long"});

  std::string executable = options.executable;
  if (executable.empty()) {
    auto own = own_executable();
    if (!own) return std::unexpected(os_error(own.error()));
    executable = std::move(*own);
  }
  auto child = spawn_with_stdout_pipe({executable, "--tellvane-crash-monitor", socket_path, dump_path},
                                      {"TELLVANE_MONITORED_PID=" + std::to_string(::getpid())});
  if (!child) return std::unexpected(os_error(child.error()));
  // From here each early return kills the child, until the guard is disarmed.
  ChildGuard guard{child->pid, socket_path};
  if (child->stdout_fd < 0) return std::unexpected(MonitorStartError{"no pipe from the crash monitor"});

  const int pipe_fd = child->stdout_fd;
  // One fixed deadline for the whole loop, so interrupted polls do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kMonitorReadyWait;
  std::optional<MonitorStartError> failure;
  for (;;) {
    // Rounds down, so less than 1 ms left counts as expired. The check below also keeps a negative
    // timeout, which means no limit, away from poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = MonitorStartError{"the crash monitor did not listen in 5 s"};
      break;
    }
    pollfd entry{pipe_fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = os_error(last_error());
      break;
    }
    if (ready == 0) continue;
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(pipe_fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) break;
    // Zero bytes is end of file: the child's write end closed before any byte came.
    failure = n == 0 ? MonitorStartError{"the crash monitor ended before it listened"} : os_error(last_error());
    break;
  }
  ::close(pipe_fd);
  if (failure) return std::unexpected(*failure);
  if (!ovik_kl::js::is_valid_utf8(socket_path)) return std::unexpected(MonitorStartError{"the socket path is no UTF-8 text"});
  auto connection = connect_to_monitor(socket_path);
  if (!connection) return std::unexpected(os_error(connection.error()));
  // Connected, so the child is kept. The socket file is only needed for connecting, and removing
  // it leaves the open connection intact.
  guard.armed = false;
  ::unlink(socket_path.c_str());

  auto handler = install_crash_handler(*connection);
  if (!handler) return std::unexpected(os_error(handler.error()));
  (*handler)->set_tracer(child->pid);
  MonitorHandle handle;
  // Moved only now because installing the handler needed it. In the handle, the handler is
  // declared last and so is destroyed before this reference.
  handle.connection = std::move(*connection);
  handle.child_pid = child->pid;
  handle.handler = std::move(*handler);
  return handle;
}

void monitor_start_thread_main(const std::string& dump_path, std::mutex& lock, bool& stopped,
                               std::shared_ptr<void>& slot, const MonitorStartOptions& options) {
  auto started = start_crash_monitor(dump_path, options);
  if (!started) return;
  // Converted to shared_ptr<void>, it still runs MonitorHandle's destructor on release.
  auto handle = std::make_shared<MonitorHandle>(std::move(*started));
  std::shared_ptr<void> previous;
  {
    std::lock_guard guard(lock);
    // Tested under the lock that guards the slot: a stop set under it during the start, which can
    // take seconds, is seen here, and the new handle is released instead of stored.
    if (stopped) {
      previous = std::move(handle);
    } else {
      previous = std::move(slot);
      slot = std::move(handle);
    }
  }
  // Released outside the lock: removing the handler and closing the connection.
}

}  // namespace tellvane
