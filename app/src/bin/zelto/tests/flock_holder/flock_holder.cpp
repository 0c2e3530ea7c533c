// A second process for the ledger lock in the tool's tests.
//
//   zelto_flock_holder <lock file> [<text>]
//
// Takes flock(LOCK_EX | LOCK_NB) on the file (created 0600 when missing); when that
// fails it prints "held" and exits 1. Otherwise it replaces the file's content with
// <text> when one is given, prints "locked" and holds the lock until its standard input
// ends (or the process is killed). Exit 2: the file could not be opened or written.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: zelto_flock_holder <lock file> [<text>]\n", stderr);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(argv[1]);
    return 2;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::fputs("held\n", stdout);
    return 1;
  }
  if (argc == 3) {
    const std::size_t length = std::strlen(argv[2]);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, argv[2], length, 0) != static_cast<ssize_t>(length)) {
      std::perror(argv[1]);
      return 2;
    }
  }
  std::fputs("locked\n", stdout);
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
