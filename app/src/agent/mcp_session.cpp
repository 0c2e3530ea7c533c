#include "app/src/agent/mcp_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <spdlog/logger.h>

#include "app/src/agent/bounded_lines.hpp"
#include "app/src/agent/jsonrpc_message.hpp"
#include "app/src/agent/mcp_identity.hpp"
#include "app/src/kl/kl_error.hpp"
#include "kl/core/trace.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::agent {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

namespace {

using SessionStrand = asio::strand<asio::any_io_executor>;
using SessionSocket = asio::local::stream_protocol::socket;

constexpr std::string_view kMetaProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
// The revision served without a handshake; a request naming it is not "legacy".
constexpr std::string_view kStatelessProtocolVersion = "2026-07-28";

std::shared_ptr<spdlog::logger> session_log() { return ovik_kl::tracing_logger(kAgentServerLogTarget); }

json::array supported_versions_json() {
  json::array versions;
  for (const std::string_view version : kSupportedProtocolVersions) versions.emplace_back(version);
  return versions;
}

// What the checks before dispatch make of a request's _meta: a refusal to answer, or the
// revision it names (none when it names none).
struct MetaCheck {
  std::optional<JsonRpcError> refusal;
  std::optional<std::string> named_version;
};

MetaCheck check_request_meta(const JsonRpcRequest& request) {
  const json::object* meta = nullptr;
  if (request.params && request.params->is_object()) {
    const json::value* found = request.params->get_object().if_contains("_meta");
    if (found != nullptr && found->is_object()) meta = &found->get_object();
  }
  MetaCheck check;
  const json::value* version = meta != nullptr ? meta->if_contains(kMetaProtocolVersionKey) : nullptr;
  if (version != nullptr && version->is_string()) {
    const std::string_view named = version->get_string();
    if (std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), named) ==
        kSupportedProtocolVersions.end()) {
      json::object data;
      data.emplace("requested", named);
      data.emplace("supported", supported_versions_json());
      check.refusal = JsonRpcError{kMcpUnsupportedProtocolVersion, "Unsupported protocol version", json::value(std::move(data))};
      return check;
    }
    check.named_version = std::string(named);
  }
  if (request.method == "server/discover" || check.named_version == kStatelessProtocolVersion) {
    std::vector<std::string_view> faulty;
    if (!check.named_version) faulty.push_back(kMetaProtocolVersionKey);
    const json::value* capabilities = meta != nullptr ? meta->if_contains(kMetaClientCapabilitiesKey) : nullptr;
    if (capabilities == nullptr || !capabilities->is_object()) faulty.push_back(kMetaClientCapabilitiesKey);
    if (!faulty.empty()) {
      std::string message = "request _meta is missing or has malformed required fields: ";
      for (std::size_t i = 0; i < faulty.size(); ++i) {
        if (i > 0) message += ", ";
        message += faulty[i];
      }
      check.refusal = JsonRpcError{kl::kJsonRpcInvalidParams, std::move(message), std::nullopt};
    }
  }
  return check;
}

json::object discover_result_json() {
  const ServerInfo info = server_info();
  json::object server;
  server.emplace("name", info.name);
  server.emplace("version", info.version);
  json::object out;
  out.emplace("supportedVersions", supported_versions_json());
  out.emplace("capabilities", info.capabilities);
  out.emplace("serverInfo", std::move(server));
  out.emplace("instructions", info.instructions);
  return out;
}

json::object list_result_json(std::string_view key) {
  json::object out;
  out.emplace(key, json::array());
  return out;
}

json::object empty_completion_json() {
  json::object completion;
  completion.emplace("values", json::array());
  json::object out;
  out.emplace("completion", std::move(completion));
  return out;
}

// How the input of a connection ended.
enum class InputEnd { closed, halted };

// One tools/call in flight.
struct RunningToolCall {
  std::string id_key;
  std::shared_ptr<asio::cancellation_signal> signal;
  // A call the client cancelled gets no answer, whatever its handler still returns.
  bool cancelled_by_client = false;
};

// One connection's session. Everything of it runs on its strand: the read loop, every
// tool call's coroutine and the writer, so its state needs no lock, the cancellations it
// emits reach their coroutines on the executor they wait on, and the writer puts out one
// line at a time, in the order the answers were made. A request that has nothing to
// wait for is answered as it is read; each tools/call runs as a coroutine of its own,
// with its own cancellation signal.
class McpConnectionSession : public std::enable_shared_from_this<McpConnectionSession> {
 public:
  McpConnectionSession(SessionStrand strand, SessionSocket socket, std::shared_ptr<ToolHandler> handler, StopSignal halt)
      : strand_(std::move(strand)),
        socket_(std::move(socket)),
        handler_(std::move(handler)),
        halt_(std::move(halt)),
        peer_(std::make_shared<McpPeer>()) {}

