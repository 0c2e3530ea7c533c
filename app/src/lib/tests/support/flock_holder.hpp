#pragma once
// A real second process for the programs' file locks: the zelto_flock_holder helper,
// started with posix_spawn (no fork of the threaded test process), holding
// flock(LOCK_EX) on a file until it is released, or for a set time. A test target that
// uses it defines ZELTO_FLOCK_HOLDER as the helper's path (app/CMakeLists.txt).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zelto::testing {

/// What the helper does once it holds the lock.
struct FlockHolderOptions {
  /// Written over the file's content.
  std::optional<std::string> text = std::nullopt;
  /// Writes the helper's own process id instead (truncated, written, synced).
  bool write_pid = false;
  /// Lets the lock go by exiting after this long; none: only when released.
  std::optional<std::chrono::milliseconds> hold = std::nullopt;
};

class FlockHolder {
 public:
  /// Starts the helper on `path`, writing `text` into the file once it holds the lock,
  /// and waits for its first line: "locked", or "held" when another holder has the lock.
  explicit FlockHolder(const std::string& path, std::optional<std::string> text = std::nullopt)
      : FlockHolder(path, FlockHolderOptions{std::move(text)}) {}

  FlockHolder(const std::string& path, const FlockHolderOptions& options) {
    std::vector<std::string> args{ZELTO_FLOCK_HOLDER};
    if (options.write_pid) args.push_back("--pid");
    if (options.hold) {
      args.push_back("--hold-ms");
      args.push_back(std::to_string(options.hold->count()));
    }
    args.push_back(path);
    if (options.text) args.push_back(*options.text);

    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, ZELTO_FLOCK_HOLDER, &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      throw std::runtime_error("posix_spawn of the flock holder failed");
    }
    stdin_ = to_child[1];
    char c = 0;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') first_line_ += c;
    ::close(from_child[0]);
  }
  ~FlockHolder() { release(); }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  bool locked() const { return first_line_ == "locked"; }
  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return pid_; }

  /// Ends the helper by closing its standard input and waits for it; its lock is gone
  /// once this returns.
  void release() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  /// Whether another process takes the lock on `path` at once (and lets it go again).
  static bool another_process_can_lock(const std::string& path) { return FlockHolder(path).locked(); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string first_line_;
};

}  // namespace zelto::testing
