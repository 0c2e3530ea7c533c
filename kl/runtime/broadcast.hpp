#pragma once
// The append broadcast: one sender, which runs inside the ledger append under the engine
// lock, and any number of receivers, each reading every event sent after it subscribed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kl/runtime/append_event.hpp"

namespace ovik_kl::engine {

namespace detail {
struct BroadcastChannel;
}

/// Why a receive answered no event.
struct ReceiveError {
  enum class Kind {
    lagged,  // `missed` events were overwritten before this receiver read them
    empty,   // nothing new yet (polling only)
    closed,  // the sender is gone and everything sent has been read
  };
  Kind kind;
  std::uint64_t missed = 0;

  friend bool operator==(const ReceiveError&, const ReceiveError&) = default;
};

using Received = std::expected<AppendEvent, ReceiveError>;

/// One receiving side. It is read by one consumer at a time; its events arrive in the
/// order they were sent. After a lagged answer it goes on with the oldest event still held.
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver();

  Received try_receive();
  /// Waits on the calling coroutine's executor; never answers empty. The receiver must
  /// outlive the wait.
  boost::asio::awaitable<Received> async_receive();

 private:
  friend class BroadcastSender;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastChannel> channel, std::uint64_t next);
  detail::BroadcastChannel& channel() const;
  void release();

  std::shared_ptr<detail::BroadcastChannel> channel_;
  std::uint64_t next_;  // position of the next event this receiver wants
};

/// The sending side. `send` never waits for a receiver: a receiver that falls more than
/// `capacity` events behind loses the oldest ones instead. Destroying the sender closes
/// the channel; receivers then drain what is left and see closed.
class BroadcastSender {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit BroadcastSender(std::size_t capacity = kDefaultCapacity);
  ~BroadcastSender();
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;

  /// Answers how many receivers the event was offered to; with none it is dropped.
  std::size_t send(AppendEvent event);
  /// A receiver of the events sent from now on.
  BroadcastReceiver subscribe();
  void close();
  std::size_t receiver_count() const;

 private:
  std::shared_ptr<detail::BroadcastChannel> channel_;
};

}  // namespace ovik_kl::engine
