/*
 * Both process streams share one unbuffered loop over write(2), so bytes are handed over before
 * the call returns.
 */
#include "app/src/bin/zelto/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace zelto::cli {

void write_to_descriptor(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // Zero ends the loop as an error does, since repeating it might never make progress.
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ProcessOutput::out(std::string_view bytes) { write_to_descriptor(STDOUT_FILENO, bytes); }

void ProcessOutput::err(std::string_view bytes) { write_to_descriptor(STDERR_FILENO, bytes); }

}  // namespace zelto::cli
