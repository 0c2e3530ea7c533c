#pragma once
// A bounded multi-producer queue with one consumer: producers offer without waiting (a
// full queue or a departed consumer refuses), the consumer waits, with or without a
// time-out on the client's clock. When the sending side closes and the queue is empty
// the consumer learns it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "tellvane/client/src/telemetry_clock.hpp"

namespace tellvane {

/// What a timed receive gives besides a message.
enum class QueueWait { timed_out, closed };

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  /// Accepts the message when there is room and the consumer is still there.
  bool offer(T message) {
    {
      std::lock_guard lock(lock_);
      if (consumer_gone_ || closed_ || messages_.size() >= capacity_) return false;
      messages_.push_back(std::move(message));
    }
    ready_.notify_one();
    return true;
  }

  /// The next message; nothing once the sending side is closed and the queue is empty.
  std::optional<T> receive() {
    std::unique_lock lock(lock_);
    ready_.wait(lock, [&] { return !messages_.empty() || closed_; });
    return pop_locked();
  }

  /// The next message, waiting at most `timeout` on `clock`.
  std::variant<T, QueueWait> receive_for(TelemetryClock& clock, std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    clock.wait_for(lock, ready_, timeout, [&] { return !messages_.empty() || closed_; });
    if (std::optional<T> message = pop_locked()) return std::move(*message);
    return closed_ ? QueueWait::closed : QueueWait::timed_out;
  }

  /// The next message if one is waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(lock_);
    return pop_locked();
  }

  /// The producers are done: the consumer drains what is queued and then sees the end.
  void close_sending_end() {
    {
      std::lock_guard lock(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  /// The consumer is done: what is queued is dropped and later offers are refused.
  void consumer_ended() {
    std::lock_guard lock(lock_);
    consumer_gone_ = true;
    messages_.clear();
  }

  bool sending_end_closed() {
    std::lock_guard lock(lock_);
    return closed_;
  }

 private:
  std::optional<T> pop_locked() {
    if (messages_.empty()) return std::nullopt;
    T message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  const std::size_t capacity_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<T> messages_;
  bool closed_ = false;
  bool consumer_gone_ = false;
};

}  // namespace tellvane
