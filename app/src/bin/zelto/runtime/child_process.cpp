/*
 * Runs a child process through three pipes and lets another thread cut the exchange short. `spawn`
 * makes the pipes, starts the child and registers its pid with a `ChildStop`; `communicate` then
 * hands the input pipe to a writer thread, drains both outputs on the calling thread, joins the
 * writer and reaps. The stop's mutex guards the pid, and its wake pipe interrupts both poll loops.
 * Wherever a registered child is reaped, it is detached from the stop first, so a late request
 * cannot signal a pid the system has given to another process.
 */
#include "app/src/bin/zelto/runtime/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "connectors/runner/platform/signal_stack.hpp"

extern char** environ;

namespace zelto::cli {
namespace {

constexpr std::size_t kPipeChunk = 64 * 1024;

std::string errno_text(int error) { return std::strerror(error); }

// Setting the descriptor to -1 makes a second close do nothing, and poll() skips negative
// descriptors, so a closed stream can stay in the poll array.
void close_descriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's ends are put on 0, 1 and 2 with dup2, which clears close-on-exec only
// when the two descriptors differ; a descriptor below 3 (this process started with a
// standard stream closed) is moved up first.
std::expected<int, int> above_standard_streams(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // errno is saved first because close() may overwrite it. The old descriptor is closed whether or
  // not the move worked, so the caller never has to.
  const int error = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(error);
  return moved;
}

struct ChildPipe {
  int read = -1;
  int write = -1;
  void close() {
    close_descriptor(read);
    close_descriptor(write);
  }
};

std::expected<ChildPipe, int> make_child_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  ChildPipe pipe;
  // Both ends are moved before either result is checked. Each original is by then closed or held
  // in `pipe`, so the failure path below leaks nothing.
  auto read = above_standard_streams(fds[0]);
  auto write = above_standard_streams(fds[1]);
  if (read) pipe.read = *read;
  if (write) pipe.write = *write;
  if (!read || !write) {
    pipe.close();
    return std::unexpected(!read ? read.error() : write.error());
  }
  return pipe;
}

// The pid must be a child that is not reaped yet. SIGKILL cannot be caught or blocked, so the wait
// ends, and it is repeated when a signal interrupts it.
void kill_and_reap_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The writer's thread blocks SIGPIPE, so a child that closes its standard input turns
// the write into EPIPE instead of ending this process; the signal then pending for the
// thread is taken so it cannot outlive the write.
ChildInput::ChildInput(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {
  sigemptyset(&pipe_signal_);
  sigaddset(&pipe_signal_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal_, nullptr);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// Closing the descriptor is what gives the child its end of input. It also happens when the input
// callback throws, since the object is a local of the writer's thread.
ChildInput::~ChildInput() {
  ::close(fd_);
  if (broken_) {
    const timespec now{0, 0};
    sigtimedwait(&pipe_signal_, nullptr, &now);
  }
}

// An empty piece writes nothing and returns true while the input is open. Once closed, every later
// call returns false at once.
bool ChildInput::write(std::string_view piece) {
  while (!closed_ && !piece.empty()) {
    std::array<pollfd, 2> fds{{{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      closed_ = true;
      break;
    }
    // The stop is looked at before the pipe, so it wins even when there is room to write.
    if (fds[1].revents != 0) {
      closed_ = true;
      break;
    }
    // The pipe's own revents need no check: if the child closed its end, poll() returns and this
    // write reports EPIPE. The descriptor is non-blocking, so a write may take only part of the
    // chunk, and the loop sends the rest.
    const ssize_t written = ::write(fd_, piece.data(), std::min(piece.size(), kPipeChunk));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Only EPIPE leaves a SIGPIPE pending, and this flag tells the destructor to take it.
      broken_ = errno == EPIPE;
      closed_ = true;
      break;
    }
    piece.remove_prefix(static_cast<std::size_t>(written));
  }
  return !closed_;
}

ChildStop::ChildStop() {
  std::array<int, 2> fds{};
  // If the pipe cannot be made both ends stay -1: `request` then skips the byte, and the
  // exchanges' poll() calls ignore the entry.
  if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }
}

ChildStop::~ChildStop() {
  close_descriptor(wake_read_);
  close_descriptor(wake_write_);
}

void ChildStop::request() {
  // The lock is held across the kill, so `detach`, and with it the reaping that follows, cannot
  // slip in between reading the pid and signalling it.
  std::lock_guard lock(mutex_);
  if (requested_) return;
  requested_ = true;
  // The registered child is not reaped yet, so its pid still names it.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  // Nothing reads this byte back, so the pipe stays readable and wakes the writer and the reader
  // alike, even if one gets to its poll() later.
  if (wake_write_ >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
  }
}

bool ChildStop::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

bool ChildStop::attach(pid_t pid) {
  // Check and registration share one lock: a request either came first and is reported here, or
  // comes later and finds the pid.
  std::lock_guard lock(mutex_);
  if (requested_) return false;
  pid_ = pid;
  return true;
}

void ChildStop::detach() {
  std::lock_guard lock(mutex_);
  pid_ = -1;
}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::spawn(const std::filesystem::path& program,
                                                                              const std::vector<std::string>& args,
                                                                              std::shared_ptr<ChildStop> stop) {
  // A caller without a stop gets a private one, so the rest of the class can use `stop_` without a
  // null check.
  if (!stop) stop = std::make_shared<ChildStop>();
  if (stop->requested()) return std::unexpected("stopped");

  std::array<ChildPipe, 3> pipes;
  for (ChildPipe& pipe : pipes) {
    auto made = make_child_pipe();
    if (!made) {
      for (ChildPipe& other : pipes) other.close();
      return std::unexpected(errno_text(made.error()));
    }
    pipe = *made;
  }
  auto close_all = [&pipes] {
    for (ChildPipe& pipe : pipes) pipe.close();
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[0].read, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[1].write, 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[2].write, 2);

  // The child starts with no blocked signal whatever this thread blocks, and with the
  // default action for SIGPIPE even where this process ignores it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string path = program.string();
  std::vector<char*> argv;
  // Two more than the arguments, for the program path and the closing null. The pointers refer to
  // `path` and `args`, which must stay alive and unchanged until posix_spawn returns.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the failure text is made from `failed` and not
  // from errno.
  const int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    close_all();
    return std::unexpected(errno_text(failed));
  }
  // The child's ends must be closed here. While this process held a write end of an output pipe,
  // reading that pipe would never reach its end and `communicate` would not finish.
  close_descriptor(pipes[0].read);
  close_descriptor(pipes[1].write);
  close_descriptor(pipes[2].write);
  // False when a stop was asked after the check at the top. The request had no pid to kill then,
  // so the child is ended here.
  if (!stop->attach(pid)) {
    kill_and_reap_child(pid);
    close_all();
    return std::unexpected("stopped");
  }
  auto child = std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, pipes[0].write, pipes[1].read, pipes[2].read, std::move(stop)));
  return child;
}

