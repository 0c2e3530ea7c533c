#pragma once
// Running the crash probe (or another program) as a real child in the crash tests.

#include <poll.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tellvane/native/monitor_spawn.hpp"

namespace tellvane::crash_test {

/// A fresh folder under the temporary folder, removed with everything in it.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tv-crash-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

struct ChildEnd {
  std::string output;
  int status = 0;
  bool exited() const { return WIFEXITED(status); }
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

/// Whether a child may read this process's memory the way the monitor reads the crashed
/// program (Yama's ptrace scope or a seccomp filter can refuse it). The crash handler
/// names the monitor as its tracer at crash time; this check grants any tracer for the
/// moment of the check.
inline bool child_can_read_parent() {
  static const bool can = [] {
    static volatile std::uint64_t marker = 0x5aa5c33cu;
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const pid_t child = ::fork();
    if (child == 0) {
      std::uint64_t value = 0;
      iovec local{&value, sizeof(value)};
      iovec remote{const_cast<std::uint64_t*>(&marker), sizeof(value)};
      const bool ok = ::process_vm_readv(::getppid(), &local, 1, &remote, 1, 0) == sizeof(value) && value == marker;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    const bool ok = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    return ok;
  }();
  return can;
}

inline constexpr const char* kNoPtraceReason =
    "a child cannot read its parent's memory here (ptrace refused by Yama's ptrace scope or seccomp)";

/// Reads the child's output to its end and reaps it.
inline ChildEnd finish_child(const SpawnedChild& child) {
  ChildEnd end;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(child.stdout_fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    end.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(child.stdout_fd);
  while (::waitpid(child.pid, &end.status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

inline ChildEnd run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  auto child = spawn_with_stdout_pipe(argv, env);
  if (!child) return {"spawn failed: " + child.error().message(), -1};
  return finish_child(*child);
}

/// Waits for the readiness byte; false when the pipe closes first.
inline bool wait_ready(int fd) {
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && byte == 0x01;
  }
}

}  // namespace tellvane::crash_test
