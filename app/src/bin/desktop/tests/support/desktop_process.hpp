#pragma once
// A real `Zelto` process started from a test: the test run's environment without its
// home and data folders, with the hook library preloaded (behind the sanitizer's
// runtime, which must come first), the steps' trace file and the hooks' words; its two
// streams read to their end, its exit code, and a kill when it outlives its limit.

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zelto::desktop::testing {

struct DesktopExit {
  std::string out;
  std::string err;
  /// The exit code, or 128 + the signal; -1 when the process was killed at its limit.
  int code = -1;
};

using DesktopEnv = std::map<std::string, std::string>;

/// The sanitizer runtime this test process runs on, when it has one: a preloaded library
/// must not come before it.
inline std::optional<std::string> sanitizer_runtime_path() {
  std::optional<std::string> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("libasan.so") != std::string_view::npos) {
          *static_cast<std::optional<std::string>*>(data) = std::string(name);
          return 1;
        }
        return 0;
      },
      &found);
  return found;
}

/// This process's environment without what a test sets for itself.
inline DesktopEnv base_environment() {
  DesktopEnv env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(text.substr(0, eq));
    if (name == "HOME" || name.starts_with("XDG_DATA") || name.starts_with("XDG_CONFIG") || name == "LD_PRELOAD" ||
        name.starts_with("ZELTO_") || name == "APPIMAGE" || name == "APPDIR") {
      continue;
    }
    env.emplace(name, std::string(text.substr(eq + 1)));
  }
  std::string preload;
  if (auto runtime = sanitizer_runtime_path()) preload = *runtime + ":";
  preload += ZELTO_DESKTOP_TEST_HOOKS;
  env["LD_PRELOAD"] = preload;
  return env;
}

/// The lines of `text`, without their line feeds; a last line feed ends the last line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

/// The argument and environment vectors of a spawn: pointers into the words they hold,
/// each list ending in a null pointer.
class SpawnVectors {
 public:
  SpawnVectors(std::vector<std::string> words, const DesktopEnv& env) : words_(std::move(words)) {
    for (const auto& [name, value] : env) texts_.push_back(name + "=" + value);
    for (auto& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    for (auto& text : texts_) envp_.push_back(text.data());
    envp_.push_back(nullptr);
  }
  SpawnVectors(const SpawnVectors&) = delete;
  SpawnVectors& operator=(const SpawnVectors&) = delete;

  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> texts_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

/// Runs `words` (the executable's path first) with `env` until it ends, at most `limit`:
/// its exit code (-1 when it had to be killed) and what it wrote.
inline DesktopExit run_process(std::vector<std::string> words, const DesktopEnv& env,
                               std::chrono::milliseconds limit) {
  SpawnVectors vectors(std::move(words), env);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, vectors.argv()[0], &actions, nullptr, vectors.argv(), vectors.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn of " + words[0] + " failed: " + std::strerror(spawned));
  }

  // The program's helpers (the web content process) may hold the streams a little longer
  // than the program itself, so the program's end, not the streams', ends the wait.
  DesktopExit finished;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&finished.out, &finished.err};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  int status = 0;
  bool reaped = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      ended_at = now;
    }
    if (ended_at && now - *ended_at > std::chrono::seconds(2)) break;
    if (!reaped && now >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      for (auto& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
      }
      finished.code = -1;
      return finished;
    }
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  if (!reaped) ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    finished.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    finished.code = 128 + WTERMSIG(status);
  }
  return finished;
}

/// Runs the program with `args` and `env` until it ends, at most `limit`.
inline DesktopExit run_desktop(const std::vector<std::string>& args, const DesktopEnv& env,
                               std::chrono::milliseconds limit = std::chrono::seconds(40)) {
  std::vector<std::string> words{ZELTO_DESKTOP_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  return run_process(std::move(words), env, limit);
}

}  // namespace zelto::desktop::testing
