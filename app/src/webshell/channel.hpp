#pragma once
// A channel the page hands to a command (an argument {"__zeltoChannel": <id>} that the
// page's `new __ZELTO__.Channel(onmessage)` writes): the program sends it any number of
// messages, which reach the page's callback in the order they were sent.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/webshell/window.hpp"

namespace zelto::webshell {

namespace detail {
struct ChannelQueue;
}

/// Invariants: messages sent on one channel reach the page in send order, whatever
/// threads send them (each send joins the channel's queue under its lock, and the main
/// thread drains the queue front to back; a detached window's channel hands each message
/// to the window's ChannelSend under that lock). Copies share the queue. Any thread may
/// send.
class Channel {
 public:
  /// The channel that `arg` names in `window`'s page, or why `arg` names none ("not a
  /// channel of the page").
  static std::expected<Channel, std::string> from_arg(const Window& window, const boost::json::value& arg);

  /// Queues `message` for the page; an error when the window or the event loop is gone
  /// (for a detached window: what its ChannelSend answers).
  std::expected<void, std::string> send(const boost::json::value& message) const;

  /// `send` of a message the caller already wrote as JSON text (one value, as the kl/js
  /// writer writes it): the text goes to the page as it is, with no second parse.
  std::expected<void, std::string> send_json(std::string_view json_text) const;

  std::uint64_t id() const;

 private:
  std::expected<void, std::string> queue_json(std::string_view json_text) const;

  explicit Channel(std::shared_ptr<detail::ChannelQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::ChannelQueue> queue_;
};

}  // namespace zelto::webshell
