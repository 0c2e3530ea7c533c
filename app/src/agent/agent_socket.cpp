#include "app/src/agent/agent_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zelto::agent {

namespace fs = std::filesystem;

namespace {

std::error_code last_socket_error() { return {errno, std::system_category()}; }

// mkdir with mode 0700 for the folder and every missing ancestor; an existing folder is
// fine, anything else already at one of the names is the system's "File exists".
std::error_code make_private_dirs(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int first = errno;
  if (first == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return {first, std::system_category()};
    if (const std::error_code made = make_private_dirs(parent)) return made;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int second = errno;
    if (second != EEXIST) return {second, std::system_category()};
  } else if (first != EEXIST) {
    return {first, std::system_category()};
  }
  struct stat existing {};
  if (::stat(dir.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  return std::make_error_code(std::errc::file_exists);
}

// Closes the descriptor unless the bind succeeded and handed it on.
struct SocketCloser {
  int fd = -1;
  ~SocketCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

fs::path agent_socket_path(const fs::path& data_folder) { return data_folder / "agent" / "agent.sock"; }

BoundAgentSocket::BoundAgentSocket(int fd, fs::path path, dev_t device, ino_t inode)
    : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

BoundAgentSocket::~BoundAgentSocket() {
  if (fd_ >= 0) ::close(fd_);
}

BoundAgentSocket::BoundAgentSocket(BoundAgentSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_) {}

BoundAgentSocket& BoundAgentSocket::operator=(BoundAgentSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

int BoundAgentSocket::release() { return std::exchange(fd_, -1); }

std::expected<void, std::error_code> ensure_socket_dir(const fs::path& socket_path) {
  const fs::path dir = socket_path.parent_path();
  if (dir.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (const std::error_code made = make_private_dirs(dir)) return std::unexpected(made);
  // Follows a link at the folder's name: the peer-uid check of every accepted
  // connection is the defence that does not depend on the folder.
  struct stat folder {};
  if (::stat(dir.c_str(), &folder) != 0) return std::unexpected(last_socket_error());
  if ((folder.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(last_socket_error());
  }
  return {};
}

std::expected<void, std::string> check_socket_mode(const fs::path& socket_path) {
  struct stat file {};
  if (::stat(socket_path.c_str(), &file) != 0) return std::unexpected(last_socket_error().message());
  const unsigned mode = file.st_mode & 0777;
  if (mode == 0600) return {};
  ::unlink(socket_path.c_str());  // a failed removal changes nothing of the answer
  return std::unexpected(fmt::format("{} has mode {:o}; 600 is required", socket_path.string(), mode));
}

std::expected<BoundAgentSocket, std::string> bind_agent_socket(const fs::path& socket_path) {
  const std::string display = socket_path.string();
  if (auto dir = ensure_socket_dir(socket_path); !dir) {
    if (socket_path.parent_path().empty()) return std::unexpected(display + " has no parent directory");
    return std::unexpected(dir.error().message());
  }

  // The path itself, not what a link there points at: a link, even to a live socket, is
  // refused and kept, so the listener never binds or removes anything outside the folder.
  struct stat existing {};
  if (::lstat(socket_path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return std::unexpected(display + " exists and is not a socket");
    // Left over from a run that ended without its clean-up: the program runs as a
    // single instance, so nothing else can be listening there.
    if (::unlink(socket_path.c_str()) != 0) return std::unexpected(last_socket_error().message());
  } else if (errno != ENOENT) {
    return std::unexpected(last_socket_error().message());
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (display.size() >= sizeof(address.sun_path)) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long).message());
  }
  std::memcpy(address.sun_path, display.c_str(), display.size() + 1);

  SocketCloser socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return std::unexpected(last_socket_error().message());
  if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::unexpected(last_socket_error().message());
  }
  if (::listen(socket.fd, SOMAXCONN) != 0) return std::unexpected(last_socket_error().message());
  if (::chmod(socket_path.c_str(), 0600) != 0) return std::unexpected(last_socket_error().message());
  if (auto mode = check_socket_mode(socket_path); !mode) return std::unexpected(mode.error());

  // The identity of the file this bind made, so that a late clean-up of this listener
  // never removes a socket a later bind put at the same path.
  struct stat bound {};
  if (::lstat(socket_path.c_str(), &bound) != 0) return std::unexpected(last_socket_error().message());
  return BoundAgentSocket(socket.release(), socket_path, bound.st_dev, bound.st_ino);
}

void remove_bound_socket_file(const BoundAgentSocket& socket) {
  struct stat current {};
  if (::lstat(socket.path().c_str(), &current) != 0) return;
  if (!S_ISSOCK(current.st_mode) || current.st_dev != socket.device() || current.st_ino != socket.inode()) return;
  ::unlink(socket.path().c_str());
}

}  // namespace zelto::agent
