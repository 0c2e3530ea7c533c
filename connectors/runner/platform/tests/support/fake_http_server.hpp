#pragma once
// A scriptable HTTP/1.1 server on an ephemeral loopback port, standing in for a model
// provider or a mail API in tests. It runs on a thread of its own from construction to
// destruction, records every request byte for byte, answers by a responder that reads
// the request, else from a queue of scripted answers (then from a default answer), and
// notices when a client closes a connection, so a test can see that a cancelled call
// really dropped its connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::testing {

/// One answer of the server. Without `raw`, the server writes the status line (with the
/// standard reason phrase), `headers` in order, a Content-Length header unless `headers`
/// names one, and `body`.
struct ScriptedAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  /// Waited before anything is written; a client that closes the connection meanwhile is
  /// noticed at once and gets nothing.
  std::chrono::milliseconds delay{0};
  /// Never answer; the connection stays open until the client closes it.
  bool silent = false;
  /// Written verbatim in place of status, headers and body (for truncated or malformed
  /// answers); the connection then stays open for a further request.
  std::optional<std::string> raw{};
};

/// What the server received for one request.
struct RecordedRequest {
  /// The request exactly as it arrived: request line, headers in order, body.
  std::string raw{};
  std::string method{};
  std::string target{};
  /// Header names and values in arrival order, names as the client wrote them.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  /// Which accepted connection carried it (0 for the first one).
  std::size_t connection = 0;
};

/// Chooses the answer to a request from what the request holds (its body, say); none
/// leaves the request to the queue and the default answer. It runs on the server's
/// thread under the server's lock, so it must not call the server.
using Responder = std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  /// Binds 127.0.0.1 on a free port and starts serving; the default answer is a 200 with
  /// an empty body.
  FakeHttpServer();
  /// Stops serving and closes every connection.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  /// Queues an answer; queued answers are used in order, one per request, before the
  /// default answer.
  void push_answer(ScriptedAnswer answer);
  void set_default_answer(ScriptedAnswer answer);
  /// Consulted before the queue for every request.
  void set_responder(Responder responder);

  /// Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  /// Connections accepted so far.
  std::size_t accepted_connections() const;
  /// Connections that the client closed (or reset) so far.
  std::size_t closed_connections() const;
  /// The largest number of requests that were ever received but not yet answered at the
  /// same moment (a silent answer counts until its connection closes).
  std::size_t max_in_flight() const;

  /// Wait until at least `count` requests arrived / `count` connections were closed by
  /// their clients; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelto::testing
