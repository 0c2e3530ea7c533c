#pragma once
// The bytes under the push channel's websocket: TCP alone (ws) or TLS over TCP (wss),
// chosen when the stream is made. The websocket sits on this one type whichever the
// URL names, so its operations exist once in the program; each read, write and close
// of the stream reaches the layer in use through one call that is not a template.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace zelto::channel {

/// The first buffers of a sequence, as many as one system call reads or writes; the
/// rest wait for the next call, as a partial read or write allows.
template <class Buffer>
class BufferRun {
 public:
  static constexpr std::size_t kMost = 64;

  template <class Sequence>
  explicit BufferRun(const Sequence& sequence) {
    const auto end = boost::asio::buffer_sequence_end(sequence);
    for (auto it = boost::asio::buffer_sequence_begin(sequence); it != end && count_ < kMost; ++it) {
      items_[count_++] = Buffer(*it);
    }
  }

  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, kMost> items_{};
  std::size_t count_ = 0;
};

class ChannelStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  /// TCP alone.
  explicit ChannelStream(const executor_type& executor);
  /// TLS over TCP; the TLS session takes `tls`'s settings now.
  ChannelStream(const executor_type& executor, boost::asio::ssl::context& tls);
  ChannelStream(ChannelStream&&) noexcept;
  ChannelStream& operator=(ChannelStream&&) noexcept;
  ~ChannelStream();

  executor_type get_executor() const;

  /// The TLS session, for its peer checks before the handshake; null over TCP alone.
  ssl_st* tls_session();

  /// Resolves `host` and connects to the first of its addresses that answers on `port`.
  boost::asio::awaitable<boost::system::error_code> connect(std::string host, std::string port);
  /// Takes an IPv4 socket connected elsewhere (one an acceptor took) as its own.
  boost::system::error_code adopt(int native_socket);
  /// The TLS handshake in `role`; over TCP alone, at once without error.
  boost::asio::awaitable<boost::system::error_code> secure(boost::beast::role_type role);
  /// Closes the socket without a word to the peer.
  void close();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler handler, const BufferRun<boost::asio::mutable_buffer>& run) {
          start_read(run, std::move(handler));
        },
        token, BufferRun<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler handler, const BufferRun<boost::asio::const_buffer>& run) {
          start_write(run, std::move(handler));
        },
        token, BufferRun<boost::asio::const_buffer>(buffers));
  }

  // The websocket's ends of a connection, found by argument-dependent lookup: a close
  // without a handshake drops the socket; a closed session tears down the layer in use
  // as the websocket would over that layer itself.
  friend void beast_close_socket(ChannelStream& stream) { stream.close(); }
  friend void teardown(boost::beast::role_type role, ChannelStream& stream, boost::system::error_code& error) {
    stream.tear_down(role, error);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ChannelStream& stream, Handler&& handler) {
    stream.start_teardown(role, DoneHandler(std::forward<Handler>(handler)));
  }

 private:
  struct Layers;

  void start_read(const BufferRun<boost::asio::mutable_buffer>& buffers, IoHandler handler);
  void start_write(const BufferRun<boost::asio::const_buffer>& buffers, IoHandler handler);
  void tear_down(boost::beast::role_type role, boost::system::error_code& error);
  void start_teardown(boost::beast::role_type role, DoneHandler handler);

  std::unique_ptr<Layers> layers_;
};

}  // namespace zelto::channel
