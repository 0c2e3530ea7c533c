#pragma once
// A real `zelto` process started from a test: its environment given whole (no variable
// of the test run leaks in but the sanitizers' settings), its two streams on pipes (or
// both on one) read to their end, signals sent at the test's chosen moments, and its
// exit code.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto::cli::testing {

/// What a finished process printed and its exit code (128 + the signal when a signal
/// ended it).
struct ZeltoExit {
  std::string out;
  std::string err;
  int code = -1;
};

using ZeltoEnv = std::map<std::string, std::string>;

/// Each stream on a pipe of its own, or both on one pipe in the order they were written
/// (then read through `out` alone).
enum class ZeltoStreams { apart, merged };

class SpawnedZelto {
 public:
  SpawnedZelto(std::vector<std::string> words, const ZeltoEnv& environment,
               ZeltoStreams streams = ZeltoStreams::apart) {
    std::vector<std::string> args{ZELTO_CLI_BINARY};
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

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, streams == ZeltoStreams::merged ? out_pipe[1] : err_pipe[1], 2);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (streams == ZeltoStreams::merged) {
      ::close(err_fd_);
      err_fd_ = -1;
    }
    if (spawned != 0) throw std::runtime_error("posix_spawn of zelto failed");
  }
  ~SpawnedZelto() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }
  SpawnedZelto(const SpawnedZelto&) = delete;
  SpawnedZelto& operator=(const SpawnedZelto&) = delete;

  void signal(int number) const { ::kill(pid_, number); }

  /// Reads both streams until standard output (or error) holds `text`; what was read
  /// stays for `finish`. False when that stream ended first.
  bool wait_for_out(const std::string& text) { return wait_for(out_, out_fd_, text); }
  bool wait_for_err(const std::string& text) { return wait_for(err_, err_fd_, text); }

  /// What standard output (or both streams, merged) held so far.
  const std::string& out_so_far() const { return out_; }

  /// Reads both streams until `condition` holds, asking it at least every 10 ms; false
  /// when the streams ended or `timeout` passed first.
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (out_fd_ < 0 && err_fd_ < 0) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      read_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  /// Reads both streams to their end and reaps the process, unless it still runs after
  /// `timeout`: then none, and the process is killed and reaped.
  std::optional<ZeltoExit> finish_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid_, SIGKILL);
        finish();
        return std::nullopt;
      }
      read_for(left);
    }
    return finish();
  }

  /// Reads both streams to their end and reaps the process.
  ZeltoExit finish() {
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      pollfd streams[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (::poll(streams, 2, -1) < 0) break;
      if (out_fd_ >= 0 && streams[0].revents != 0) read_some(out_fd_, out_);
      if (err_fd_ >= 0 && streams[1].revents != 0) read_some(err_fd_, err_);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return ZeltoExit{out_, err_, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
  }

 private:
  // One poll of both streams, at most `wait`.
  void read_for(std::chrono::milliseconds wait) {
    pollfd streams[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(streams, 2, static_cast<int>(wait.count())) <= 0) return;
    if (out_fd_ >= 0 && streams[0].revents != 0) read_some(out_fd_, out_);
    if (err_fd_ >= 0 && streams[1].revents != 0) read_some(err_fd_, err_);
  }

  bool wait_for(const std::string& stream, const int& fd, const std::string& text) {
    while (stream.find(text) == std::string::npos) {
      if (fd < 0) return false;
      pollfd streams[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (::poll(streams, 2, -1) < 0) return false;
      if (out_fd_ >= 0 && streams[0].revents != 0) read_some(out_fd_, out_);
      if (err_fd_ >= 0 && streams[1].revents != 0) read_some(err_fd_, err_);
    }
    return true;
  }

  static void read_some(int& fd, std::string& into) {
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace zelto::cli::testing
