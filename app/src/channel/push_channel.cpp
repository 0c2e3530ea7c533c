#include "app/src/channel/push_channel.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/value.hpp>

#include "app/src/channel/background_activity.hpp"
#include "app/src/channel/channel_stream.hpp"
#include "app/src/channel/push_channel_url.hpp"
#include "app/src/channel/sync_nudge.hpp"
#include "app/src/lib/cloud_host_label.hpp"
#include "kl/core/trace.hpp"

namespace zelto::channel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;
using std::chrono::nanoseconds;

// Every awaitable below is built in its own statement before it is awaited: GCC 12
// destroys the temporaries of a co_await expression twice.

namespace {

std::shared_ptr<spdlog::logger> channel_log() { return ovik_kl::tracing_logger(kChannelLogTarget); }

void emit_sync_trigger(const PushChannelApp& app, std::string_view kind) {
  if (!app.events) return;
  boost::json::object payload;
  payload.emplace("kind", kind);
  if (auto sent = app.events->emit(kSyncTriggerEvent, payload); !sent) {
    channel_log()->debug("sync-trigger emit failed: {}", sent.error());
  }
}

// The runner only queues behind a run in flight and never waits, so the channel asks
// it in place and reads on at once.
void push_nudge(runner::Runner& runner) {
  auto started = runner.start_run(kNudgedSource, runner::Reason::push, {});
  if (started) {
    channel_log()->info("push nudge: {} reads on {}", kNudgedSource, *started);
  } else {
    channel_log()->warn("push nudge: sync refused: {}", started.error());
  }
}

void handle_text_frame(const PushChannelApp& app, std::string_view text) {
  if (!parse_sync_nudge(text)) {
    channel_log()->debug("push channel: ignoring an unrecognised frame");
    return;
  }
  std::shared_ptr<runner::Runner> runner = app.runner ? app.runner() : nullptr;
  if (!runner) {
    channel_log()->warn("push nudge: the connector layer is not running; notice dropped");
    return;
  }
  push_nudge(*runner);
}

// What the two halves of a connected session share; both run on the session's strand.
struct SessionLoop {
  ChannelClock::TimePoint deadline;
  ChannelClock::TimePoint next_ping;
  // Set by the half that ends the session, so that the other one's cut-off operation
  // is not reported as a failure of its own.
  bool ending = false;
};

ChannelClock::TimePoint after(ChannelClock::TimePoint from, std::chrono::milliseconds span) {
  return from + std::chrono::duration_cast<ChannelClock::TimePoint::duration>(span);
}

// The websocket over either transport; its operations are compiled once.
using ChannelWebSocket = websocket::stream<ChannelStream>;

asio::awaitable<std::string> read_frames(const PushChannelApp& app, ChannelWebSocket& ws, SessionLoop& loop) {
  for (;;) {
    beast::flat_buffer buffer;
    auto read = ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    auto [error, size] = co_await std::move(read);
    (void)size;
    if (loop.ending) co_return std::string();
    if (error == websocket::error::closed) {
      loop.ending = true;
      co_return "the cloud closed it";
    }
    if (error == asio::error::eof || error == ssl::error::stream_truncated) {
      loop.ending = true;
      co_return "the socket ended";
    }
    if (error) {
      loop.ending = true;
      channel_log()->debug("push channel: read failed: {}", error.message());
      co_return "a read error";
    }
    loop.deadline = after(app.clock->now(), app.timings.liveness);
    // A binary frame only counts as traffic.
    if (ws.got_text()) handle_text_frame(app, beast::buffers_to_string(buffer.data()));
  }
}

asio::awaitable<std::string> drive_session(const PushChannelApp& app, ChannelWebSocket& ws, SessionLoop& loop) {
  const auto period = std::chrono::duration_cast<ChannelClock::TimePoint::duration>(app.timings.ping_period);
  for (;;) {
    // The deadline may move while this waits; waking at an old one only means a look.
    auto wait = app.clock->sleep_until(std::min(loop.next_ping, loop.deadline));
    co_await std::move(wait);
    if (loop.ending) co_return std::string();
    const ChannelClock::TimePoint now = app.clock->now();
    if (now >= loop.deadline) {
      loop.ending = true;
      co_return "no traffic for " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(app.timings.liveness).count()) + "s";
    }
    if (now < loop.next_ping) continue;
    // Ticks missed while late are skipped, not sent in a burst.
    while (loop.next_ping <= now) loop.next_ping += period;
    const websocket::ping_data empty;
    auto ping = ws.async_ping(empty, asio::as_tuple(asio::use_awaitable));
    auto limit = app.clock->sleep_until(after(now, app.timings.ping_limit));
    auto first = std::move(ping) || std::move(limit);
    auto outcome = co_await std::move(first);
    if (loop.ending) co_return std::string();
    if (outcome.index() == 1) {
      loop.ending = true;
      co_return "the liveness ping could not be flushed";
    }
    if (std::get<0>(outcome) != std::tuple<boost::system::error_code>{}) {
      loop.ending = true;
      co_return "the liveness ping could not be sent";
    }
  }
}

