#pragma once
// A blocking client of the agent socket for the benchmarks: connects, takes the MCP
// handshake, and reads each answer line looking for its end only in the bytes just
// received, so reading a line of megabytes stays linear.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/src/agent/tests/support/agent_server_harness.hpp"

namespace zelto_bench {

[[noreturn]] inline void line_client_fail(std::string_view why) {
  fmt::print(stderr, "agent line client: {}\n", why);
  std::abort();
}

class LineClient {
 public:
  explicit LineClient(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      line_client_fail("connect " + text);
    }
    send(zelto::agent::testing::initialize_line(1));
    read_line();
    send(zelto::agent::testing::kInitializedLine);
  }
  ~LineClient() { ::close(fd_); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) line_client_fail("send");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  /// The next line, with its line feed.
  std::string read_line() {
    std::size_t searched = 0;
    for (;;) {
      if (const auto end = buffer_.find('\n', searched); end != std::string::npos) {
        std::string line = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);
        return line;
      }
      searched = buffer_.size();
      char chunk[1 << 16];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) line_client_fail("the server closed the connection");
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace zelto_bench
