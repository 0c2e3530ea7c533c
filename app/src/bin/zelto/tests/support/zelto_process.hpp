#pragma once
// A real `zelto` process started from a test: its environment given whole (no variable
// of the test run leaks in but the sanitizers' settings), its two streams on pipes read
// to their end, signals sent at the test's chosen moments, and its exit code.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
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

class SpawnedZelto {
 public:
  SpawnedZelto(std::vector<std::string> words, const ZeltoEnv& environment) {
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
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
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
