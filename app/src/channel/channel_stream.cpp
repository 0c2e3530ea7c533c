/*
 * Carries a websocket's bytes over plain TCP or TLS, as the constructor chose. A stream first gets
 * its socket from connect or adopt, then secure runs the TLS handshake if there is one, and after
 * that the websocket's reads, writes and teardown pass through the start_ and tear_down methods to
 * the layer that is set. The layers live behind a pointer, so moving the stream does not move
 * them, but a moved-from stream has none and may only be assigned to or destroyed.
 */
#include "app/src/channel/channel_stream.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace zelto::channel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Every awaitable below is built in its own statement before it is awaited: GCC 12
// destroys the temporaries of a co_await expression twice.

struct ChannelStream::Layers {
  explicit Layers(const executor_type& executor) : plain(std::in_place, executor) {}
  Layers(const executor_type& executor, ssl::context& context) : tls(std::in_place, executor, context) {}

  // Under TLS the TCP stream sits inside the TLS one. Connecting, adopting and closing work on the
  // socket itself, so they go through here for both kinds.
  beast::tcp_stream& tcp_layer() { return tls ? tls->next_layer() : *plain; }

  // Exactly one is set.
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::stream<beast::tcp_stream>> tls;
};

ChannelStream::ChannelStream(const executor_type& executor) : layers_(std::make_unique<Layers>(executor)) {}

ChannelStream::ChannelStream(const executor_type& executor, ssl::context& tls)
    : layers_(std::make_unique<Layers>(executor, tls)) {}

ChannelStream::ChannelStream(ChannelStream&&) noexcept = default;
ChannelStream& ChannelStream::operator=(ChannelStream&&) noexcept = default;
// The moves and the destructor are defaulted here because Layers is complete only in this file,
// and unique_ptr needs the complete type to delete it.
ChannelStream::~ChannelStream() = default;

ChannelStream::executor_type ChannelStream::get_executor() const {
  return layers_->tls ? layers_->tls->get_executor() : layers_->plain->get_executor();
}

ssl_st* ChannelStream::tls_session() { return layers_->tls ? layers_->tls->native_handle() : nullptr; }

asio::awaitable<boost::system::error_code> ChannelStream::connect(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple hands the error back as a value; with use_awaitable alone a failed lookup would throw
  // out of the coroutine instead of being returned.
  auto resolving = resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  auto [resolve_error, endpoints] = co_await std::move(resolving);
  if (resolve_error) co_return resolve_error;
  auto connecting = layers_->tcp_layer().async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  auto [connect_error, endpoint] = co_await std::move(connecting);
  (void)endpoint;
  co_return connect_error;
}

boost::system::error_code ChannelStream::adopt(int native_socket) {
  boost::system::error_code error;
  layers_->tcp_layer().socket().assign(tcp::v4(), native_socket, error);
  return error;
}

asio::awaitable<boost::system::error_code> ChannelStream::secure(beast::role_type role) {
  // Lets a caller run the same steps for ws and wss without asking which one it has.
  if (!layers_->tls) co_return boost::system::error_code();
  const auto side = role == beast::role_type::client ? ssl::stream_base::client : ssl::stream_base::server;
  auto securing = layers_->tls->async_handshake(side, asio::as_tuple(asio::use_awaitable));
  auto [error] = co_await std::move(securing);
  co_return error;
}

// The layers' operations run their own steps through the handler's executor, and the
// erased handler's one cannot be asked never to block (the layers post with that), so
// each handler the stream passes down is bound to the stream's executor: the one the
// websocket's steps run on, which is where they ran before the erasure too.

void ChannelStream::close() {
  // The error is dropped because the caller is done with the socket either way. Operations still
  // pending on it complete with operation_aborted.
  boost::system::error_code ignored;
  layers_->tcp_layer().socket().close(ignored);
}

// The run is needed only during this call, since Asio copies the buffer descriptors; the memory
// they point to must stay valid until the handler runs.
void ChannelStream::start_read(const BufferRun<asio::mutable_buffer>& buffers, IoHandler handler) {
  auto bound = asio::bind_executor(get_executor(), std::move(handler));
  if (layers_->tls) {
    layers_->tls->async_read_some(buffers, std::move(bound));
  } else {
    layers_->plain->async_read_some(buffers, std::move(bound));
  }
}

// May write less than it was given: of 70 buffers the run holds the first 64, and the handler's
// byte count tells the websocket where to go on.
void ChannelStream::start_write(const BufferRun<asio::const_buffer>& buffers, IoHandler handler) {
  auto bound = asio::bind_executor(get_executor(), std::move(handler));
  if (layers_->tls) {
    layers_->tls->async_write_some(buffers, std::move(bound));
  } else {
    layers_->plain->async_write_some(buffers, std::move(bound));
  }
}

void ChannelStream::tear_down(beast::role_type role, boost::system::error_code& error) {
  using beast::websocket::teardown;
  if (layers_->tls) {
    // The static type of the dereferenced layer picks Beast's overload: the TLS one shuts down the
    // TLS session, the TCP one only the socket.
    teardown(role, *layers_->tls, error);
  } else {
    teardown(role, *layers_->plain, error);
  }
}

void ChannelStream::start_teardown(beast::role_type role, DoneHandler handler) {
  using beast::websocket::async_teardown;
  auto bound = asio::bind_executor(get_executor(), std::move(handler));
  if (layers_->tls) {
    async_teardown(role, *layers_->tls, std::move(bound));
  } else {
    async_teardown(role, *layers_->plain, std::move(bound));
  }
}

}  // namespace zelto::channel
