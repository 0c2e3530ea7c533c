#pragma once
// The agent server of one start of agent access: the context every connection shares
// (the knowledge layer, the signed-in flag, the four tool-call slots, the registry of
// calling clients and its change signal, the program's user id), the per-connection
// rate bucket, and the accept loop that admits peers of the program's own user only, at
// most 32 at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/agent/agent_socket.hpp"
#include "app/src/agent/stop_signal.hpp"
#include "app/src/agent/tool_handler.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/status_records.hpp"
#include "kl/runtime/async_semaphore.hpp"
#include "kl/runtime/notify.hpp"

namespace zelto::agent {

inline constexpr std::size_t kToolCallSlots = 4;
inline constexpr std::size_t kMaxAgentConnections = 32;

/// Built once per start, shared by reference count with every connection.
/// The pause after a failed accept before the next one; a stop ends it at once.
inline constexpr std::chrono::milliseconds kAcceptFailurePause{100};

struct AgentServerContext {
  kl::KlApp kl;
  std::shared_ptr<std::atomic<bool>> signed_in;
  /// Every tool body holds one while it runs, over all connections.
  ovik_kl::engine::AsyncSemaphore tool_permits{kToolCallSlots};
  /// The clients that called a tool, in the order of their first call.
  mutable std::mutex clients_mutex;
  std::vector<kl::AgentClient> clients;
  /// Marked after every change of `clients`; carries nothing.
  ovik_kl::engine::Notify changed;
  std::uint32_t uid = 0;
  std::chrono::milliseconds accept_failure_pause = kAcceptFailurePause;

  /// A copy of `clients`, taken under its lock.
  std::vector<kl::AgentClient> clients_copy() const;
};

std::shared_ptr<AgentServerContext> new_agent_server(kl::KlApp kl, std::shared_ptr<std::atomic<bool>> signed_in,
                                                     std::uint32_t uid);

/// Counts one tool call of the client (name, version compared byte for byte): its last
/// call becomes `now` as RFC 3339 UTC text with offset "+00:00"; its count of the day
/// starts again at 1 on a new UTC day. Then marks `changed`.
void record_client_call(AgentServerContext& context, std::string_view name, std::string_view version,
                        std::chrono::system_clock::time_point now);
void record_client_call(AgentServerContext& context, std::string_view name, std::string_view version);

/// One connection's token bucket: 10 tokens, refilled at one per second of monotonic
/// time, fractions counted.
struct RateBucket {
  explicit RateBucket(std::chrono::steady_clock::time_point created) : last(created) {}
  std::mutex mutex;
  double tokens = 10.0;
  std::chrono::steady_clock::time_point last;
};

/// Takes one token (none answered) or answers the wait until one is there, to the
/// nanosecond, leaving the tokens as refilled. A clock that went backwards adds nothing.
std::optional<std::chrono::nanoseconds> rate_limit_take(RateBucket& bucket, std::chrono::steady_clock::time_point now);

/// Builds one connection's tool handler; the program's is the tool router.
using ToolServiceFactory =
    std::function<std::shared_ptr<ToolHandler>(std::shared_ptr<AgentServerContext> context, StopSignal connection_stop)>;

/// The accept loop of one start: returns only after `stop` fired and every connection it
/// started has ended; then removes the socket file (only the one its bind made) and
/// closes the listener. Failures inside are logged under "app_lib::agent::server", never
/// returned.
boost::asio::awaitable<void> serve(BoundAgentSocket listener, std::shared_ptr<AgentServerContext> context,
                                   StopSignal stop, ToolServiceFactory make_tools);

}  // namespace zelto::agent
