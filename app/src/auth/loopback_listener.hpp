#pragma once
// The TCP listener of one browser sign-in's redirect, bound before the browser is sent
// off so that the port can go into the authorization request.

#include <cstdint>
#include <expected>
#include <string>

namespace zelto::auth {

/// A bound, listening, non-blocking socket on 127.0.0.1 and its port; closes the socket
/// when destroyed unless released.
class LoopbackListener {
 public:
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  /// Hands the socket over to the caller, who closes it from then on; -1 once released.
  int release();

 private:
  friend std::expected<LoopbackListener, std::string> bind_loopback_listener();
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

/// Binds 127.0.0.1 (never any other address), port 0 (the system chooses), listening and
/// non-blocking. Errors, each followed by the system's error text: "loopback bind
/// failed: ", "loopback set_nonblocking failed: ", "loopback local_addr failed: ".
std::expected<LoopbackListener, std::string> bind_loopback_listener();

}  // namespace zelto::auth
