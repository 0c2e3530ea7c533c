#pragma once
// The cloud's websocket end on 127.0.0.1, over ws or wss (with a certificate made at
// test time): it takes any number of connections one after another, records each
// handshake's headers, sends scripted text, ping and close frames on the latest one,
// and either reads (answering pings with pongs, as a live cloud does) or stays silent
// (it never answers, but still counts the client's frames from the raw bytes). Its
// websocket sits on the channel's own stream, so either transport is one type here too.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/src/channel/channel_stream.hpp"
#include "app/src/channel/tests/support/test_certificate.hpp"

namespace zelto::channel::testing {

class FakeWebSocketCloud {
 public:
  enum class Transport { ws, wss };
  enum class Peer { answering, silent };

  /// What one connection saw and got.
  struct Connection {
    std::string target;
    /// Header names in lower case.
    std::map<std::string, std::string> headers;
    int pings_from_client = 0;
    int pongs_from_client = 0;
    bool client_gone = false;
  };

  explicit FakeWebSocketCloud(Transport transport = Transport::ws, Peer peer = Peer::answering)
      : transport_(transport), peer_(peer), tls_(boost::asio::ssl::context::tls_server) {
    if (transport_ == Transport::wss) {
      certificate_ = make_loopback_certificate();
      tls_.use_certificate_chain(boost::asio::buffer(certificate_.certificate_pem));
      tls_.use_private_key(boost::asio::buffer(certificate_.key_pem), boost::asio::ssl::context::pem);
    }
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~FakeWebSocketCloud() {
    io_.stop();
    thread_.join();
  }

  FakeWebSocketCloud(const FakeWebSocketCloud&) = delete;
  FakeWebSocketCloud& operator=(const FakeWebSocketCloud&) = delete;

  std::uint16_t port() const { return port_; }
  /// The cloud auth URL that leads the channel here.
  std::string cloud_auth_url() const {
    return std::string(transport_ == Transport::wss ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  /// The authority a test adds to the channel's TLS context (wss only).
  const std::string& certificate_pem() const { return certificate_.certificate_pem; }

  /// Waits until `count` connections have finished their handshake.
  bool wait_for_connections(std::size_t count) {
    return wait([&] { return connections_.size() >= count; });
  }
  /// Waits until the latest connection has seen `count` pongs from the client.
  bool wait_for_pongs(int count) {
    return wait([&] { return !connections_.empty() && connections_.back().pongs_from_client >= count; });
  }
  bool wait_for_pings(int count) {
    return wait([&] { return !connections_.empty() && connections_.back().pings_from_client >= count; });
  }

  /// Waits until the connection at `index` has ended on the client's side.
  bool wait_for_client_gone(std::size_t index) {
    return wait([&] { return connections_.size() > index && connections_[index].client_gone; });
  }

  std::size_t connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  Connection connection(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return connections_.at(index);
  }

  /// Frames sent on the latest connection, in the order asked. The client counts itself
  /// connected once its side of the handshake is done, which can be before this side's
  /// is: each send first waits for a connection to finish here, so no frame is dropped
  /// for want of one.
  void send_text(std::string text) {
    wait_for_connections(1);
    run_on_latest([text = std::move(text)](Link& link) { return link.send_text(text); });
  }
  void send_ping() {
    wait_for_connections(1);
    run_on_latest([](Link& link) { return link.send_ping(); });
  }
  void send_close() {
    wait_for_connections(1);
    run_on_latest([](Link& link) { return link.send_close(); });
  }

 private:
  using WebSocket = boost::beast::websocket::stream<ChannelStream>;

  // One connection's websocket; the frames go out one after another on the fake's thread.
  class Link {
   public:
    explicit Link(WebSocket ws) : ws(std::move(ws)) {}
    boost::asio::awaitable<void> send_text(std::string text) {
      ws.text(true);
      auto writing = ws.async_write(boost::asio::buffer(text), boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await std::move(writing);
    }
    boost::asio::awaitable<void> send_ping() {
      const boost::beast::websocket::ping_data empty;
      auto pinging = ws.async_ping(empty, boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await std::move(pinging);
    }
    boost::asio::awaitable<void> send_close() {
      auto closing = ws.async_close(boost::beast::websocket::close_code::normal,
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await std::move(closing);
    }
    WebSocket ws;
  };

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  void note(const std::function<void(Connection&)>& change, std::size_t index) {
    {
      std::lock_guard lock(mutex_);
      change(connections_.at(index));
    }
    changed_.notify_all();
  }

  // Frames go out one at a time (a websocket allows one write at once), in the order
  // the test asked for them.
  void run_on_latest(std::function<boost::asio::awaitable<void>(Link&)> send) {
    boost::asio::post(io_, [this, send = std::move(send)]() mutable {
      if (!latest_) return;
      queue_.push_back({latest_, std::move(send)});
      if (writing_) return;
      writing_ = true;
      boost::asio::co_spawn(io_, write_queued(), boost::asio::detached);
    });
  }

  boost::asio::awaitable<void> write_queued() {
    while (!queue_.empty()) {
      auto [link, send] = std::move(queue_.front());
      queue_.pop_front();
      auto sending = send(*link);
      co_await std::move(sending);
    }
    writing_ = false;
  }

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepting = acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [error, socket] = co_await std::move(accepting);
      if (error) co_return;
      ChannelStream stream = transport_ == Transport::wss ? ChannelStream(io_.get_executor(), tls_)
                                                          : ChannelStream(io_.get_executor());
      if (stream.adopt(socket.release())) continue;
      auto securing = stream.secure(boost::beast::role_type::server);
      const boost::system::error_code tls_error = co_await std::move(securing);
      if (tls_error) continue;
      auto serving = serve(WebSocket(std::move(stream)));
      co_await std::move(serving);
    }
  }

  // Reads the upgrade request, accepts it and starts the connection's reader; the accept
  // loop goes on at once.
  boost::asio::awaitable<void> serve(WebSocket ws) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto reading = http::async_read(ws.next_layer(), buffer, request, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [read_error, size] = co_await std::move(reading);
    (void)size;
    if (read_error) co_return;
    Connection seen;
    seen.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      seen.headers[name] = std::string(field.value());
    }
    auto accepting = ws.async_accept(request, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [accept_error] = co_await std::move(accepting);
    if (accept_error) co_return;
    auto link = std::make_shared<Link>(std::move(ws));
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(seen);
      index = connections_.size() - 1;
    }
    latest_ = link;
    changed_.notify_all();
    if (peer_ == Peer::answering) {
      boost::asio::co_spawn(io_, read_frames(link, index), boost::asio::detached);
    } else {
      boost::asio::co_spawn(io_, count_raw_frames(link, index), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> read_frames(std::shared_ptr<Link> link, std::size_t index) {
    link->ws.control_callback([this, index](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
      if (kind == boost::beast::websocket::frame_type::ping) note([](Connection& c) { ++c.pings_from_client; }, index);
      if (kind == boost::beast::websocket::frame_type::pong) note([](Connection& c) { ++c.pongs_from_client; }, index);
    });
    for (;;) {
      boost::beast::flat_buffer buffer;
      auto reading = link->ws.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [error, size] = co_await std::move(reading);
      (void)size;
      if (error) break;
    }
    note([](Connection& c) { c.client_gone = true; }, index);
  }

  // The client's frames from the bytes under the websocket, without answering any.
  // Client frames are always masked: two header bytes, an extended length when the
  // length byte says so, four mask bytes, then the payload.
  boost::asio::awaitable<void> count_raw_frames(std::shared_ptr<Link> link, std::size_t index) {
    std::string pending;
    char chunk[4096];
    for (;;) {
      auto reading = link->ws.next_layer().async_read_some(boost::asio::buffer(chunk),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [error, size] = co_await std::move(reading);
      if (error) break;
      pending.append(chunk, size);
      for (;;) {
        if (pending.size() < 2) break;
        const auto opcode = static_cast<unsigned char>(pending[0]) & 0x0f;
        std::uint64_t length = static_cast<unsigned char>(pending[1]) & 0x7f;
        std::size_t header = 2;
        if (length == 126 || length == 127) {
          const std::size_t extra = length == 126 ? 2 : 8;
          if (pending.size() < header + extra) break;
          length = 0;
          for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(pending[2 + i]);
          header += extra;
        }
        header += 4;
        if (pending.size() < header + length) break;
        pending.erase(0, header + length);
        if (opcode == 0x9) note([](Connection& c) { ++c.pings_from_client; }, index);
        if (opcode == 0xA) note([](Connection& c) { ++c.pongs_from_client; }, index);
      }
    }
    note([](Connection& c) { c.client_gone = true; }, index);
  }

  Transport transport_;
  Peer peer_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  TestCertificate certificate_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Touched only on the fake's thread.
  std::shared_ptr<Link> latest_;
  std::deque<std::pair<std::shared_ptr<Link>, std::function<boost::asio::awaitable<void>(Link&)>>> queue_;
  bool writing_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Connection> connections_;
};

}  // namespace zelto::channel::testing
