#pragma once
// A channel clock whose time moves only when the test moves it. A wait registers its
// deadline, so the test can wait (in real time) until the channel sleeps on the instant
// it expects, then move the time there.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/src/channel/channel_clock.hpp"

namespace zelto::channel::testing {

class ManualChannelClock final : public ChannelClock {
 public:
  /// The instant the clock starts at; tests name times as offsets from it.
  static TimePoint origin() { return TimePoint{} + std::chrono::hours(1000); }

  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  boost::asio::awaitable<void> sleep_until(TimePoint deadline) const override {
    auto executor = co_await boost::asio::this_coro::executor;
    auto sleeper = std::make_shared<Sleeper>(deadline, executor);
    {
      std::lock_guard lock(mutex_);
      if (now_ >= deadline) co_return;
      sleepers_.push_back(sleeper);
    }
    changed_.notify_all();
    struct Leave {
      const ManualChannelClock* clock;
      std::shared_ptr<Sleeper> sleeper;
      ~Leave() {
        std::lock_guard lock(clock->mutex_);
        std::erase(clock->sleepers_, sleeper);
      }
    } leave{this, sleeper};
    for (;;) {
      // A short real wait as a backstop: a wake posted before the wait began is never
      // lost for longer than that.
      sleeper->timer.expires_after(std::chrono::milliseconds(20));
      auto wait = sleeper->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await std::move(wait);
      if (now() >= deadline) co_return;
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

  /// Moves the time on by `span` and wakes the waits it reaches.
  void advance(std::chrono::milliseconds span) {
    std::vector<std::shared_ptr<Sleeper>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += span;
      for (const auto& sleeper : sleepers_) {
        if (sleeper->deadline <= now_) due.push_back(sleeper);
      }
    }
    for (const auto& sleeper : due) {
      boost::asio::post(sleeper->executor, [sleeper] { sleeper->timer.cancel(); });
    }
  }

  /// Moves the time to `origin() + offset`.
  void advance_to(std::chrono::milliseconds offset) { advance(offset - since_origin()); }

  std::chrono::milliseconds since_origin() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - origin());
  }

  /// Blocks until a wait for `origin() + offset` is registered; false when none came
  /// within ten real seconds (a hung channel fails the test instead of hanging it).
  bool wait_for_sleeper_at(std::chrono::milliseconds offset) const {
    const TimePoint deadline = origin() + offset;
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(sleepers_.begin(), sleepers_.end(),
                         [&](const auto& sleeper) { return sleeper->deadline == deadline; });
    });
  }

 private:
  struct Sleeper {
    Sleeper(TimePoint at, boost::asio::any_io_executor on) : deadline(at), executor(on), timer(on) {}
    TimePoint deadline;
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer timer;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimePoint now_ = origin();
  mutable std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace zelto::channel::testing
