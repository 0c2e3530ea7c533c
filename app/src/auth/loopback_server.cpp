#include "app/src/auth/loopback_server.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/spdlog.h>

#include "app/src/auth/landing_url.hpp"
#include "app/src/auth/session_calls.hpp"
#include "app/src/auth/sign_in_base.hpp"
#include "app/src/net/reason_phrase.hpp"
#include "connectors/runner/platform/ascii.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/ascii_case.hpp"
#include "kl/runtime/async_semaphore.hpp"

namespace zelto::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::experimental::awaitable_operators::operator||;

namespace detail {

struct LoopbackServerControl {
  explicit LoopbackServerControl(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
  // The server task runs on this strand, so its cancellation is emitted here too.
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal abort_signal;
  ovik_kl::engine::WatchSender finished;
};

}  // namespace detail

namespace {

constexpr std::size_t kConnectionSlots = 32;

using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using LoopbackResponse = http::response<http::empty_body>;

std::shared_ptr<spdlog::logger> loopback_log() { return ovik_kl::tracing_logger(kLoopbackLogTarget); }
std::shared_ptr<spdlog::logger> sign_in_log() { return ovik_kl::tracing_logger(kAuthLogTarget); }

// What every connection of one server shares with it.
struct LoopbackServerShared {
  LoopbackServerShared(std::shared_ptr<const SignInApp> app_in, const asio::any_io_executor& executor)
      : app(std::move(app_in)), stop(executor, 1) {}
  std::shared_ptr<const SignInApp> app;
  // Set once, by the request that wins the redirect.
  std::atomic<bool> callback_taken{false};
  // The only way a connection tells the server to stop: one empty message once the
  // connection that delivered the redirect has closed.
  StopChannel stop;
  ovik_kl::engine::AsyncSemaphore connection_slots{kConnectionSlots};
};

// The IMF-fixdate of now, as an HTTP server dates its answers; written without the
// locale, which may name days and months otherwise.
std::string http_date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// The headers set here come first, then the zero length of the empty body and the date.
LoopbackResponse empty_response(http::status status, std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  LoopbackResponse response;
  response.result(status);
  response.reason(net::reason_phrase(static_cast<unsigned>(status)));
  for (const auto& [name, value] : fields) response.insert(name, value);
  response.insert("content-length", "0");
  response.insert("date", http_date_now());
  return response;
}

LoopbackResponse not_found_response() { return empty_response(http::status::not_found, {{"connection", "close"}}); }
LoopbackResponse fallback_response() { return empty_response(http::status::bad_gateway, {}); }
LoopbackResponse redirect_response(std::string_view location) {
  return empty_response(http::status::found, {{"location", location}, {"connection", "close"}});
}

bool asks_to_close(const LoopbackResponse& response) {
  const auto connection = response.find(http::field::connection);
  return connection != response.end() && ovik_kl::js::equals_ignoring_ascii_case(connection->value(), "close");
}

// One request on a connection; neither its method nor its headers are looked at.
asio::awaitable<LoopbackResponse> handle_loopback_request(LoopbackServerShared& server, std::string target,
                                                          bool& delivered) {
  const std::size_t question = target.find('?');
  const std::string_view path = std::string_view(target).substr(0, question);
  if (path != kCallbackPath) co_return not_found_response();
  if (server.callback_taken.load(std::memory_order_acquire)) co_return not_found_response();
  const std::string_view query = question == std::string::npos ? std::string_view{} : std::string_view(target).substr(question + 1);

  const SignInApp& app = *server.app;
  auto flow = app.sign_in_flow(app, decode_form_query(query));
  const CallbackResult result = co_await std::move(flow);

  std::string location;
  if (const auto* ignored = std::get_if<CallbackIgnored>(&result)) {
    sign_in_log()->debug("ignoring a loopback request that isn't this attempt's callback: {}", ignored->reason);
    co_return not_found_response();
  }
  const std::optional<std::string> scheme = desktop_deep_link_scheme(app.plugins);
  if (std::holds_alternative<CallbackCompleted>(result)) {
    if (app.window) app.window->show_main_window();
    location = landing_success_url(sign_in_base_url(app).value_or(""), scheme);
  } else {
    const SignInFailure& failure = std::get<CallbackFailed>(result).failure;
    sign_in_log()->error("sign-in callback failed: {}", failure.message);
    location = landing_failure_url(sign_in_base_url(app).value_or(""), failure.code, scheme);
  }

  // Taken only now, after the completion returned: of two callbacks completing at once
  // on two connections, exactly one wins the redirect.
  bool taken = false;
  if (!server.callback_taken.compare_exchange_strong(taken, true, std::memory_order_acq_rel)) {
    co_return not_found_response();
  }
  delivered = true;
  if (!runner::is_valid_header_value(location)) {
    loopback_log()->warn("loopback redirect response malformed: failed to parse header value");
    co_return fallback_response();
  }
  co_return redirect_response(location);
}

asio::awaitable<void> serve_loopback_connection(tcp::socket socket, ovik_kl::engine::AsyncSemaphore::Permit permit,
                                                std::shared_ptr<LoopbackServerShared> server) {
  bool delivered = false;
  std::optional<std::string> ended_by;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const auto head_timeout = server->app->loopback.request_head;
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      stream.expires_after(head_timeout);
      auto [head_error, head_bytes] = co_await http::async_read_header(stream, buffer, parser, tuple);
      if (head_error == http::error::end_of_stream) break;  // closed between requests
      if (head_error) {
        ended_by = head_error.message();
        break;
      }
      // The body shares the head's deadline: a head that announces a body which never
      // comes must not hold the connection (and its permit) for good.
      if (!parser.is_done()) {
        auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, tuple);
        if (body_error) {
          ended_by = body_error.message();
          break;
        }
      }
      stream.expires_never();
      const bool client_keeps_alive = parser.get().keep_alive();
      const unsigned version = parser.get().version();
      auto handled = handle_loopback_request(*server, std::string(parser.get().target()), delivered);
      LoopbackResponse response = co_await std::move(handled);
      response.version(version);
      auto [write_error, written] = co_await http::async_write(stream, response, tuple);
      if (write_error) {
        ended_by = write_error.message();
        break;
      }
      if (!client_keeps_alive || asks_to_close(response)) break;
    }
  } catch (const std::exception& fault) {
    ended_by = fault.what();
  }
  if (ended_by) loopback_log()->debug("loopback connection ended: {}", *ended_by);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
  if (delivered) {
    // Waits for room when a message is already queued; a closed channel means the server
    // has stopped already.
    auto sent = server->stop.async_send(boost::system::error_code{}, tuple);
    co_await std::move(sent);
  }
  permit.release();
}

