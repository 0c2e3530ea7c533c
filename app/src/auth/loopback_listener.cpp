/*
 * Opens the loopback socket and manages its ownership. A descriptor of -1 means nothing is owned:
 * moving or releasing leaves that value behind, so exactly one holder closes the socket.
 */
#include "app/src/auth/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zelto::auth {

namespace {

// Gives, for example, "Permission denied (os error 13)" on Linux.
std::string os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// The kernel's queue of connections not yet accepted; while every connection slot is
// taken, clients wait there.
constexpr int kListenBacklog = 128;

}  // namespace

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    // The socket held so far is closed first, or overwriting fd_ would leak it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::release() { return std::exchange(fd_, -1); }

std::expected<LoopbackListener, std::string> bind_loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("loopback bind failed: " + os_error_text(errno));
  // Wrapped at once, with port 0 as a placeholder, so every error return below closes the socket.
  // The error text is built from errno before that close runs.
  LoopbackListener listener(fd, 0);
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listen is skipped when bind fails, so errno belongs to the call that failed; both share one
  // message.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kListenBacklog) != 0) {
    return std::unexpected("loopback bind failed: " + os_error_text(errno));
  }
  // The current flags are read first so that adding O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected("loopback set_nonblocking failed: " + os_error_text(errno));
  }
  // The system picked the port during bind, so it has to be asked for; it comes back in network
  // byte order.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return std::unexpected("loopback local_addr failed: " + os_error_text(errno));
  }
  listener.port_ = ntohs(bound.sin_port);
  return listener;
}

}  // namespace zelto::auth
