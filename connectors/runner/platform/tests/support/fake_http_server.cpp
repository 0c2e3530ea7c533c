#include "connectors/runner/platform/tests/support/fake_http_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zelto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;

// The io_context is declared first so that it is destroyed last: its destruction ends
// the connection coroutines, whose sockets need the context alive.
struct FakeHttpServer::State {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<ScriptedAnswer> queue;
  ScriptedAnswer default_answer;
  Responder responder;
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  std::size_t closed = 0;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
};

namespace {

using State = FakeHttpServer::State;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Change>
void update(State* state, Change change) {
  {
    std::lock_guard lock(state->mutex);
    change(*state);
  }
  state->changed.notify_all();
}

// Reads one request, keeping every byte the parser consumed; none when the client closed
// the connection (or sent something that is not HTTP).
asio::awaitable<std::optional<RecordedRequest>> read_request(tcp::socket& socket, beast::flat_buffer& buffer) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(1u << 20);
  parser.body_limit(std::uint64_t{1} << 30);
  RecordedRequest request;
  while (!parser.is_done()) {
    bool need_more = true;
    if (buffer.size() > 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      request.raw.append(static_cast<const char*>(buffer.data().data()), used);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return std::nullopt;
      need_more = ec == http::error::need_more || used == 0;
    }
    if (parser.is_done() || !need_more) continue;
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(65536), kTuple);
    if (ec) co_return std::nullopt;
    buffer.commit(n);
  }
  auto& message = parser.get();
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  co_return request;
}

// Waits until `deadline` (forever when none) while watching the connection; true when
// the client closed it meanwhile. Bytes that arrive are kept for the next request.
asio::awaitable<bool> closed_before(tcp::socket& socket, beast::flat_buffer& buffer,
                                    std::optional<asio::steady_timer::time_point> deadline) {
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    timer.expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
    // Named locals: GCC 12 destroys temporaries of a co_await expression twice.
    auto wait = timer.async_wait(kTuple);
    auto read = socket.async_read_some(buffer.prepare(4096), kTuple);
    auto either = std::move(wait) || std::move(read);
    auto outcome = co_await std::move(either);
    if (outcome.index() == 0) co_return false;
    auto [ec, n] = std::get<1>(outcome);
    if (ec) co_return true;
    buffer.commit(n);
  }
}

std::string answer_bytes(const ScriptedAnswer& answer) {
  if (answer.raw) return *answer.raw;
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                    std::string(http::obsolete_reason(http::int_to_status(answer.status))) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : answer.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    has_length = has_length || lower == "content-length" || lower == "transfer-encoding";
    out += name + ": " + value + "\r\n";
  }
  if (!has_length) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "\r\n";
  out += answer.body;
  return out;
}

// Answers one request; false when the connection is gone afterwards.
asio::awaitable<bool> answer_request(tcp::socket& socket, beast::flat_buffer& buffer, const ScriptedAnswer& answer) {
  if (answer.silent) {
    co_await closed_before(socket, buffer, std::nullopt);
    co_return false;
  }
  if (answer.delay.count() > 0) {
    if (co_await closed_before(socket, buffer, asio::steady_timer::clock_type::now() + answer.delay)) co_return false;
  }
  const std::string bytes = answer_bytes(answer);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  (void)n;
  co_return !ec;
}

asio::awaitable<void> serve_connection(State* state, tcp::socket socket, std::size_t id) {
  beast::flat_buffer buffer;
  for (;;) {
    auto request = co_await read_request(socket, buffer);
    if (!request) break;
    request->connection = id;
    ScriptedAnswer answer;
    update(state, [&](State& s) {
      s.requests.push_back(*request);
      std::optional<ScriptedAnswer> chosen;
      if (s.responder) chosen = s.responder(s.requests.back());
      if (chosen) {
        answer = std::move(*chosen);
      } else if (s.queue.empty()) {
        answer = s.default_answer;
      } else {
        answer = std::move(s.queue.front());
        s.queue.pop_front();
      }
      s.max_in_flight = std::max(s.max_in_flight, ++s.in_flight);
    });
    const bool open = co_await answer_request(socket, buffer, answer);
    update(state, [](State& s) { --s.in_flight; });
    if (!open) break;
  }
  update(state, [](State& s) { ++s.closed; });
}

asio::awaitable<void> accept_loop(State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    // An answer is one write, but one that the socket takes in parts would leave its tail
    // behind Nagle's algorithm until the client's delayed acknowledgement, about 40 ms.
    boost::system::error_code no_delay;
    socket.set_option(tcp::no_delay(true), no_delay);
    std::size_t id = 0;
    update(state, [&](State& s) { id = s.accepted++; });
    asio::co_spawn(state->context, serve_connection(state, std::move(socket), id), asio::detached);
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->context, accept_loop(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  state_->context.stop();
  state_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return state_->port; }

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void FakeHttpServer::push_answer(ScriptedAnswer answer) {
  update(state_.get(), [&](State& s) { s.queue.push_back(std::move(answer)); });
}

void FakeHttpServer::set_default_answer(ScriptedAnswer answer) {
  update(state_.get(), [&](State& s) { s.default_answer = std::move(answer); });
}

void FakeHttpServer::set_responder(Responder responder) {
  update(state_.get(), [&](State& s) { s.responder = std::move(responder); });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

std::size_t FakeHttpServer::accepted_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t FakeHttpServer::closed_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t FakeHttpServer::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

bool FakeHttpServer::wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed >= count; });
}

}  // namespace zelto::testing