asio::awaitable<nanoseconds> connected_session(const PushChannelApp& app, ChannelWebSocket& ws,
                                               const std::string& label) {
  const ChannelClock::TimePoint started = app.clock->now();
  if (app.state) app.state->connected.store(true);
  channel_log()->info("push channel: connected to {}", label);
  emit_sync_trigger(app, "connected");
  take_background_activity(kHoldingChannelReason);

  // The ping timer's first tick is taken at once, so the first ping goes out one period
  // after connecting.
  SessionLoop loop{after(started, app.timings.liveness), after(started, app.timings.ping_period)};
  // Pings and pongs reach the session only through this callback (the stream answers a
  // ping itself), and each is traffic.
  ws.control_callback([&app, &loop](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) loop.deadline = after(app.clock->now(), app.timings.liveness);
  });
  auto reading = read_frames(app, ws, loop);
  auto driving = drive_session(app, ws, loop);
  auto both = std::move(reading) || std::move(driving);
  auto ended = co_await std::move(both);
  const std::string reason = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
  ws.control_callback();

  release_background_activity();
  if (app.state) app.state->connected.store(false);
  channel_log()->info("push channel: lost the connection to {} ({}); retrying", label, reason);
  emit_sync_trigger(app, "disconnected");
  // Dropped without a close frame of its own.
  ws.next_layer().close();
  co_return std::chrono::duration_cast<nanoseconds>(app.clock->now() - started);
}

// The host as the resolver and the certificate check want it: an IPv6 address without
// its brackets.
std::string bare_host(const runner::Url& url) {
  std::string host = url.host.value_or(std::string());
  if (url.host_kind == runner::UrlHostKind::ipv6 && host.size() >= 2) host = host.substr(1, host.size() - 2);
  return host;
}

std::string host_header(const runner::Url& url) {
  std::string host = url.host.value_or(std::string());
  if (url.port) host += ":" + std::to_string(*url.port);
  return host;
}

asio::awaitable<boost::system::error_code> connect_tcp(ChannelStream& stream, const runner::Url& url) {
  auto connecting = stream.connect(bare_host(url), std::to_string(url.port_or_default().value_or(0)));
  co_return co_await std::move(connecting);
}

asio::awaitable<boost::system::error_code> websocket_handshake(ChannelWebSocket& ws, const runner::Url& url,
                                                               const std::string& authorization) {
  ws.set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& request) { request.set("authorization", authorization); }));
  auto handshake = ws.async_handshake(host_header(url), url.pathname(), asio::as_tuple(asio::use_awaitable));
  auto [error] = co_await std::move(handshake);
  co_return error;
}

// Trust is the system's store, and a test's own authority when one is given. It is set
// on the context before the stream is made, since a TLS session takes its verification
// settings from the context when it is created.
std::expected<void, std::string> configure_trust(ssl::context& tls, const PushChannelApp& app) {
  boost::system::error_code error;
  tls.set_default_verify_paths(error);
  if (error) return std::unexpected(error.message());
  if (!app.extra_trust_pem.empty()) {
    tls.add_certificate_authority(asio::buffer(app.extra_trust_pem), error);
    if (error) return std::unexpected(error.message());
  }
  tls.set_verify_mode(ssl::verify_peer);
  return {};
}

// The peer must prove the URL's host: its name for a domain (sent as the server name
// too), its address for an IP literal.
std::expected<void, std::string> name_peer(SSL* session, const runner::Url& url) {
  const std::string host = bare_host(url);
  if (url.host_kind == runner::UrlHostKind::ipv4 || url.host_kind == runner::UrlHostKind::ipv6) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) != 1) {
      return std::unexpected("the host address could not be set for the certificate check");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(session, host.c_str()) != 1 || SSL_set1_host(session, host.c_str()) != 1) {
    return std::unexpected("the host name could not be set for the certificate check");
  }
  return {};
}

// Connects, secures the connection for "wss", upgrades it and holds the session; zero
// when it never connected.
asio::awaitable<nanoseconds> websocket_session(const PushChannelApp& app, ChannelWebSocket& ws,
                                               const runner::Url& url, const std::string& authorization,
                                               const std::string& label) {
  auto connecting = connect_tcp(ws.next_layer(), url);
  boost::system::error_code error = co_await std::move(connecting);
  if (!error) {
    auto securing = ws.next_layer().secure(beast::role_type::client);
    error = co_await std::move(securing);
  }
  if (!error) {
    auto upgrading = websocket_handshake(ws, url, authorization);
    error = co_await std::move(upgrading);
  }
  if (error) {
    channel_log()->debug("push channel: connect failed: {}", error.message());
    co_return nanoseconds::zero();
  }
  auto session = connected_session(app, ws, label);
  co_return co_await std::move(session);
}

