#pragma once
// The accept loop of agent access running for a test: bound on the real socket under a
// temp data folder, served on a multi-thread io_context, with a blocking client of that
// socket that speaks newline-delimited JSON-RPC.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "app/src/agent/agent_server.hpp"
#include "app/src/agent/agent_socket.hpp"
#include "app/src/agent/stop_signal.hpp"

namespace zelto::agent::testing {

/// How long a test waits for something that must happen before it calls the run broken:
/// a guard against a hang, not a measure of speed.
inline constexpr std::chrono::milliseconds kHangGuard{30'000};

inline std::string initialize_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
         R"("clientInfo":{"name":"harness","version":"1.0"}}})"
         "\n";
}

inline constexpr std::string_view kInitializedLine =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

inline std::string tools_call_line(int id, std::string_view name, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(name) + R"(","arguments":)" + std::string(arguments) + "}}\n";
}

/// A blocking client connected to a Unix stream socket.
class AgentSocketClient {
 public:
  explicit AgentSocketClient(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("connect " + text + ": " + reason);
    }
  }
  ~AgentSocketClient() { close(); }
  AgentSocketClient(const AgentSocketClient&) = delete;
  AgentSocketClient& operator=(const AgentSocketClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  /// The next line without its "\n"; none at the end of the stream, or when nothing came
  /// within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = kHangGuard) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (!read_some(limit)) return std::nullopt;
    }
  }

  /// The next message that answers request `id`, skipping notifications and other
  /// answers; none when the stream ended first.
  std::optional<boost::json::object> read_answer(int id, std::chrono::milliseconds limit = kHangGuard) {
    for (;;) {
      auto line = read_line(limit);
      if (!line) return std::nullopt;
      boost::json::value message = boost::json::parse(*line);
      const auto* answer = message.if_object();
      if (answer == nullptr) continue;
      const auto* answered = answer->if_contains("id");
      if (answered != nullptr && answered->is_int64() && answered->as_int64() == id) return *answer;
    }
  }

  /// Every byte until the peer closes (or `limit` passes with nothing new).
  std::string read_to_end(std::chrono::milliseconds limit = kHangGuard) {
    while (read_some(limit)) {
    }
    return std::exchange(buffer_, {});
  }

  /// Whether any byte arrives within `quiet`; what arrives stays buffered.
  bool receives_within(std::chrono::milliseconds quiet) {
    if (!buffer_.empty()) return true;
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(quiet.count())) > 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool read_some(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  std::string buffer_;
};

/// `serve` over a socket bound at `socket_path`, spawned on the io_context itself (not a
/// strand), run by `threads` threads.
class RunningAgentServer {
 public:
  RunningAgentServer(const std::filesystem::path& socket_path, std::uint32_t uid, ToolServiceFactory make_tools,
                     std::function<void()> at_end = {}, std::size_t threads = 4)
      : io_(static_cast<int>(threads)),
        work_(io_.get_executor()),
        context_(new_agent_server(kl::KlApp{}, std::make_shared<std::atomic<bool>>(true), uid)) {
    auto bound = bind_agent_socket(socket_path);
    if (!bound) throw std::runtime_error("bind " + socket_path.string() + ": " + bound.error());
    device_ = bound->device();
    inode_ = bound->inode();
    boost::asio::co_spawn(io_, serve(std::move(*bound), context_, stop_, std::move(make_tools)),
                          [this, at_end = std::move(at_end)](std::exception_ptr fault) {
                            if (at_end) at_end();
                            ended_.set_value(fault);
                          });
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~RunningAgentServer() {
    stop();
    wait_ended();
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  RunningAgentServer(const RunningAgentServer&) = delete;
  RunningAgentServer& operator=(const RunningAgentServer&) = delete;

  AgentServerContext& context() { return *context_; }
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  void stop() { stop_.stop(); }

  /// Whether `serve` has returned by now; never waits.
  bool ended() const { return ended_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  /// Waits for `serve` to return; false when it had not within `limit`.
  bool wait_ended(std::chrono::milliseconds limit = kHangGuard) {
    return ended_future_.wait_for(limit) == std::future_status::ready;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<AgentServerContext> context_;
  StopSignal stop_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::promise<std::exception_ptr> ended_;
  std::shared_future<std::exception_ptr> ended_future_ = ended_.get_future().share();
  std::vector<std::thread> threads_;
};

}  // namespace zelto::agent::testing
