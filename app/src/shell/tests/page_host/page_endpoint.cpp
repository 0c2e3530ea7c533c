/*
 * Serves one loopback HTTP endpoint with coroutines: an accept loop starts one coroutine per
 * connection, which reads requests in turn and either answers each one or turns the connection
 * into an event stream. Emits and channel messages meet in one publish step, which puts the
 * finished text into a bounded queue per stream; each stream's coroutine writes its own queue out.
 * The coroutines and the public object share one reference-counted state, so a running connection
 * outlives the object that opened it. The stream list and the closed flag belong to the mutex, the
 * acceptor to its strand.
 */
#include "app/src/shell/tests/page_host/page_endpoint.hpp"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>

#include "kl/core/trace.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::shell::page_host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view kLogTarget = "page_host";
constexpr std::string_view kInvokePath = "/__zelto/invoke";
constexpr std::string_view kEventsPath = "/__zelto/events";
constexpr std::string_view kAppendPath = "/__test/append";
// A stream that falls this far behind is dropped (its page reconnects and refetches).
constexpr std::size_t kStreamBacklog = 16384;
// A page's JSON answers can be large (the served view): the request side stays small.
constexpr std::uint64_t kRequestBodyLimit = 16 * 1024 * 1024;

using StreamQueue = asio::experimental::concurrent_channel<void(error_code, std::string)>;
using AnswerQueue = asio::experimental::concurrent_channel<void(error_code, webshell::ReplyOutcome)>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Awaiting with this token returns the error code as the first tuple element instead of throwing,
// so a page that disconnects takes the ordinary break paths below.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> endpoint_log() { return ovik_kl::tracing_logger(kLogTarget); }

// One event of the stream: "data: <JSON>" and the blank line that ends it.
std::string stream_event(const boost::json::object& record) {
  std::string text = "data: ";
  ovik_kl::js::js_stringify_value(text, record);
  text += "\n\n";
  return text;
}

std::string channel_event(std::uint64_t channel, const boost::json::value& message) {
  boost::json::object record;
  record.emplace("channel", channel);
  record.emplace("message", message);
  return stream_event(record);
}

// Cuts at the first '?' or '#', so "/__zelto/events?x=1" routes as "/__zelto/events". The result
// is a view into the target and is valid only as long as the request.
std::string_view path_of(std::string_view target) {
  const auto end = target.find_first_of("?#");
  return end == std::string_view::npos ? target : target.substr(0, end);
}

// Leaves the length and the keep-alive choice unset; serve_connection fills in both just before
// writing.
Response text_response(const Request& request, http::status status, std::string_view content_type,
                       std::string body) {
  Response response(status, request.version());
  response.set(http::field::content_type, content_type);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  return response;
}

}  // namespace

// Held by shared_ptr from the accept loop, each connection and the PageEndpoint. The executor,
// strand and acceptor must stay declared in this order, because each is built from the one before
// it.
struct EndpointShared {
  EndpointShared(asio::any_io_executor executor_in, PageRoutes routes_in)
      : executor(std::move(executor_in)), strand(asio::make_strand(executor)), acceptor(strand),
        routes(std::move(routes_in)) {}

  asio::any_io_executor executor;
  // The acceptor is opened, accepted on and closed on this strand only.
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  PageRoutes routes;
  // Written once in open, before the accept loop is spawned, so connections read it without the
  // lock.
  std::uint16_t port = 0;

  // Publishing under the lock keeps one emit order for every stream, whatever threads emit.
  std::mutex mutex;
  std::vector<std::shared_ptr<StreamQueue>> streams;
  // Guarded by the mutex and never reset. It keeps a stream from registering after close has
  // emptied the list, where nothing would end it.
  bool closed = false;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  /// False once closed (nothing is sent then).
  bool publish(std::string message) {
    const std::lock_guard lock(mutex);
    if (closed) return false;
    // try_send never waits, so a slow page cannot hold up the emitter or the lock. With 16384
    // messages already waiting, the next send fails, and the stream is closed and leaves the list
    // in the same pass.
    std::erase_if(streams, [&message](const std::shared_ptr<StreamQueue>& stream) {
      if (stream->try_send(error_code(), message)) return false;
      stream->close();
      return true;
    });
    return true;
  }

  /// The new stream's queue, or null once closed.
  std::shared_ptr<StreamQueue> add_stream() {
    const std::lock_guard lock(mutex);
    if (closed) return nullptr;
    auto stream = std::make_shared<StreamQueue>(executor, kStreamBacklog);
    streams.push_back(stream);
    return stream;
  }