asio::awaitable<void> accept_connections(std::shared_ptr<LoopbackServerShared> server, tcp::acceptor& acceptor) {
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    // The permit comes before the accept: while all are out, nothing is accepted and
    // clients wait in the kernel's queue rather than in a task.
    auto acquiring = server->connection_slots.acquire();
    ovik_kl::engine::AsyncSemaphore::Permit permit = co_await std::move(acquiring);
    // Each connection runs on a strand of its own; the accepted socket is bound to it.
    const asio::any_io_executor connection_strand = asio::make_strand(server->app->executor);
    auto [error, socket] = co_await acceptor.async_accept(connection_strand, tuple);
    if (error == asio::error::operation_aborted) co_return;  // the loop was stopped
    if (error) {
      loopback_log()->warn("loopback accept failed: {}", error.message());
      co_return;
    }
    asio::co_spawn(connection_strand, serve_loopback_connection(std::move(socket), std::move(permit), server),
                   [](std::exception_ptr fault) {
                     if (!fault) return;
                     try {
                       std::rethrow_exception(fault);
                     } catch (const std::exception& e) {
                       loopback_log()->error("loopback connection task failed: {}", e.what());
                     }
                   });
  }
}

asio::awaitable<void> loopback_server(std::shared_ptr<const SignInApp> app, LoopbackListener listener) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const int fd = listener.release();
  boost::system::error_code adopt_error;
  acceptor.assign(tcp::v4(), fd, adopt_error);
  if (adopt_error) {
    ::close(fd);
    loopback_log()->error("loopback listener adopt failed: {}", adopt_error.message());
    co_return;
  }
  auto server = std::make_shared<LoopbackServerShared>(app, executor);
  // The port is released on every way out, an abort included; connection tasks still
  // running keep their own share of `server` and finish on their own.
  struct ReleaseThePort {
    LoopbackServerShared& server;
    tcp::acceptor& acceptor;
    ~ReleaseThePort() {
      server.stop.close();
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  } release{*server, acceptor};

  const auto tuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer deadline(executor, app->loopback.server);
  auto accepting = accept_connections(server, acceptor);
  auto stopping = server->stop.async_receive(tuple);
  auto expiring = deadline.async_wait(tuple);
  auto first_to_end = std::move(accepting) || std::move(stopping) || std::move(expiring);
  auto outcome = co_await std::move(first_to_end);
  if (outcome.index() == 2 && !std::get<0>(std::get<2>(outcome))) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(app->loopback.server).count();
    loopback_log()->info("loopback callback timed out after {}s; releasing the port", seconds);
  }
}

}  // namespace

void LoopbackServerHandle::abort() const {
  asio::post(control_->strand, [control = control_] { control->abort_signal.emit(asio::cancellation_type::terminal); });
}

ovik_kl::engine::WatchReceiver LoopbackServerHandle::finished() const { return control_->finished.subscribe(); }

LoopbackServerHandle spawn_loopback_server(std::shared_ptr<const SignInApp> app, LoopbackListener listener) {
  auto control = std::make_shared<detail::LoopbackServerControl>(app->executor);
  // The completion keeps the control, and so the signal its slot belongs to, alive for as
  // long as the task runs.
  asio::co_spawn(control->strand, loopback_server(std::move(app), std::move(listener)),
                 asio::bind_cancellation_slot(control->abort_signal.slot(), [control](std::exception_ptr fault) {
                   if (fault) {
                     try {
                       std::rethrow_exception(fault);
                     } catch (const boost::system::system_error& e) {
                       if (e.code() != asio::error::operation_aborted) {
                         loopback_log()->error("loopback server failed: {}", e.what());
                       }
                     } catch (const std::exception& e) {
                       loopback_log()->error("loopback server failed: {}", e.what());
                     }
                   }
                   control->finished.raise();
                 }));
  return LoopbackServerHandle(std::move(control));
}

}  // namespace zelto::auth
