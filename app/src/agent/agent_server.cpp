#include "app/src/agent/agent_server.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/src/agent/mcp_identity.hpp"
#include "app/src/agent/mcp_session.hpp"
#include "kl/core/trace.hpp"
#include "kl/runtime/task_set.hpp"

namespace zelto::agent {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using LocalStream = asio::local::stream_protocol;
using ovik_kl::engine::AsyncSemaphore;

namespace {

// The limit on a stop is agent access's own (it abandons a `serve` that overruns it);
// `serve` itself waits for its connections for as long as they take.
constexpr auto kConnectionDrainLimit =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 100));

const std::shared_ptr<spdlog::logger>& agent_server_log() {
  static const auto logger = ovik_kl::tracing_logger(kAgentServerLogTarget);
  return logger;
}

bool ended_by_abort(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

std::string connection_fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "unknown fault";
}

// Connections run on strands of the runtime's own executor, never of the accept loop's
// strand, so that they are served in parallel.
asio::any_io_executor unwrapped_executor(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// "YYYY-MM-DDTHH:MM:SS", then 0, 3, 6 or 9 fraction digits (as few as show the instant
// exactly), then "+00:00".
std::string utc_rfc3339_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const sys_time<nanoseconds> instant = time_point_cast<nanoseconds>(now);
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{instant - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  const long long fraction = time.subseconds().count();
  if (fraction == 0) {
    // whole seconds: no fraction
  } else if (fraction % 1'000'000 == 0) {
    text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    text += fmt::format(".{:06}", fraction / 1'000);
  } else {
    text += fmt::format(".{:09}", fraction);
  }
  text += "+00:00";
  return text;
}

// The peer's user id, or the system's text of why it cannot be read.
std::expected<uid_t, std::string> peer_user_id(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()).message());
  }
  return credentials.uid;
}

// One accepted connection. The permit lives in this frame, so it goes back on every way
// out: the session's end, a fault, or the frame dropped with its executor.
asio::awaitable<void> serve_agent_connection(LocalStream::socket socket, [[maybe_unused]] AsyncSemaphore::Permit permit,
                                             std::shared_ptr<AgentServerContext> context, StopSignal stop,
                                             ToolServiceFactory make_tools) {
  try {
    std::shared_ptr<ToolHandler> handler = make_tools(context, stop);
    const int fd = socket.release();
    // Each awaited operation is built in a statement of its own: GCC 12 may destroy the
    // temporaries of a co_await expression twice.
    auto session = serve_mcp_session(fd, std::move(handler), stop);
    co_await std::move(session);
  } catch (...) {
    const std::exception_ptr fault = std::current_exception();
    if (!ended_by_abort(fault)) {
      agent_server_log()->error("agent: a connection failed ({})", connection_fault_text(fault));
    }
  }
  // Whatever still waits on this connection's signal (a tool call's slot) ends with it;
  // the signal of agent access is left alone.
  stop.stop();
}

asio::awaitable<void> accept_agent_connections(BoundAgentSocket listener, std::shared_ptr<AgentServerContext> context,
                                               StopSignal stop, ToolServiceFactory make_tools,
                                               asio::any_io_executor connection_executor) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  LocalStream::acceptor acceptor(executor);
  ovik_kl::engine::TaskSet connections([](std::exception_ptr fault) {
    if (!ended_by_abort(fault)) agent_server_log()->error("agent: a connection failed ({})", connection_fault_text(fault));
  });
  // Declared after the tracker, so it runs first on every way out, a dropped frame
  // included: the socket file goes (only the one this listener's bind made), then the
  // listener closes; the tracker then cancels any connection still running.
  struct EndOfListener {
    const BoundAgentSocket& listener;
    LocalStream::acceptor& acceptor;
    ~EndOfListener() {
      remove_bound_socket_file(listener);
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  } end_of_listener{listener, acceptor};

  const int listening_fd = listener.release();
  boost::system::error_code adopted;
  acceptor.assign(LocalStream(), listening_fd, adopted);
  if (adopted) {
    ::close(listening_fd);
    agent_server_log()->warn("agent: accept failed ({})", adopted.message());
    auto stopped = stop.wait();
    co_await std::move(stopped);
    co_return;
  }

  const AsyncSemaphore permits{kMaxAgentConnections};
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    // The permit comes before the accept: while all 32 are out, a client waits in the
    // listen queue, not in a task.
    auto permit_race = stop.wait() || permits.acquire();
    auto permit_or_stop = co_await std::move(permit_race);
    if (permit_or_stop.index() == 0) break;
    AsyncSemaphore::Permit permit = std::move(std::get<1>(permit_or_stop));

    auto accept_race = stop.wait() || acceptor.async_accept(tuple);
    auto accepted_or_stop = co_await std::move(accept_race);
    if (accepted_or_stop.index() == 0) break;
    auto [error, socket] = std::move(std::get<1>(accepted_or_stop));
    // Only an abort of this task cancels the accept: no draining then, the tracker
    // cancels the connections as the frame goes.
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      agent_server_log()->warn("agent: accept failed ({})", error.message());
      asio::steady_timer pause(executor, context->accept_failure_pause);
      auto pause_race = stop.wait() || pause.async_wait(tuple);
      auto paused_or_stop = co_await std::move(pause_race);
      if (paused_or_stop.index() == 0) break;
      if (std::get<0>(std::get<1>(paused_or_stop)) == asio::error::operation_aborted) co_return;
      continue;
    }

    const auto peer = peer_user_id(socket.native_handle());
    if (!peer || *peer != context->uid) {
      agent_server_log()->info("agent: closed a connection from another user ({})",
                               peer ? std::to_string(*peer) : peer.error());
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // A connection accepted in the instant of the stop still starts, with a signal that
    // is stopped already, and ends through it.
    connections.spawn(connection_executor,
                      serve_agent_connection(std::move(socket), std::move(permit), context, stop.child(), make_tools));
  }

  connections.close();
  auto joined = connections.join(kConnectionDrainLimit);
  co_await std::move(joined);
}

}  // namespace

