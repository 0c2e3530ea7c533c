#pragma once
// A stand-in for the desktop program's agent socket: a thread that binds a Unix stream
// socket (after a delay, when asked), takes one connection and plays one behaviour on
// it, recording what the bridge sent.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace zelto::agent::testing {

class FakeAgentSocket {
 public:
  enum class Behaviour {
    /// Sends `reply` at once and closes.
    send_and_close,
    /// Reads to the end of the bridge's input, then sends `reply` after `reply_delay`
    /// and keeps the connection open.
    answer_after_input_ends,
    /// Reads and never answers or closes.
    silent,
    /// Sends `reply` over and over until a write fails.
    flood,
  };

  struct Script {
    Behaviour behaviour = Behaviour::send_and_close;
    std::string reply;
    std::chrono::milliseconds bind_delay{0};
    std::chrono::milliseconds reply_delay{0};
  };

  FakeAgentSocket(std::filesystem::path path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgentSocket() {
    stop_ = true;
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  FakeAgentSocket(const FakeAgentSocket&) = delete;
  FakeAgentSocket& operator=(const FakeAgentSocket&) = delete;

  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool input_ended() const { return input_ended_; }

 private:
  // Waits for `fd` to be ready for `events`, checking the stop flag every 20 ms.
  bool ready(int fd, short events) const {
    while (!stop_) {
      pollfd one{fd, events, 0};
      if (::poll(&one, 1, 20) > 0) return true;
    }
    return false;
  }

  void sleep_unless_stopped(std::chrono::milliseconds span) const {
    const auto until = std::chrono::steady_clock::now() + span;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Reads what the bridge sends; false once its input has ended or the read failed.
  bool read_some(int peer) {
    char buffer[8192];
    const ssize_t got = ::read(peer, buffer, sizeof buffer);
    if (got <= 0) {
      input_ended_ = true;
      return false;
    }
    std::lock_guard lock(mutex_);
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  void play(int peer) {
    switch (script_.behaviour) {
      case Behaviour::send_and_close:
        (void)!::write(peer, script_.reply.data(), script_.reply.size());
        return;
      case Behaviour::answer_after_input_ends:
        while (ready(peer, POLLIN) && read_some(peer)) {
        }
        sleep_unless_stopped(script_.reply_delay);
        (void)!::write(peer, script_.reply.data(), script_.reply.size());
        while (ready(peer, POLLIN) && read_some(peer)) {
        }
        return;
      case Behaviour::silent:
        while (ready(peer, POLLIN) && read_some(peer)) {
        }
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      case Behaviour::flood:
        while (ready(peer, POLLOUT)) {
          if (::send(peer, script_.reply.data(), script_.reply.size(), MSG_NOSIGNAL) < 0) return;
        }
        return;
    }
  }

  void serve() {
    sleep_unless_stopped(script_.bind_delay);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    if (ready(listener, POLLIN)) {
      const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) {
        play(peer);
        ::close(peer);
      }
    }
    ::close(listener);
  }

  const std::filesystem::path path_;
  const Script script_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> input_ended_{false};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace zelto::agent::testing