  static asio::awaitable<void> run(std::shared_ptr<McpConnectionSession> self) {
    try {
      co_await self->read_and_dispatch();
    } catch (const std::exception& fault) {
      session_log()->error("agent: a connection failed ({})", fault.what());
    }
    co_await self->wind_down();
  }

 private:
  asio::awaitable<void> read_and_dispatch() {
    for (;;) {
      std::variant<JsonRpcMessage, InputEnd> next = co_await next_message();
      if (const InputEnd* end = std::get_if<InputEnd>(&next)) {
        if (!handshake_version_) ended_before_initialize(*end == InputEnd::halted ? "agent access stopped" : "the connection closed");
        co_return;
      }
      JsonRpcMessage& message = std::get<JsonRpcMessage>(next);
      if (auto* request = std::get_if<JsonRpcRequest>(&message)) {
        if (std::optional<std::string> reason = on_request(std::move(*request))) {
          ended_before_initialize(*reason);
          co_return;
        }
      } else if (auto* notification = std::get_if<JsonRpcNotification>(&message)) {
        on_notification(*notification);
      }
      // The server sends no requests, so a response from the client answers nothing.
    }
  }

  void ended_before_initialize(std::string_view reason) {
    session_log()->info("agent: a connection ended before initialize ({})", reason);
  }

