// A second process for the tests of the programs' file locks (the ledger lock, the
// context lock).
//
//   zelto_flock_holder [--pid] [--hold-ms <ms>] <lock file> [<text>]
//
// Takes flock(LOCK_EX | LOCK_NB) on the file (created 0600 when missing); when that
// fails it prints "held" and exits 1. Otherwise it replaces the file's content with
// <text> when one is given, or with its own process id in base-10 digits under --pid
// (truncated, written and synced, as a program holding the lock writes it), prints
// "locked" and holds the lock until its standard input ends, the process is killed, or
// --hold-ms milliseconds have passed; then it exits 0. Exit 2: wrong arguments, or the
// file could not be opened or written.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage = "usage: zelto_flock_holder [--pid] [--hold-ms <ms>] <lock file> [<text>]\n";

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

// Holds until standard input ends or `hold` has passed (none: no time limit).
void hold_until_released(std::optional<std::chrono::milliseconds> hold) {
  const auto until = std::chrono::steady_clock::now() + hold.value_or(std::chrono::milliseconds(0));
  char buffer[256];
  for (;;) {
    int timeout = -1;
    if (hold) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      timeout = static_cast<int>(left.count());
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) continue;  // the time check above ends the hold
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool write_pid = false;
  std::optional<std::chrono::milliseconds> hold;
  int at = 1;
  for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
    const std::string_view flag = argv[at];
    if (flag == "--pid") {
      write_pid = true;
    } else if (flag == "--hold-ms" && at + 1 < argc) {
      const std::string_view value = argv[++at];
      long long ms = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (error != std::errc() || end != value.data() + value.size() || ms < 0) return usage();
      hold = std::chrono::milliseconds(ms);
    } else {
      return usage();
    }
  }
  const int positional = argc - at;
  if (positional < 1 || positional > 2 || (write_pid && positional == 2)) return usage();
  const char* path = argv[at];

  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path);
    return 2;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::fputs("held\n", stdout);
    return 1;
  }
  std::optional<std::string> text;
  if (positional == 2) text = argv[at + 1];
  if (write_pid) text = std::to_string(::getpid());
  if (text) {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text->data(), text->size(), 0) != static_cast<ssize_t>(text->size()) ||
        (write_pid && ::fdatasync(fd) != 0)) {
      std::perror(path);
      return 2;
    }
  }
  std::fputs("locked\n", stdout);
  std::fflush(stdout);
  hold_until_released(hold);
  return 0;
}
