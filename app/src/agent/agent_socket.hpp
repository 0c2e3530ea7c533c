#pragma once
// The private socket agent clients connect to: the folder data folder/agent (0700), the
// socket file agent.sock in it (0600), and the bound, listening socket itself. The
// listener binds only this path; an override of the path is the bridge's alone.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace zelto::agent {

/// data folder / "agent" / "agent.sock".
std::filesystem::path agent_socket_path(const std::filesystem::path& data_folder);

/// A Unix stream socket bound at `path()` and listening, not yet handed to an executor,
/// with the identity of the file the bind made, so that only that file is ever removed
/// again. Move-only; closes the socket when destroyed.
class BoundAgentSocket {
 public:
  BoundAgentSocket(int fd, std::filesystem::path path, dev_t device, ino_t inode);
  ~BoundAgentSocket();
  BoundAgentSocket(BoundAgentSocket&& other) noexcept;
  BoundAgentSocket& operator=(BoundAgentSocket&& other) noexcept;
  BoundAgentSocket(const BoundAgentSocket&) = delete;
  BoundAgentSocket& operator=(const BoundAgentSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  /// The listening descriptor, which the caller now owns; -1 afterwards.
  int release();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

/// Creates the socket's folder and missing ancestors with mode 0700 and sets an existing
/// folder's permission bits to exactly 0700. Fails with "<path> has no parent directory"
/// or the system's error.
std::expected<void, std::error_code> ensure_socket_dir(const std::filesystem::path& socket_path);

/// Succeeds when the file's permission bits are exactly 0600; otherwise removes it and
/// fails with "<path> has mode <octal>; 600 is required".
std::expected<void, std::string> check_socket_mode(const std::filesystem::path& socket_path);

/// The folder, a left-over socket removed (anything else at the path is refused with
/// "<path> exists and is not a socket" and left alone), bind, listen, mode 0600 read
/// back. The error is the step's or the system's text; the caller frames it as "bind
/// <path>: <error>". No failure leaves a socket open.
std::expected<BoundAgentSocket, std::string> bind_agent_socket(const std::filesystem::path& socket_path);

/// Removes the file at the socket's path only while it is still the file the bind made
/// (same device and inode, seen without following links); a failure is ignored.
void remove_bound_socket_file(const BoundAgentSocket& socket);

}  // namespace zelto::agent
