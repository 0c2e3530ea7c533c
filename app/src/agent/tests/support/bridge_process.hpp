#pragma once
// The agent bridge as a real process (zelto_bridge_probe) started from a test: its
// environment given whole (only the sanitizers' settings of the test run leak in), its
// three standard streams on pipes, input written and closed, output closed, signals sent
// at the test's chosen moments, and how it ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::agent::testing {

/// What the bridge printed and how it ended: its exit code, or the signal that ended it.
struct BridgeExit {
  std::string out;
  std::string err;
  std::optional<int> code;
  std::optional<int> signal;
};

using BridgeEnv = std::map<std::string, std::string>;

class BridgeProcess {
 public:
  BridgeProcess(const BridgeEnv& environment, std::vector<std::string> words = {}) {
    std::vector<std::string> args{ZELTO_BRIDGE_PROBE};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> texts;
    for (const auto& [name, value] : environment) texts.push_back(name + "=" + value);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) texts.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn of the bridge failed");
  }
  ~BridgeProcess() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }

  void write_input(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::write(in_fd_, bytes.data(), bytes.size());
      if (put <= 0) throw std::runtime_error("write to the bridge's input failed");
      bytes.remove_prefix(static_cast<std::size_t>(put));
    }
  }
  void close_input() { close_fd(in_fd_); }
  /// The client stops reading: the bridge's next write to its output fails.
  void close_output() { close_fd(out_fd_); }

  /// Reads both streams until standard error holds `text`; false when it ended or
  /// `limit` passed first.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (err_.find(text) == std::string::npos) {
      if (err_fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
      read_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  const std::string& err_so_far() const { return err_; }

  /// Reads both streams to their end and reaps the process; a process still running
  /// after `limit` is killed (the answer then says SIGKILL).
  BridgeExit finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      if (!killed_ && std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        killed_ = true;
      }
      read_for(std::chrono::milliseconds(50));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    BridgeExit exit{out_, err_, std::nullopt, std::nullopt};
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return exit;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void read_for(std::chrono::milliseconds wait) {
    pollfd streams[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(streams, 2, static_cast<int>(wait.count())) <= 0) return;
    if (out_fd_ >= 0 && streams[0].revents != 0) read_some(out_fd_, out_);
    if (err_fd_ >= 0 && streams[1].revents != 0) read_some(err_fd_, err_);
  }

  static void read_some(int& fd, std::string& into) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else {
      close_fd(fd);
    }
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool killed_ = false;
  std::string out_;
  std::string err_;
};

}  // namespace zelto::agent::testing
