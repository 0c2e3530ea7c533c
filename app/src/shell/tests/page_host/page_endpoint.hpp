#pragma once
// The page host's one loopback HTTP endpoint, in place of the web view's asset scheme
// and message handler: GET of any path serves the embedded page; POST /__zelto/invoke
// carries one invocation {cmd, args} and answers {ok: true, value} or {ok: false, error};
// GET /__zelto/events is a Server-Sent Events stream of everything the program emits
// ({event, payload}) and of channel messages ({channel, message}); POST /__test/append
// appends ledger rows for the tests. It listens on 127.0.0.1 only.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/src/lib/event_sink.hpp"
#include "app/src/webshell/asset_scheme.hpp"
#include "app/src/webshell/invoke.hpp"
#include "app/src/webshell/window.hpp"

namespace zelto::shell::page_host {

/// What the endpoint hands each route. Each function may be called from any thread of
/// the executor the endpoint runs on.
struct PageRoutes {
  /// A GET of the page, answered as the shell answers its asset scheme.
  webshell::AssetHandler asset;
  /// One invocation's request body and the URL of the page that sent it, on the
  /// program's own origin (the host's origin stands in for it); `answer` is called
  /// exactly once, from any thread, now or later. `channels` sends a message of one of
  /// the page's channels as {channel, message} on the event streams (for the channels of
  /// a webshell::Window::detached); once the endpoint has closed it answers "the page
  /// host has closed". It does not keep the endpoint.
  std::function<void(std::string body, std::string page_url, webshell::ChannelSend channels,
                     webshell::ReplySink answer)>
      invoke;
  /// The test's append: the answer's JSON text, or the error text of a refused append.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string body)> append;
};

struct EndpointShared;

/// Invariants: every event emitted reaches each stream that was open when it was
/// emitted, in emit order; a stream that opens later gets only what follows (as a page
/// of the shell does not get the events sent before its script ran).
class PageEndpoint final : public lib::EventSink {
 public:
  /// Listens on 127.0.0.1:`port` (0: any free port) and serves on `executor` until
  /// `close`. The error names the address that could not be bound.
  static std::expected<std::shared_ptr<PageEndpoint>, std::string> open(boost::asio::any_io_executor executor,
                                                                        std::uint16_t port, PageRoutes routes);
  ~PageEndpoint() override;

  std::uint16_t port() const;
  /// "http://127.0.0.1:<port>".
  std::string origin() const;

  /// One {event, payload} message to every open stream.
  std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) override;
  /// One {channel, message} message to every open stream.
  void send_channel_message(std::uint64_t channel, const boost::json::value& message);

  /// Stops accepting and ends every open stream; requests in flight finish.
  void close();

  explicit PageEndpoint(std::shared_ptr<EndpointShared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<EndpointShared> shared_;
};

}  // namespace zelto::shell::page_host