  // The next message of the input, or how the input ended. The first error ends it for
  // good: nothing after it is read.
  asio::awaitable<std::variant<JsonRpcMessage, InputEnd>> next_message() {
    for (;;) {
      if (halt_.stopped()) co_return InputEnd::halted;
      LineRead read = read_jsonrpc_line(lines_, buffer_, at_end_);
      if (auto* message = std::get_if<JsonRpcMessage>(&read)) co_return std::move(*message);
      if (std::holds_alternative<SkippedLine>(read)) continue;
      if (const auto* error = std::get_if<LineReadError>(&read)) {
        session_log()->info("agent: closed a connection ({})", error->text);
        co_return InputEnd::closed;
      }
      if (at_end_) co_return InputEnd::closed;

      const std::span<char> room = buffer_.prepare(kJsonRpcReadPieceBytes);
      auto reading = socket_.async_read_some(asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
      auto outcome = co_await (std::move(reading) || halt_.wait());
      if (outcome.index() == 1) co_return InputEnd::halted;
      const auto [error, bytes] = std::get<0>(outcome);
      buffer_.commit(bytes);
      if (error == asio::error::eof) {
        at_end_ = true;
      } else if (error) {
        if (write_failed_) co_return InputEnd::closed;  // the writer logged the end and cancelled the read
        session_log()->info("agent: closed a connection ({})", line_read_io_error(error.message()));
        co_return InputEnd::closed;
      }
    }
  }

  // Answers a request or starts its coroutine. Answers the reason when the request ends
  // the connection instead (before initialize, only ping and server/discover are served).
  std::optional<std::string> on_request(JsonRpcRequest request) {
    if (request.method == "initialize") {
      static const json::object kNoParams;
      const json::object& params =
          request.params && request.params->is_object() ? request.params->get_object() : kNoParams;
      json::object answer = answer_initialize(*peer_, params);
      handshake_version_ = std::string(answer.at("protocolVersion").as_string());
      send(jsonrpc_response_line(request.id, answer));
      return std::nullopt;
    }
    MetaCheck check = check_request_meta(request);
    if (check.refusal) {
      send(jsonrpc_error_line(request.id, jsonrpc_error_object(*check.refusal)));
      return std::nullopt;
    }
    const std::string& method = request.method;
    if (!handshake_version_ && method != "ping" && method != "server/discover") {
      return "expected initialize, got " + method;
    }
    if (method == "ping") {
      const std::optional<std::string>& version = check.named_version ? check.named_version : handshake_version_;
      if (version == kStatelessProtocolVersion) {
        send_method_not_found(request.id, method);
      } else {
        send(jsonrpc_response_line(request.id, json::object()));
      }
    } else if (method == "server/discover") {
      send(jsonrpc_response_line(request.id, discover_result_json()));
    } else if (method == "tools/list") {
      json::object result;
      result.emplace("tools", handler_->list_tools());
      send(jsonrpc_response_line(request.id, result));
    } else if (method == "tools/call") {
      start_tool_call(std::move(request));
    } else if (method == "prompts/list") {
      send(jsonrpc_response_line(request.id, list_result_json("prompts")));
    } else if (method == "resources/list") {
      send(jsonrpc_response_line(request.id, list_result_json("resources")));
    } else if (method == "resources/templates/list") {
      send(jsonrpc_response_line(request.id, list_result_json("resourceTemplates")));
    } else if (method == "completion/complete") {
      send(jsonrpc_response_line(request.id, empty_completion_json()));
    } else {
      send_method_not_found(request.id, method);
    }
    return std::nullopt;
  }

  void on_notification(const JsonRpcNotification& notification) {
    if (notification.method == "notifications/cancelled") {
      if (!notification.params || !notification.params->is_object()) return;
      const json::value* id = notification.params->get_object().if_contains("requestId");
      if (id == nullptr) return;
      const std::string key = request_id_key(*id);
      for (auto& [number, call] : running_) {
        if (call.id_key != key || call.cancelled_by_client) continue;
        call.cancelled_by_client = true;
        call.signal->emit(asio::cancellation_type::terminal);
        break;
      }
    } else if (notification.method == "notifications/initialized") {
      if (handshake_version_) note_client_initialized();
    }
    // Other notifications (progress, roots list changed, ...) ask nothing of a tools-only server.
  }

  void send_method_not_found(const json::value& id, std::string_view method) {
    send(jsonrpc_error_line(id, jsonrpc_error_object(JsonRpcError{kJsonRpcMethodNotFound, std::string(method), std::nullopt})));
  }

  void start_tool_call(JsonRpcRequest request) {
    json::value* name = nullptr;
    json::value arguments;
    if (request.params && request.params->is_object()) {
      json::object& params = request.params->get_object();
      name = params.if_contains("name");
      if (json::value* given = params.if_contains("arguments")) arguments = std::move(*given);
    }
    if (name == nullptr || !name->is_string()) {
      send(jsonrpc_error_line(request.id, jsonrpc_error_object(JsonRpcError{
                                              kl::kJsonRpcInvalidParams, "tools/call needs a text \"name\"", std::nullopt})));
      return;
    }
    const std::uint64_t number = next_call_number_++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    running_.emplace(number, RunningToolCall{request_id_key(request.id), signal});
    std::string tool(name->get_string());
    // The completion keeps the signal, which owns the coroutine's cancellation slot,
    // alive for as long as the coroutine runs.
    asio::co_spawn(strand_, run_tool_call(shared_from_this(), number, std::move(request.id), std::move(tool), std::move(arguments)),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  }

  static asio::awaitable<void> run_tool_call(std::shared_ptr<McpConnectionSession> self, std::uint64_t number,
                                             json::value id, std::string name, json::value arguments) {
    std::optional<std::string> line;
    try {
      auto calling = self->handler_->call_tool(std::move(name), std::move(arguments), self->peer_);
      std::expected<ToolResult, ToolError> outcome = co_await std::move(calling);
      if (outcome) {
        line = tool_result_line(id, std::move(*outcome));
        // The tools fit their answers to a line; what still passes it (a huge request id, a
        // handler that does not fit its answer) is refused rather than sent, so the client's
        // reader never meets a line it would close the session over.
        if (line->size() - 1 > kMaxJsonRpcLineBytes) {
          const std::size_t bytes = line->size() - 1;
          line.reset();
          line = self->internal_error_line(
              id, "the answer is " + std::to_string(bytes) + " bytes; a line holds at most " +
                      std::to_string(kMaxJsonRpcLineBytes));
        }
      } else {
        line = jsonrpc_error_line(id, tool_error_json(outcome.error()));
      }
    } catch (const boost::system::system_error& fault) {
      // A cancelled call ends without an answer; any other fault still answers, so the
      // client is not left waiting for it.
      if (fault.code() != asio::error::operation_aborted) line = self->internal_error_line(id, fault.what());
    } catch (const std::exception& fault) {
      line = self->internal_error_line(id, fault.what());
    }
    self->tool_call_ended(number, std::move(line));
  }

  std::string internal_error_line(const json::value& id, std::string_view what) {
    session_log()->error("agent: a tool call failed ({})", what);
    return jsonrpc_error_line(id, jsonrpc_error_object(JsonRpcError{kl::kJsonRpcInternalError, std::string(what), std::nullopt}));
  }

  void tool_call_ended(std::uint64_t number, std::optional<std::string> line) {
    const auto found = running_.find(number);
    const bool answer = found != running_.end() && !found->second.cancelled_by_client;
    if (found != running_.end()) running_.erase(found);
    if (answer && line) send(std::move(*line));
    calls_changed_.advance();
  }

  void send(std::string line) {
    if (write_failed_ || closed_) return;
    outgoing_.push_back(std::move(line));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(strand_, write_outgoing(shared_from_this()), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> write_outgoing(std::shared_ptr<McpConnectionSession> self) {
    while (!self->outgoing_.empty() && !self->closed_) {
      const std::string line = std::move(self->outgoing_.front());
      self->outgoing_.pop_front();
      auto writing = asio::async_write(self->socket_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      const auto [error, written] = co_await std::move(writing);
      if (error) {
        self->write_failed(error);
        break;
      }
    }
    self->writing_ = false;
    self->writer_changed_.advance();
  }

  void write_failed(const boost::system::error_code& error) {
    if (closed_) return;  // the session closed the socket under the write
    write_failed_ = true;
    outgoing_.clear();
    session_log()->info("agent: closed a connection ({})", line_read_io_error(error.message()));
    // Ends a read that waits, so the session winds down.
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  // Cancels the tool calls still running and waits for them; flushes what was answered
  // unless agent access stopped; then closes the socket and waits for the writer.
  asio::awaitable<void> wind_down() {
    for (auto& [number, call] : running_) call.signal->emit(asio::cancellation_type::terminal);
    while (!running_.empty()) co_await calls_changed_.async_wait_past(calls_changed_.epoch());

    while (writing_ && !write_failed_ && !halt_.stopped()) {
      auto flushed = writer_changed_.async_wait_past(writer_changed_.epoch());
      co_await (std::move(flushed) || halt_.wait());
    }
    closed_ = true;
    outgoing_.clear();
    boost::system::error_code ignored;
    socket_.shutdown(SessionSocket::shutdown_both, ignored);
    socket_.close(ignored);
    while (writing_) co_await writer_changed_.async_wait_past(writer_changed_.epoch());
  }

  SessionStrand strand_;
  SessionSocket socket_;
  std::shared_ptr<ToolHandler> handler_;
  StopSignal halt_;
  std::shared_ptr<McpPeer> peer_;

  BoundedLines lines_;
  LineBuffer buffer_;
  bool at_end_ = false;

  // The revision initialize settled; none until initialize was answered.
  std::optional<std::string> handshake_version_;

  std::map<std::uint64_t, RunningToolCall> running_;
  std::uint64_t next_call_number_ = 0;
  // Advanced on the strand whenever a call ends or the writer goes idle; a wait reads
  // the epoch, checks its condition and parks, with no change slipping in between.
  ovik_kl::engine::EventCount calls_changed_;

  std::deque<std::string> outgoing_;
  bool writing_ = false;
  bool write_failed_ = false;
  bool closed_ = false;
  ovik_kl::engine::EventCount writer_changed_;
};

}  // namespace

asio::awaitable<void> serve_mcp_session(int fd, std::shared_ptr<ToolHandler> handler, StopSignal stop) {
  std::optional<asio::cancellation_slot> caller_slot;
  try {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    SessionStrand strand = asio::make_strand(executor);
    SessionSocket socket(strand);
    boost::system::error_code adopt_error;
    socket.assign(asio::local::stream_protocol(), fd, adopt_error);
    if (adopt_error) {
      ::close(fd);
      session_log()->info("agent: closed a connection ({})", line_read_io_error(adopt_error.message()));
      co_return;
    }
    // The session's own stop: the connection's, or the cancellation of the task that
    // awaits the session, which then winds down as for a stop rather than being torn
    // down in the middle of a write.
    StopSignal halt = stop.child();
    asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
    if (asio::cancellation_slot slot = caller.slot(); slot.is_connected()) {
      slot.assign([halt](asio::cancellation_type) { halt.stop(); });
      caller_slot = slot;
    }
    auto session = std::make_shared<McpConnectionSession>(strand, std::move(socket), std::move(handler), halt);
    co_await asio::co_spawn(strand, McpConnectionSession::run(std::move(session)),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } catch (const std::exception& fault) {
    session_log()->error("agent: a connection failed ({})", fault.what());
  }
  if (caller_slot) caller_slot->clear();
}

}  // namespace zelto::agent
