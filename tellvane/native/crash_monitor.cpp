/*
 * Runs the process that waits for a crash request from one watched program and writes its
 * minidump. crash_monitor_main starts a detached thread that checks the parent, then binds the
 * socket, reports readiness and hands control to Server::serve. That loop polls the listening
 * socket, an eventfd and the connected clients, and each readable client passes through
 * read_client, which gathers frames and answers a dump request through DumpFileHandler. The check
 * thread shares a stop flag and the eventfd with the loop, setting the flag before it writes to
 * the eventfd.
 */
#include "tellvane/native/crash_monitor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "kl/js/utf16.hpp"
#include "tellvane/native/crash_wire.hpp"
#include "tellvane/native/minidump_writer.hpp"

namespace tellvane {

namespace crash_monitor_detail {

// Zero seconds and 250,000,000 ns, which is 250 ms. Server::serve uses the same 250 ms as its poll
// timeout when there is no eventfd, so change the two together.
constexpr timespec kAppCheckPause{0, 250'000'000};

// The buffer keeps received bytes that do not yet make a whole frame. The struct does not close fd
// itself, so vector moves and copies are harmless; Server::drop and ~Server close it.
struct Client {
  int fd = -1;
  std::string buffer;
};

// Creates the missing folders above `path`, each 0700.
bool make_parent_folders(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string parent = path.substr(0, slash);
  struct stat info {};
  if (::stat(parent.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  // Works from the top down: for "/a/b/c.dmp" with only "/a" present, the call for "/a/b" finds
  // "/a", then "/a/b" is made. EEXIST counts as success because another process may create the
  // folder between stat and mkdir.
  if (!make_parent_folders(parent)) return false;
  return ::mkdir(parent.c_str(), 0700) == 0 || errno == EEXIST;
}

bool tid_of_process(pid_t pid, std::int32_t tid) {
  if (tid <= 0) return false;
  struct stat info {};
  // The task folder lists the threads of that one process, so an id belonging to another process
  // is not found there.
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  return ::stat(path.c_str(), &info) == 0;
}

void send_ack(int fd) {
  const std::uint32_t ack = kCrashAckMagic;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a peer that has already gone into an EPIPE error; without it SIGPIPE
    // could end the monitor.
    n = ::send(fd, &ack, sizeof(ack), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

// Owns the client descriptors, while the listening and wake descriptors stay the caller's. stop_
// and handler_ are references, so both must outlive the server. clients_ and peers_ are parallel:
// index i names the same connection in both, so add and remove in both together.
class Server {
 public:
  Server(int listen_fd, int wake_fd, pid_t watched, std::atomic<bool>& stop, const DumpFileHandler& handler)
      : listen_fd_(listen_fd), wake_fd_(wake_fd), watched_(watched), stop_(stop), handler_(handler) {}

  ~Server() {
    for (Client& client : clients_) ::close(client.fd);
  }

  // True when the loop ended normally.
  bool serve() {
    for (;;) {
      if (stop_.load(std::memory_order_acquire)) return true;
      std::vector<pollfd> fds;
      fds.push_back({listen_fd_, POLLIN, 0});
      // This slot is filled even when wake_fd_ is -1: poll ignores negative descriptors, and
      // client i must stay at fds[i + 2].
      fds.push_back({wake_fd_, POLLIN, 0});
      for (const Client& client : clients_) fds.push_back({client.fd, POLLIN, 0});
      // The app check wakes the loop through its descriptor; without one, the loop looks
      // at the stop flag as often as the check runs.
      const int ready = ::poll(fds.data(), fds.size(), wake_fd_ >= 0 ? -1 : 250);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
      // Clients first: their fds are in the list by index, and accepting changes it.
      for (std::size_t i = clients_.size(); i-- > 0;) {
        if (fds[i + 2].revents == 0) continue;
        switch (read_client(i)) {
          case Step::go_on:
            break;
          case Step::stop:
            return true;
          case Step::dropped:
            // The test sits behind a drop, so a monitor that has not had a client yet keeps
            // waiting, until the stop flag is raised.
            if (clients_.empty()) return true;  // client_disconnected with zero left
            break;
        }
      }
      if ((fds[0].revents & POLLIN) != 0 && !accept_client()) return false;
    }
  }

 private:
  enum class Step { go_on, stop, dropped };

  bool accept_client() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE || errno == ENFILE;
    // Only the watched program of this user may ask for a dump of it; anyone else is
    // closed and never counts as a client.
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid() ||
        peer.pid != watched_) {
      ::close(fd);
      return true;
    }
    clients_.push_back({fd, {}});
    peers_.push_back(peer.pid);
    return true;
  }

  void drop(std::size_t i) {
    ::close(clients_[i].fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Does one recv per wake-up, then handles the whole frames gathered so far. After drop(i) the
  // buffer reference dangles and index i may name another client, so each drop is followed by a
  // return.
  Step read_client(std::size_t i) {
    char chunk[4096];
    const ssize_t n = ::recv(clients_[i].fd, chunk, sizeof(chunk), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Step::go_on;
    if (n <= 0) {
      drop(i);
      return Step::dropped;
    }
    std::string& buffer = clients_[i].buffer;
    buffer.append(chunk, static_cast<std::size_t>(n));
    while (buffer.size() >= sizeof(CrashFrameHeader)) {
      CrashFrameHeader header;
      std::memcpy(&header, buffer.data(), sizeof(header));
      // The length is checked before waiting for the payload, which bounds the buffer to one
      // header, the largest payload and one chunk.
      if (header.magic != kCrashFrameMagic || header.length > kMaxCrashFramePayload) {
        drop(i);
        return Step::dropped;
      }
      if (buffer.size() < sizeof(header) + header.length) break;
      const std::string payload = buffer.substr(sizeof(header), header.length);
      buffer.erase(0, sizeof(header) + header.length);
      if (header.kind != static_cast<std::uint32_t>(CrashFrameKind::dump_request)) continue;  // messages are discarded
      CrashContext context;
      // A payload longer than CrashContext is cut, and a shorter one leaves the remaining fields
      // as they were constructed.
      std::memcpy(&context, payload.data(), std::min(payload.size(), sizeof(context)));
      const pid_t pid = peers_[i];
      // The thread named in the request must be one of the peer's own.
      if (!tid_of_process(pid, context.tid)) {
        context.tid = 0;
        context.regs_kind = 0;
      }
      bool finished = false;
      const int fd = handler_.open_dump_file();
      if (fd >= 0) {
        const std::error_code written = write_minidump(fd, pid, context);
        // dump_finished closes fd and answers true even after a failed write, so a second dump is
        // not attempted. A failed open leaves finished false, and the loop goes on if other
        // clients remain.
        finished = handler_.dump_finished(fd, !written);
      }
      // The ack is sent whether or not a dump was written: it says that the request has been dealt
      // with, not that it succeeded.
      send_ack(clients_[i].fd);
      drop(i);
      return finished ? Step::stop : Step::dropped;
    }
    return Step::go_on;
  }

  int listen_fd_;
  int wake_fd_;
  pid_t watched_;
  std::atomic<bool>& stop_;
  const DumpFileHandler& handler_;
  std::vector<Client> clients_;
  std::vector<pid_t> peers_;
};

}  // namespace crash_monitor_detail

std::optional<std::uint32_t> parse_monitored_pid(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps n below 2^32, so the next n * 10 + 9 cannot overflow 64
    // bits. "4294967296" is refused at its last digit.
    if (n > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The kernel gives an orphan a new parent, so the ids differ once the watched parent exits. If
// `watched` is not the parent to begin with, stop is raised at once.
void app_check_loop(std::atomic<bool>& stop, pid_t watched, int wake_fd) {
  while (::getppid() == watched) ::nanosleep(&crash_monitor_detail::kAppCheckPause, nullptr);
  stop.store(true, std::memory_order_release);
  if (wake_fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof(one));
  }
}

int DumpFileHandler::open_dump_file() const {
  if (!crash_monitor_detail::make_parent_folders(dump_path_)) return -1;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; fstat below then turns away
  // anything that is not a regular file.
  const int fd = ::open(dump_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool DumpFileHandler::dump_finished(int fd, bool written) const {
  if (written) {
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  return true;
}

int crash_monitor_main(const std::string& socket_path, const std::string& dump_path) {
  using namespace crash_monitor_detail;
  if (!ovik_kl::js::is_valid_utf8(socket_path)) return kMonitorSocketNotUtf8;
  // Static because the detached thread holds a reference to it and may still run after this
  // function returns.
  static std::atomic<bool> stop{false};
  const std::optional<std::uint32_t> parsed = parse_monitored_pid(std::getenv(std::string(kMonitoredPidVariable).c_str()));
  const pid_t watched = parsed ? static_cast<pid_t>(*parsed) : ::getppid();
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    std::thread check([watched, wake_fd] {
      // The system keeps 15 bytes of a thread's name.
      const std::string name(kAppCheckThreadName.substr(0, 15));
      ::pthread_setname_np(::pthread_self(), name.c_str());
      app_check_loop(stop, watched, wake_fd);
    });
    check.detach();
  } catch (const std::system_error&) {
    return kMonitorNoWatchThread;
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for the terminating zero that the zeroed
  // address supplies.
  if (socket_path.empty() || socket_path.size() >= sizeof(address.sun_path)) return kMonitorNoServer;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return kMonitorNoServer;
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    ::close(listen_fd);
    return kMonitorNoServer;
  }
  // Written after listen succeeds, so a program that waits for this byte can connect straight
  // away.
  const char ready = 0x01;
  (void)!::write(STDOUT_FILENO, &ready, 1);

  const DumpFileHandler handler(dump_path);
  bool ok;
  {
    // The inner scope closes the remaining clients before the listening socket is closed and its
    // path removed.
    Server server(listen_fd, wake_fd, watched, stop, handler);
    ok = server.serve();
  }
  ::close(listen_fd);
  // Normally gone already: the program removes it once connected.
  ::unlink(socket_path.c_str());
  return ok ? kMonitorEnded : kMonitorServeFailed;
}

}  // namespace tellvane
