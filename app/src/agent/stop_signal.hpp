#pragma once
// The stop of agent access as every task under it sees it: one signal per start, a child
// of it per connection and per tool service. Stopping a signal stops every child taken
// from it, now or later, and never its parent, so a connection that ends on its own
// leaves the listener and the other connections running.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zelto::agent {

namespace detail {
struct StopNode;
}  // namespace detail

/// Copies share one flag. The flag only goes from running to stopped.
class StopSignal {
 public:
  /// A new root signal, not stopped.
  StopSignal();

  /// A new signal that stops when this one does (at once when this one already has).
  StopSignal child() const;

  /// Stops this signal and all its children; a second stop changes nothing.
  void stop() const;
  bool stopped() const;

  /// Completes once the signal is stopped, at once when it already is. Supports Asio's
  /// per-operation cancellation (so it can be raced with `||`); the cancellation must be
  /// emitted on the waiting coroutine's executor.
  boost::asio::awaitable<void> wait() const;

 private:
  explicit StopSignal(std::shared_ptr<detail::StopNode> node);
  std::shared_ptr<detail::StopNode> node_;
};

}  // namespace zelto::agent
