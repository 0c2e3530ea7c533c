#pragma once
// A real `Zelto` process started from a test: the test run's environment without its
// home and data folders, with the hook library preloaded (behind the sanitizer's
// runtime, which must come first), the steps' trace file and the hooks' words; its two
// streams read to their end, its exit code, and a kill when it outlives its limit. Or
// one left running in the background until the case signals it.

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
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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

/// How often `part` occurs in `text`, the occurrences not overlapping.
inline std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A program left running in the background with both its streams in one file, until
/// the case signals it or ends (the end sends SIGTERM to one still running).
class RunningDesktop {
 public:
  RunningDesktop(const std::filesystem::path& folder, const std::vector<std::string>& args, const DesktopEnv& env,
                 std::string_view out_name = "first.out")
      : out_(folder / out_name), trace_(env.at("ZELTO_TEST_TRACE")) {
    std::vector<std::string> words{ZELTO_DESKTOP_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    SpawnVectors vectors(std::move(words), env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawn(&pid_, vectors.argv()[0], &actions, nullptr, vectors.argv(), vectors.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
  }
  RunningDesktop(const RunningDesktop&) = delete;
  RunningDesktop& operator=(const RunningDesktop&) = delete;

  ~RunningDesktop() {
    if (pid_ <= 0 || code_) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string output() const { return read_whole_file(out_); }
  std::string trace() const { return read_whole_file(trace_); }

  // Polls until `done` holds or the program ended or 60 s passed.
  bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (reap(WNOHANG)) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  bool wait_for_output(std::string_view text, std::size_t times = 1) {
    return wait_until([&] { return count_of(output(), text) >= times; });
  }

  /// Sends `signal_number` and waits at most `limit` for the end: the exit code, or 128 +
  /// the signal that ended it; -1 when it outlived the limit (it is then killed).
  int signal_and_wait(int signal_number, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!code_) ::kill(pid_, signal_number);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!code_ && std::chrono::steady_clock::now() < deadline) {
      if (!reap(WNOHANG)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (code_) return *code_;
    ::kill(pid_, SIGKILL);
    reap(0);
    return -1;
  }

 private:
  bool reap(int options) {
    if (code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, options) != pid_) return false;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  std::filesystem::path out_;
  std::filesystem::path trace_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

}  // namespace zelto::desktop::testing
