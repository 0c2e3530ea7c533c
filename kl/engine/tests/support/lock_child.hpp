#pragma once
// A real second process for the ledger lock: a forked child that takes the exclusive
// lock on a lock file and holds it until it is killed, and a one-shot child that tells
// whether the lock can be taken right now. The children call only open, flock, write,
// pause and _exit, so forking a threaded test process is safe.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace ovik_kl::engine::testing {

/// Whether another process can take flock(LOCK_EX) on `path` without waiting.
inline bool another_process_can_lock(const std::string& path) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(2);
    ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) throw std::runtime_error("the lock child could not open " + path);
  return WEXITSTATUS(status) == 0;
}

/// A child process holding flock(LOCK_EX) on a file from construction until `kill()`
/// or destruction.
class LockHoldingChild {
 public:
  explicit LockHoldingChild(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      const char answer = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      if (::write(ready[1], &answer, 1) != 1) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = '0';
    const bool told = ::read(ready[0], &answer, 1) == 1;
    ::close(ready[0]);
    if (!told || answer != '1') {
      kill();
      throw std::runtime_error("the lock child did not take " + path);
    }
  }
  ~LockHoldingChild() { kill(); }
  LockHoldingChild(const LockHoldingChild&) = delete;
  LockHoldingChild& operator=(const LockHoldingChild&) = delete;

  /// Ends the child and waits for it; its lock is gone once this returns.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace ovik_kl::engine::testing