std::vector<kl::AgentClient> AgentServerContext::clients_copy() const {
  std::lock_guard lock(clients_mutex);
  return clients;
}

std::shared_ptr<AgentServerContext> new_agent_server(kl::KlApp kl, std::shared_ptr<std::atomic<bool>> signed_in,
                                                     std::uint32_t uid) {
  auto context = std::make_shared<AgentServerContext>();
  context->kl = std::move(kl);
  context->signed_in = std::move(signed_in);
  context->uid = uid;
  return context;
}

void record_client_call(AgentServerContext& context, std::string_view name, std::string_view version,
                        std::chrono::system_clock::time_point now) {
  const std::string last_call = utc_rfc3339_text(now);
  const std::string_view today = std::string_view(last_call).substr(0, last_call.find('T'));
  {
    std::lock_guard lock(context.clients_mutex);
    auto entry = std::find_if(context.clients.begin(), context.clients.end(), [&](const kl::AgentClient& client) {
      return client.name == name && client.version == version;
    });
    if (entry == context.clients.end()) {
      context.clients.push_back(kl::AgentClient{std::string(name), std::string(version), last_call, 1});
    } else {
      entry->calls_today = entry->last_call.starts_with(today) ? entry->calls_today + 1 : 1;
      entry->last_call = last_call;
    }
  }
  context.changed.notify_one();
}

void record_client_call(AgentServerContext& context, std::string_view name, std::string_view version) {
  record_client_call(context, name, version, std::chrono::system_clock::now());
}

std::optional<std::chrono::nanoseconds> rate_limit_take(RateBucket& bucket, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  std::lock_guard lock(bucket.mutex);
  const steady_clock::duration elapsed = now > bucket.last ? now - bucket.last : steady_clock::duration::zero();
  bucket.last = now;
  bucket.tokens = std::min(bucket.tokens + duration<double>(elapsed).count(), 10.0);
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return std::nullopt;
  }
  return round<nanoseconds>(duration<double>(1.0 - bucket.tokens));
}

asio::awaitable<void> serve(BoundAgentSocket listener, std::shared_ptr<AgentServerContext> context, StopSignal stop,
                            ToolServiceFactory make_tools) {
  // The loop's races need an executor that serialises their handlers, whatever the
  // caller runs on: a strand of its own over the runtime's executor.
  const asio::any_io_executor runtime = unwrapped_executor(co_await asio::this_coro::executor);
  try {
    auto loop = accept_agent_connections(std::move(listener), std::move(context), std::move(stop),
                                         std::move(make_tools), runtime);
    auto spawned = asio::co_spawn(asio::make_strand(runtime), std::move(loop), asio::use_awaitable);
    co_await std::move(spawned);
  } catch (...) {
    const std::exception_ptr fault = std::current_exception();
    if (!ended_by_abort(fault)) agent_server_log()->error("agent: the listener failed ({})", connection_fault_text(fault));
  }
}

}  // namespace zelto::agent
