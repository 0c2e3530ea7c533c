/*
 * Writes the tool's two streams and lets a final line silence them. `CommandOutput` guards a sink
 * with a closed flag, while `ProcessOutput` moves the real streams to private descriptors and
 * points 1 and 2 at /dev/null, so code that writes to those directly goes quiet too.
 */
#include "app/src/bin/zelto/output/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelto::cli {

void write_to_descriptor(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ProcessOutput::out(std::string_view bytes) { write_to_descriptor(out_fd_.load(), bytes); }

void ProcessOutput::err(std::string_view bytes) { write_to_descriptor(err_fd_.load(), bytes); }

void ProcessOutput::end_with(std::string_view line) {
  {
    std::lock_guard lock(sealing_);
    if (!sealed_) {
      // Set before the attempt, so a failed redirection is not repeated; a later call only writes
      // its line.
      sealed_ = true;
      // Copies above the standard descriptors keep the real streams; a copy that cannot
      // be made leaves the streams as they are (the silence is then not to be had).
      const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
      const int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (out >= 0 && err >= 0 && null >= 0) {
        // The copies are stored before 1 and 2 are redirected, so writes that load a descriptor
        // afterwards reach the real streams.
        out_fd_.store(out);
        err_fd_.store(err);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      } else {
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
      }
      if (null >= 0) ::close(null);
    }
  }
  err(line);
}

void CommandOutput::out(std::string_view bytes) {
  // Writers share the lock and may run in parallel; only closing excludes them.
  std::shared_lock lock(mutex_);
  if (!closed_) sink_.out(bytes);
}

void CommandOutput::err(std::string_view bytes) {
  std::shared_lock lock(mutex_);
  if (!closed_) sink_.err(bytes);
}

void CommandOutput::end_with(std::string_view line) {
  // The exclusive lock waits for writes in progress, so nothing sent through this object follows
  // the final line.
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  sink_.end_with(line);
}

bool CommandOutput::closed() const {
  std::shared_lock lock(mutex_);
  return closed_;
}

}  // namespace zelto::cli
