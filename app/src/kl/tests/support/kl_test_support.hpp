#pragma once
// What the tests of the knowledge layer's host share: a multi-thread runtime with a
// blocking pool, a virtual clock that can hold a sleeper until the test lets it go, a
// recording event sink, and AI relay tokens with the claims a test chooses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/src/auth/pkce.hpp"
#include "app/src/lib/event_sink.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/runtime/runtime.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::kl::testing {

/// Worker threads that drive asynchronous tasks (each marked as such) and a blocking
/// pool, as the program has them.
class TestRuntime {
 public:
  explicit TestRuntime(std::size_t workers = 3)
      : work_(boost::asio::make_work_guard(context_)),
        blocking_(std::make_shared<ovik_kl::engine::BlockingPool>(4)) {
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        ovik_kl::engine::AsyncThreadScope scope(context_.get_executor());
        context_.run();
      });
    }
  }
  ~TestRuntime() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
    blocking_->join();
  }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }
  const std::shared_ptr<ovik_kl::engine::BlockingPool>& blocking() const { return blocking_; }

  /// Runs `task` on the workers and waits for its result; what it throws is rethrown.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(context_, std::move(task), [&promise](std::exception_ptr fault, T value) {
      if (fault) {
        promise.set_exception(fault);
      } else {
        promise.set_value(std::move(value));
      }
    });
    return future.get();
  }
  void block_on(boost::asio::awaitable<void> task) {
    std::promise<void> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(context_, std::move(task), [&promise](std::exception_ptr fault) {
      if (fault) {
        promise.set_exception(fault);
      } else {
        promise.set_value();
      }
    });
    future.get();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking_;
  std::vector<std::thread> threads_;
};

/// A clock whose time moves only by what its sleepers sleep (and by `advance`). A sleep
/// adds its duration at once and then yields to the executor; a sleep chosen with
/// `hold_sleep` first waits, parked, until the test calls `release`.
class VirtualClock final : public runner::Clock {
 public:
  explicit VirtualClock(std::int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}

  std::int64_t now_ms() const override { return now_.load(); }

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
    std::size_t index = 0;
    bool hold = false;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      index = sleeps_.size();
      sleeps_.push_back(duration);
      hold = held_index_ == index;
      seen = released_.epoch();
      if (hold) parked_ = true;
    }
    if (hold) {
      parked_changed_.notify_all();
      while (released_.epoch() == seen) co_await released_.async_wait_past(seen);
    }
    now_ += duration.count();
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }

  void advance(std::chrono::milliseconds by) { now_ += by.count(); }

  /// The sleep with this 0-based index parks until `release`.
  void hold_sleep(std::size_t index) {
    std::lock_guard lock(mutex_);
    held_index_ = index;
    parked_ = false;
  }
  /// Waits (really) until the held sleep has parked; false after `limit`.
  bool wait_parked(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return parked_changed_.wait_for(lock, limit, [&] { return parked_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_index_.reset();
      parked_ = false;
    }
    released_.advance();
  }

  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::atomic<std::int64_t> now_;
  mutable std::mutex mutex_;
  mutable std::condition_variable parked_changed_;
  mutable std::vector<std::chrono::milliseconds> sleeps_;
  std::optional<std::size_t> held_index_;
  mutable bool parked_ = false;
  ovik_kl::engine::EventCount released_;
};

/// Records every event sent, as (name, compact JSON of the payload).
class RecordingEvents final : public lib::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) override {
    std::lock_guard lock(mutex_);
    if (auto refused = refusals_.find(std::string(name)); refused != refusals_.end()) {
      return std::unexpected(refused->second);
    }
    sent_.emplace_back(std::string(name), ovik_kl::js::compact_json_text(payload));
    return {};
  }
  /// From now on `name` is not sent: its emit fails with `text`.
  void refuse(std::string name, std::string text) {
    std::lock_guard lock(mutex_);
    refusals_[std::move(name)] = std::move(text);
  }
  std::vector<std::pair<std::string, std::string>> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::map<std::string, std::string> refusals_;
};

/// A token of the relay's form: "header.<payload>.signature", the payload the JSON text
/// given, in unpadded base64url.
inline std::string relay_token(std::string_view payload_json) {
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(payload_json.data()),
                                             payload_json.size());
  return "eyJhbGciOiJIUzI1NiJ9." + auth::base64url_unpadded(bytes) + ".c2ln";
}

}  // namespace zelto::kl::testing
