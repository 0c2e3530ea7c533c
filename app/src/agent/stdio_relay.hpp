#pragma once
// The bridge's relay: the agent client's standard input to the desktop program's agent
// socket and the socket to standard output, byte for byte, until one side ends, raced
// with the stop signal. The relay never reads or changes the MCP messages it carries;
// what it has to say goes through the message writer (standard error), never to the
// output stream.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelto::agent {

/// Writes one message line for a person (without its line feed).
using BridgeMessage = std::function<void(std::string_view line)>;

/// The agent client's two streams. Descriptors that epoll refuses (regular files, the
/// null device) are served by a blocking thread each.
struct RelayStreams {
  int input_fd = 0;
  int output_fd = 1;
};

/// The stop signal arrived; the copies in flight were abandoned.
struct RelayStopped {
  friend bool operator==(const RelayStopped&, const RelayStopped&) = default;
};
/// The session ended; the process's exit code.
struct RelayEnded {
  int code = 0;
  friend bool operator==(const RelayEnded&, const RelayEnded&) = default;
};
using RelayOutcome = std::variant<RelayStopped, RelayEnded>;

/// How long the program's last answers may take once the client's input has ended.
inline constexpr auto kRelayDrainLimit = std::chrono::seconds(2);
/// Each direction's copy buffer.
inline constexpr std::size_t kRelayBufferSize = 8192;

/// Takes the connected Unix stream `socket_fd` (closed when the relay ends) and relays
/// until the session ends or SIGTERM arrives (SIGINT when SIGTERM cannot be listened
/// for; the listener exists only while the relay runs). Messages: "zelto: Zelto closed
/// the session", "zelto: the host closed the session" or "zelto: <error>". The streams'
/// file status flags are put back as they were when it ends.
boost::asio::awaitable<RelayOutcome> stdio_bridge_relay(int socket_fd, RelayStreams streams, BridgeMessage say);

}  // namespace zelto::agent
