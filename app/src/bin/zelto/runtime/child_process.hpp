#pragma once
// A child process with all three standard streams piped: started with posix_spawn, fed
// its standard input from a thread of its own while this thread drains standard output
// and standard error with poll(), so a child that writes before it has read everything
// cannot block the exchange; then reaped with its exit code or signal. The child gets
// this process's environment and working directory, an empty signal mask and the
// default action for the signals a terminal sends, and no other descriptor (every
// descriptor of the exchange is close-on-exec). A child still running when its handle
// goes is killed and reaped. Another thread can stop an exchange through `ChildStop`.

#include <signal.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::cli {

/// Lets another thread end a child's exchange at once: the child is killed, and the
/// exchange stops writing and reading and reaps it. A child not started yet is never
/// started. Thread-safe; asking twice is asking once.
class ChildStop {
 public:
  ChildStop();
  ~ChildStop();
  ChildStop(const ChildStop&) = delete;
  ChildStop& operator=(const ChildStop&) = delete;

  void request();
  bool requested() const;

 private:
  friend class ChildProcess;
  /// The read end of the wake pipe: readable once a stop was asked.
  int wake_fd() const { return wake_read_; }
  /// Registers a started child; false (and nothing registered) when a stop came first.
  bool attach(pid_t pid);
  /// The child was reaped, or is about to be: a later request kills nothing.
  void detach();

  mutable std::mutex mutex_;
  bool requested_ = false;
  pid_t pid_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

/// How a child ended: its exit code, or the signal that killed it.
struct ChildStatus {
  std::optional<int> exit_code;
  std::optional<int> signal;

  bool success() const { return exit_code == 0; }
  bool operator==(const ChildStatus&) const = default;
};

/// Everything a child wrote, as bytes (not checked for UTF-8), and how it ended.
struct ChildOutput {
  ChildStatus status;
  std::string out;
  std::string err;
};

/// A child's standard input as its exchange's writer thread feeds it (see
/// `ChildProcess::communicate`); closed when the writing is done.
class ChildInput {
 public:
  ~ChildInput();
  ChildInput(const ChildInput&) = delete;
  ChildInput& operator=(const ChildInput&) = delete;

  /// Writes `piece` whole, waiting while the pipe is full. False, and nothing more is
  /// written, once the child stopped reading or a stop was asked: that is no failure.
  bool write(std::string_view piece);

 private:
  friend class ChildProcess;
  ChildInput(int fd, int wake_fd);

  int fd_;
  int wake_fd_;
  sigset_t pipe_signal_{};
  bool closed_ = false;
  bool broken_ = false;
};

class ChildProcess {
 public:
  /// Starts `program` (a path, used as it is: no search of PATH) with `args` after it
  /// (argv[0] is the program's path). The failure is the system's text.
  static std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const std::filesystem::path& program,
                                                                         const std::vector<std::string>& args,
                                                                         std::shared_ptr<ChildStop> stop = nullptr);

  /// Kills and reaps a child that was not waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Writes `input` to the child's standard input from another thread and closes it (a
  /// child that stops reading ends the write; that is no failure), collects standard
  /// output and standard error until both close, joins the writer and waits for the
  /// child. Once per child. The failure is the system's text; a stop makes it "stopped".
  std::expected<ChildOutput, std::string> communicate(std::string input);
  /// The same exchange with the input written by `write_input`, on the writer's thread,
  /// piece by piece as it makes it (so it need not be held whole). What `write_input`
  /// throws is thrown here once the child is killed and reaped.
  std::expected<ChildOutput, std::string> communicate(std::function<void(ChildInput&)> write_input);

 private:
  ChildProcess(pid_t pid, int in_fd, int out_fd, int err_fd, std::shared_ptr<ChildStop> stop);
  std::expected<ChildStatus, std::string> reap();

  pid_t pid_;
  int in_fd_;
  int out_fd_;
  int err_fd_;
  bool reaped_ = false;
  std::shared_ptr<ChildStop> stop_;
};

}  // namespace zelto::cli