ChildProcess::ChildProcess(pid_t pid, int in_fd, int out_fd, int err_fd, std::shared_ptr<ChildStop> stop)
    : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd), stop_(std::move(stop)) {}

ChildProcess::~ChildProcess() {
  close_descriptor(in_fd_);
  close_descriptor(out_fd_);
  close_descriptor(err_fd_);
  if (!reaped_) {
    stop_->detach();
    kill_and_reap_child(pid_);
  }
}

std::expected<ChildOutput, std::string> ChildProcess::communicate(std::string input) {
  return communicate([input = std::move(input)](ChildInput& in) { in.write(input); });
}

std::expected<ChildOutput, std::string> ChildProcess::communicate(std::function<void(ChildInput&)> write_input) {
  std::thread writer;
  // Set by the writer's thread and read only after the join, so it needs no lock.
  std::exception_ptr write_failure;
  if (in_fd_ >= 0) {
    writer = std::thread(
        [pid = pid_, fd = std::exchange(in_fd_, -1), wake_fd = stop_->wake_fd(), &write_input, &write_failure] {
          zelto::runner::give_thread_signal_stack();
          try {
            ChildInput in(fd, wake_fd);
            write_input(in);
          } catch (...) {
            // An exception leaving a thread's function would end the process, so it is kept and
            // thrown again on the calling thread.
            write_failure = std::current_exception();
            // Not reaped before this thread is joined: the pid still names the child,
            // whose end closes the outputs the exchange waits on.
            ::kill(pid, SIGKILL);
          }
        });
  }

  ChildOutput output;
  std::optional<std::string> failure;
  std::array<std::pair<int*, std::string*>, 2> streams{{{&out_fd_, &output.out}, {&err_fd_, &output.err}}};
  std::string buffer(kPipeChunk, '\0');
  while ((out_fd_ >= 0 || err_fd_ >= 0) && !failure) {
    std::array<pollfd, 3> fds{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {stop_->wake_fd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failure = errno_text(errno);
      break;
    }
    if (fds[2].revents != 0) break;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      // Any event leads to a read, a hang-up included: bytes still in the pipe come out first, and
      // the read that returns 0 closes the stream.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(*streams[i].first, buffer.data(), buffer.size());
      if (got > 0) {
        streams[i].second->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        close_descriptor(*streams[i].first);
      } else if (errno != EINTR && errno != EAGAIN) {
        failure = errno_text(errno);
        break;
      }
    }
  }
  // The writer may still signal the pid, so it is joined before any path below reaps the child.
  if (writer.joinable()) writer.join();
  close_descriptor(out_fd_);
  close_descriptor(err_fd_);
  if (write_failure) {
    stop_->detach();
    kill_and_reap_child(pid_);
    reaped_ = true;
    std::rethrow_exception(write_failure);
  }

  if (failure) {
    stop_->detach();
    kill_and_reap_child(pid_);
    reaped_ = true;
    return std::unexpected(*failure);
  }
  auto status = reap();
  // Checked ahead of the wait's result, so a stopped exchange reports "stopped" and drops the
  // output collected so far.
  if (stop_->requested()) return std::unexpected("stopped");
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

std::expected<ChildStatus, std::string> ChildProcess::reap() {
  // Wait without reaping first: until the stop is detached the pid must keep naming
  // this child, so a stop asked meanwhile kills it and nothing else.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno == EINTR) continue;
    // Saved because the detach and the reaping below can change errno.
    const int error = errno;
    stop_->detach();
    kill_and_reap_child(pid_);
    reaped_ = true;
    return std::unexpected(errno_text(error));
  }
  stop_->detach();
  int status = 0;
  pid_t done = -1;
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (done < 0) return std::unexpected(errno_text(errno));
  ChildStatus result;
  // Exactly one of the two is set for a child that ended. Exit code 3 gives exit_code 3 and no
  // signal; a SIGKILL gives signal 9 and no exit_code, so success() is false.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace zelto::cli