  // Does nothing when publish or close has already taken the stream out of the list.
  void remove_stream(const std::shared_ptr<StreamQueue>& stream) {
    const std::lock_guard lock(mutex);
    std::erase(streams, stream);
  }
};

namespace {

// Takes over the connection until the queue closes or a write fails. A page that has gone away is
// noticed at a write, not while the coroutine waits on the queue.
asio::awaitable<void> serve_events(std::shared_ptr<EndpointShared> shared, beast::tcp_stream& stream) {
  auto queue = shared->add_stream();
  if (!queue) co_return;
  // The stream is registered before its head goes out: once the page's EventSource is
  // open, every later emit reaches it. Without a length the body runs until the close.
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n: open\n\n";
  // A failed head skips the loop but still reaches remove_stream, so the queue does not stay
  // registered. The ": open" line is a comment in the event-stream format and raises no event in
  // the page.
  auto [head_error, head_bytes] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
  while (!head_error) {
    auto [received_error, message] = co_await queue->async_receive(kTuple);
    if (received_error) break;
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(message), kTuple);
    if (write_error) break;
  }
  shared->remove_stream(queue);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

/// The page's URL as the shell would see it: the host's origin stands for the program's.
std::string program_page_url(const EndpointShared& shared, const Request& request) {
  const std::string page = shared.origin();
  std::string_view path = "/";
  if (auto referer = request.find(http::field::referer); referer != request.end()) {
    const std::string_view url = referer->value();
    if (url.starts_with(page) && url.substr(page.size()).starts_with('/')) path = url.substr(page.size());
  }
  return std::string(webshell::kAssetOrigin) + std::string(path);
}

webshell::ChannelSend channel_send(const std::shared_ptr<EndpointShared>& endpoint) {
  // A weak pointer, because a command may keep its channel long after the invocation; a strong one
  // would keep the whole endpoint state alive with it.
  return [weak = std::weak_ptr<EndpointShared>(endpoint)](
             std::uint64_t channel, const boost::json::value& message) -> std::expected<void, std::string> {
    auto shared = weak.lock();
    if (!shared || !shared->publish(channel_event(channel, message))) {
      return std::unexpected(std::string("the page host has closed"));
    }
    return {};
  };
}

asio::awaitable<Response> answer_invoke(const std::shared_ptr<EndpointShared>& shared, const Request& request) {
  // Shared with the reply callback, which may run on another thread. The capacity of one lets an
  // answer given inside the invoke call itself wait until async_receive below picks it up.
  auto answered = std::make_shared<AnswerQueue>(shared->executor, 1);
  std::string page_url = program_page_url(*shared, request);
  shared->routes.invoke(request.body(), std::move(page_url), channel_send(shared),
                        [answered](webshell::ReplyOutcome outcome) {
                          // The queue holds one answer and the reply sends at most one.
                          (void)answered->try_send(error_code(), std::move(outcome));
                        });
  auto [error, outcome] = co_await answered->async_receive(kTuple);
  if (error) co_return text_response(request, http::status::internal_server_error, "text/plain", "no answer");
  // outcome.json is spliced in as it stands, so it must already be JSON text: "null" gives
  // {"ok":true,"value":null}. A rejected command also answers with status 200; only "ok" tells the
  // two apart.
  std::string body = outcome.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  body += outcome.json;
  body += '}';
  co_return text_response(request, http::status::ok, "application/json", std::move(body));
}

// The order of the checks matters: the two POST routes come first, then every other method but GET
// is refused, so a POST to an unknown path gets 405. The request is held by reference and must
// outlive the coroutine; the caller keeps it in its own frame.
asio::awaitable<Response> answer_request(std::shared_ptr<EndpointShared> shared, const Request& request) {
  const std::string_view path = path_of(request.target());
  if (request.method() == http::verb::post && path == kInvokePath) {
    auto answering = answer_invoke(shared, request);
    co_return co_await std::move(answering);
  }
  if (request.method() == http::verb::post && path == kAppendPath) {
    auto appending = shared->routes.append(request.body());
    auto appended = co_await std::move(appending);
    if (!appended) co_return text_response(request, http::status::internal_server_error, "text/plain", appended.error());
    co_return text_response(request, http::status::ok, "application/json", std::move(*appended));
  }
  if (request.method() != http::verb::get) {
    co_return text_response(request, http::status::method_not_allowed, "text/plain", "GET or POST only");
  }
  webshell::AssetRequest asset_request;
  asset_request.path = std::string(path);
  asset_request.url = std::string(webshell::kAssetOrigin) + asset_request.path;
  asset_request.method = "GET";
  webshell::AssetResponse asset = shared->routes.asset(asset_request);
  Response response(static_cast<http::status>(asset.status), request.version());
  response.set(http::field::content_type, asset.content_type);
  // set replaces a field of the same name, so a content type among the asset's headers wins over
  // the one above, and of repeated names the last stays.
  for (const auto& [name, value] : asset.headers) response.set(name, value);
  response.body() = std::move(asset.body);
  co_return response;
}

asio::awaitable<void> serve_connection(std::shared_ptr<EndpointShared> shared, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests, since a read may take in bytes of the next request along with the
  // current one.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A larger body makes the read fail, which ends the connection without a response.
      parser.body_limit(kRequestBodyLimit);
      auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (read_error) break;
      Request request = parser.release();
      // Checked before answer_request because a stream has no single response to return;
      // afterwards the connection is not used for requests again.
      if (request.method() == http::verb::get && path_of(request.target()) == kEventsPath) {
        auto streaming = serve_events(shared, stream);
        co_await std::move(streaming);
        co_return;
      }
      auto answering = answer_request(shared, request);
      Response response = co_await std::move(answering);
      response.keep_alive(request.keep_alive());
      // Sets the content length, which tells the client where this response ends on a connection
      // that stays open.
      response.prepare_payload();
      auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
      if (write_error || !request.keep_alive()) break;
    }
  } catch (const std::exception& error) {
    endpoint_log()->error("page host: a request failed: {}", error.what());
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<EndpointShared> shared) {
  for (;;) {
    // One strand per connection: its own steps never overlap, while different connections can run
    // in parallel on the executor's threads.
    auto connection_strand = asio::make_strand(shared->executor);
    auto [error, socket] = co_await shared->acceptor.async_accept(connection_strand, kTuple);
    if (error) {
      // A closed acceptor is the normal end of the loop. Other accept errors concern one attempt,
      // and the loop accepts again.
      if (!shared->acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(connection_strand, serve_connection(shared, std::move(socket)), asio::detached);
  }
}

}  // namespace

std::expected<std::shared_ptr<PageEndpoint>, std::string> PageEndpoint::open(asio::any_io_executor executor,
                                                                             std::uint16_t port, PageRoutes routes) {
  auto shared = std::make_shared<EndpointShared>(std::move(executor), std::move(routes));
  const tcp::endpoint address(asio::ip::address_v4::loopback(), port);
  error_code error;
  // Each step runs only if the ones before it succeeded, so the error reported is the first one.
  // The address option has to be set before bind to have effect.
  shared->acceptor.open(address.protocol(), error);
  if (!error) shared->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) shared->acceptor.bind(address, error);
  if (!error) shared->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error.message());
  // Port 0 lets the system choose, so the real number is read back from the bound socket.
  shared->port = shared->acceptor.local_endpoint().port();
  asio::co_spawn(shared->strand, accept_loop(shared), asio::detached);
  return std::make_shared<PageEndpoint>(std::move(shared));
}

