#pragma once
// A plain TCP client for talking HTTP/1.1 to a server under test byte by byte: idle
// connections, half-sent heads, several requests on one connection. Every wait has a
// limit, so a server that never answers fails the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace zelto::testing {

/// One answer as it came over the wire.
struct RawHttpResponse {
  unsigned status = 0;
  /// Names in lower case, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The value of the first header named `name` (lower case), if any.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  /// The header names in order.
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& [key, value] : headers) names.push_back(key);
    return names;
  }
};

class RawHttpClient {
 public:
  using tcp = boost::asio::ip::tcp;

  /// Connects to 127.0.0.1:`port`; throws when the connection is refused.
  explicit RawHttpClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
  }

  /// Whether a connection to 127.0.0.1:`port` is refused.
  static bool port_refuses(std::uint16_t port) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), error);
    return error == boost::asio::error::connection_refused;
  }

  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size())); }

  /// Sends a request with a Host header and, when there is a body, its length.
  void send_request(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty()) request += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;
    send(request);
  }

  /// Reads one whole answer (head and a Content-Length body); none when the connection
  /// closed, or `limit` passed, before it was complete.
  std::optional<RawHttpResponse> read_response(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(deadline)) return std::nullopt;
    }
    RawHttpResponse response;
    const std::string head = pending_.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    response.status = static_cast<unsigned>(std::stoul(status_line.substr(status_line.find(' ') + 1, 3)));
    std::size_t length = 0;
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      response.headers.emplace_back(std::move(name), std::move(value));
    }
    while (pending_.size() < head_end + 4 + length) {
      if (!read_more(deadline)) return std::nullopt;
    }
    response.body = pending_.substr(head_end + 4, length);
    pending_.erase(0, head_end + 4 + length);
    return response;
  }

  /// Whether the server closed the connection (end of stream or reset) within `limit`;
  /// bytes that arrive meanwhile are kept for read_response.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_more(deadline)) {
    }
    return closed_;
  }

  /// Whether any byte arrives within `limit`.
  bool receives_within(std::chrono::milliseconds limit) {
    if (!pending_.empty()) return true;
    read_more(std::chrono::steady_clock::now() + limit);
    return !pending_.empty();
  }

  void close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // Reads what arrives before `deadline`; false once the connection closed or the time
  // ran out.
  bool read_more(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    char chunk[4096];
    std::size_t got = 0;
    boost::system::error_code error;
    bool done = false;
    socket_.async_read_some(boost::asio::buffer(chunk), [&](boost::system::error_code e, std::size_t n) {
      error = e;
      got = n;
      done = true;
    });
    io_.restart();
    io_.run_until(deadline);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
      pending_.append(chunk, got);
      if (error && error != boost::asio::error::operation_aborted) closed_ = true;
      return false;
    }
    pending_.append(chunk, got);
    if (error) {
      closed_ = true;
      return false;
    }
    return true;
  }

  boost::asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace zelto::testing
