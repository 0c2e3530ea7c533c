/*
 * Stores each sent event once in a shared ring and lets every receiver read it through its own
 * position, so a slow receiver loses old events and never delays the sender. Sender and receivers
 * share one channel, whose mutex guards the ring, the end position, the receiver count and the
 * closed flag. Sending and closing change that state under the mutex and then advance an event
 * count, which wakes receivers parked in the asynchronous receive to check again.
 */
#include "kl/runtime/broadcast.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "kl/js/fault.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {

namespace detail {

// Events are numbered by position from the first one stored. The ring holds the newest
// `ring.size()` of them, positions [end - ring.size(), end); position p sits in slot
// p % capacity. The ring grows to `capacity` and then only overwrites.
struct BroadcastChannel {
  explicit BroadcastChannel(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::vector<AppendEvent> ring;
  std::uint64_t end = 0;
  std::size_t receivers = 0;
  bool closed = false;
  EventCount changes;  // advanced after every stored event and on close

  // Needs `mutex` held by the caller. With capacity 4 and `end` 10 the ring holds positions 6 to
  // 9: a receiver at 3 gets lagged with 3 missed and is moved to 6, and its next call reads slot 6
  // % 4 = 2. Closed is answered only after the stored events are read.
  Received take(std::uint64_t& next) const {
    const std::uint64_t oldest = end - ring.size();
    if (next < oldest) {
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return std::unexpected(ReceiveError{ReceiveError::Kind::lagged, missed});
    }
    if (next < end) return ring[next++ % capacity];
    return std::unexpected(
        ReceiveError{closed ? ReceiveError::Kind::closed : ReceiveError::Kind::empty});
  }
};

}  // namespace detail

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<detail::BroadcastChannel> channel,
                                     std::uint64_t next)
    : channel_(std::move(channel)), next_(next) {}

// Leaves `other` without a channel, so its destructor does not count down and the receiver count
// stays right.
BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), next_(other.next_) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
    next_ = other.next_;
  }
  return *this;
}

BroadcastReceiver::~BroadcastReceiver() { release(); }

// Does not clear `channel_`, so it must run once per subscription: the assignment overwrites the
// pointer right after, and the destructor ends the object.
void BroadcastReceiver::release() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  --channel_->receivers;
}

detail::BroadcastChannel& BroadcastReceiver::channel() const {
  if (!channel_) throw InternalFault("broadcast receiver used after it was moved from");
  return *channel_;
}

Received BroadcastReceiver::try_receive() {
  detail::BroadcastChannel& ch = channel();
  std::lock_guard lock(ch.mutex);
  return ch.take(next_);
}

boost::asio::awaitable<Received> BroadcastReceiver::async_receive() {
  detail::BroadcastChannel& ch = channel();
  for (;;) {
    // The epoch is read before the check, so an event sent after the check wakes us.
    const std::uint64_t seen = ch.changes.epoch();
    Received got = try_receive();
    if (got || got.error().kind != ReceiveError::Kind::empty) co_return got;
    co_await ch.changes.async_wait_past(seen);
  }
}

BroadcastSender::BroadcastSender(std::size_t capacity) {
  // Slots are computed modulo the capacity, so zero would divide by zero.
  if (capacity == 0) throw InternalFault("a broadcast needs a capacity of at least one event");
  channel_ = std::make_shared<detail::BroadcastChannel>(capacity);
}

BroadcastSender::~BroadcastSender() { close(); }

std::size_t BroadcastSender::send(AppendEvent event) {
  std::size_t offered = 0;
  {
    std::lock_guard lock(channel_->mutex);
    // A dropped event takes no position, so it never shows up as missed.
    if (channel_->closed || channel_->receivers == 0) return 0;
    offered = channel_->receivers;
    // Until the ring is full `end` equals its size, so appending puts position p in slot p; after
    // that the slot written holds the oldest event.
    if (channel_->ring.size() < channel_->capacity)
      channel_->ring.push_back(std::move(event));
    else
      channel_->ring[channel_->end % channel_->capacity] = std::move(event);
    ++channel_->end;
  }
  channel_->changes.advance();
  return offered;
}

BroadcastReceiver BroadcastSender::subscribe() {
  std::lock_guard lock(channel_->mutex);
  ++channel_->receivers;
  return BroadcastReceiver(channel_, channel_->end);
}

void BroadcastSender::close() {
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->closed) return;
    channel_->closed = true;
  }
  channel_->changes.advance();
}

std::size_t BroadcastSender::receiver_count() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->receivers;
}

}  // namespace ovik_kl::engine
