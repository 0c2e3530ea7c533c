#pragma once
// Ctrl-C and SIGTERM for `sources sync`, which handles them itself: a detached task turns
// each signal into one message on a small bounded channel, and the command waits in one
// place for either the next change of its run or the next message, and decides there
// what it means. The forwarder decides nothing, prints nothing and sets no exit code.
//
// The channel and the forwarder live on one executor, which must serialise its handlers
// (a strand of the tool's runtime): the command receives on it too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zelto::cli {

/// One message of the channel: 0 for SIGINT (Ctrl-C), 1 for SIGTERM.
enum class InterruptKind : std::uint8_t { interrupt = 0, terminate = 1 };

/// Unread messages the channel holds; a fifth send waits for room.
inline constexpr std::size_t kInterruptChannelCapacity = 4;

/// 130 after a Ctrl-C, 143 after a SIGTERM.
std::uint8_t interrupt_exit_code(InterruptKind kind);

struct InterruptChannelState;

/// The command's end of the channel. Dropping it closes the channel: a send waiting for
/// room fails at once, and a forwarder waiting for a signal notices at its next send.
class InterruptReceiver {
 public:
  explicit InterruptReceiver(std::shared_ptr<InterruptChannelState> state);
  ~InterruptReceiver();
  InterruptReceiver(InterruptReceiver&& other) noexcept = default;
  InterruptReceiver& operator=(InterruptReceiver&&) = delete;
  InterruptReceiver(const InterruptReceiver&) = delete;

  /// The next message, in the order sent; none once the channel is closed.
  boost::asio::awaitable<std::optional<InterruptKind>> receive();
  /// The next message; once the channel is closed it never completes, so a race against
  /// it is decided by the other side alone. Cancellable.
  boost::asio::awaitable<InterruptKind> next();

 private:
  std::shared_ptr<InterruptChannelState> state_;
};

/// A failure to answer in place of registering `signal_number` (SIGINT or SIGTERM), or
/// none to register it for real. Tests make the SIGTERM registration fail with it.
using SignalRegistrationFault = std::function<std::optional<boost::system::error_code>(int signal_number)>;

struct ForwarderSeams {
  SignalRegistrationFault registration_fault;
  /// Told of each message once it is on the channel.
  std::function<void(InterruptKind)> sent;
};

/// The forwarder's end: the only sender, with the signal listener registered for it.
/// Dropping it closes the channel and removes the listener.
class InterruptSender {
 public:
  struct Parts;
  explicit InterruptSender(std::unique_ptr<Parts> parts);
  ~InterruptSender();
  InterruptSender(InterruptSender&& other) noexcept;
  InterruptSender& operator=(InterruptSender&&) = delete;

  Parts& parts() { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

/// Creates the channel on `executor`, registers the listener for SIGINT and, when it can,
/// SIGTERM (a failed SIGTERM registration leaves Ctrl-C alone forwarded, silently; a
/// failed SIGINT registration leaves nothing to forward, and the channel closes at
/// once), starts `forward_interrupts` with the sender as a detached task on `executor`,
/// and gives the receiver. The listener is in place when this returns, so no signal
/// after it meets the default action.
InterruptReceiver start_interrupt_forwarder(const boost::asio::any_io_executor& executor, ForwarderSeams seams = {});

/// The task: waits for the next signal and sends its kind, waiting for room while four
/// are unread, until the listener fails or a send finds the receiver gone. Ending drops
/// the sender, which closes the channel.
boost::asio::awaitable<void> forward_interrupts(InterruptSender sender);

}  // namespace zelto::cli