asio::awaitable<nanoseconds> tls_session(const PushChannelApp& app, const runner::Url& url,
                                         const std::string& authorization, const std::string& label) {
  // Built anew for every attempt.
  ssl::context tls(ssl::context::tls_client);
  if (auto trusted = configure_trust(tls, app); !trusted) {
    channel_log()->debug("push channel: connect failed: {}", trusted.error());
    co_return nanoseconds::zero();
  }
  ChannelWebSocket ws(co_await asio::this_coro::executor, tls);
  SSL* session = ws.next_layer().tls_session();
  SSL_set_verify(session, SSL_VERIFY_PEER, SSL_get_verify_callback(session));
  if (auto named = name_peer(session, url); !named) {
    channel_log()->debug("push channel: connect failed: {}", named.error());
    co_return nanoseconds::zero();
  }
  auto held = websocket_session(app, ws, url, authorization, label);
  co_return co_await std::move(held);
}

asio::awaitable<nanoseconds> plain_session(const PushChannelApp& app, const runner::Url& url,
                                           const std::string& authorization, const std::string& label) {
  ChannelWebSocket ws(co_await asio::this_coro::executor);
  auto held = websocket_session(app, ws, url, authorization, label);
  co_return co_await std::move(held);
}

}  // namespace

std::optional<std::string> bearer_header_value(std::string_view bearer) {
  for (const char c : bearer) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return std::nullopt;
  }
  return "Bearer " + std::string(bearer);
}

asio::awaitable<std::optional<std::string>> push_channel_session(const PushChannelApp& app) {
  if (!app.keychain) co_return std::nullopt;
  email::SessionRead read;
  try {
    auto reading = app.keychain->session_bearer();
    read = co_await std::move(reading);
  } catch (const std::exception&) {
    // A read task that failed is no session; the next look reads again.
    co_return std::nullopt;
  }
  if (!read || !*read) co_return std::nullopt;
  co_return std::move(**read);
}

asio::awaitable<nanoseconds> push_channel_loop(const PushChannelApp& app, const runner::Url& url, std::string bearer) {
  if (!url.host || url.host->empty() || (url.scheme != "ws" && url.scheme != "wss")) {
    channel_log()->warn("push channel: bad request URL: {} names no websocket host", url.href());
    co_return nanoseconds::zero();
  }
  const std::optional<std::string> authorization = bearer_header_value(bearer);
  if (!authorization) {
    channel_log()->warn("push channel: session bearer is not a valid header value");
    co_return nanoseconds::zero();
  }
  const std::string label = lib::cloud_host_label(url.href());
  if (url.scheme == "wss") {
    auto session = tls_session(app, url, *authorization, label);
    co_return co_await std::move(session);
  }
  auto session = plain_session(app, url, *authorization, label);
  co_return co_await std::move(session);
}

asio::awaitable<void> push_channel_wait(const PushChannelApp& app, nanoseconds delay) {
  const ChannelClock::TimePoint until =
      app.clock->now() + std::chrono::duration_cast<ChannelClock::TimePoint::duration>(delay);
  auto sleeping = app.clock->sleep_until(until);
  if (!app.state) {
    co_await std::move(sleeping);
    co_return;
  }
  auto woken = app.state->wake.wait();
  auto first = std::move(sleeping) || std::move(woken);
  co_await std::move(first);
}

asio::awaitable<void> push_channel_start(PushChannelApp app) {
  if (!app.cloud_auth_url) {
    channel_log()->warn("push channel not started: no cloud auth URL is configured");
    co_return;
  }
  const std::optional<std::string> channel_url = push_channel_url(*app.cloud_auth_url);
  if (!channel_url) {
    channel_log()->warn("push channel not started: {} is not an http(s) URL", *app.cloud_auth_url);
    co_return;
  }
  const auto checked = push_channel_check_url(*channel_url, app.local_cloud);
  if (!checked) {
    channel_log()->error("push channel not started: {}", checked.error());
    co_return;
  }

  std::uint32_t attempts = 0;
  for (;;) {
    auto looking = push_channel_session(app);
    std::optional<std::string> bearer = co_await std::move(looking);
    if (!bearer) {
      attempts = 0;
      auto waiting = push_channel_wait(app, app.timings.no_session_wait);
      co_await std::move(waiting);
      continue;
    }
    auto session = push_channel_loop(app, *checked, std::move(*bearer));
    const nanoseconds connected = co_await std::move(session);
    attempts = next_attempt_count(attempts, connected);
    auto backing_off = push_channel_wait(app, push_channel_backoff(attempts, app.backoff_fraction()));
    co_await std::move(backing_off);
  }
}

std::shared_ptr<PushChannelState> push_channel_setup(PushChannelApp app, const asio::any_io_executor& executor) {
  if (!app.state) app.state = std::make_shared<PushChannelState>();
  std::shared_ptr<PushChannelState> state = app.state;
  auto channel = push_channel_start(std::move(app));
  asio::co_spawn(asio::make_strand(executor), std::move(channel), asio::detached);
  return state;
}

}  // namespace zelto::channel