// The accept loop holds its own reference to the shared state, so letting go of this object would
// not stop the listening.
PageEndpoint::~PageEndpoint() { close(); }

std::uint16_t PageEndpoint::port() const { return shared_->port; }

std::string PageEndpoint::origin() const { return shared_->origin(); }

std::expected<void, std::string> PageEndpoint::emit(std::string_view name, const boost::json::value& payload) {
  boost::json::object message;
  message.emplace("event", name);
  message.emplace("payload", payload);
  (void)shared_->publish(stream_event(message));
  return {};
}

void PageEndpoint::send_channel_message(std::uint64_t channel, const boost::json::value& message) {
  (void)shared_->publish(channel_event(channel, message));
}


void PageEndpoint::close() {
  {
    const std::lock_guard lock(shared_->mutex);
    // Makes a second call harmless, such as the destructor's after an explicit close.
    if (shared_->closed) return;
    shared_->closed = true;
    // Closing a queue ends the wait in serve_events, which then shuts its socket down.
    for (const auto& stream : shared_->streams) stream->close();
    shared_->streams.clear();
  }
  // Closing the acceptor ends the pending accept with an error. The captured pointer keeps the
  // state alive if this runs after the PageEndpoint is gone.
  asio::dispatch(shared_->strand, [shared = shared_] {
    error_code ignored;
    shared->acceptor.close(ignored);
  });
}

}  // namespace zelto::shell::page_host
