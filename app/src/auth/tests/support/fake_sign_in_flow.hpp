#pragma once
// A sign-in completion that answers what the test scripts and records what it was given;
// it can hold its answers back until the test releases them, so that several requests
// are inside it at the same time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/auth/sign_in_app.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::testing {

class FakeSignInFlow {
 public:
  /// Every call answers `result`.
  void answer(auth::CallbackResult result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
  }

  /// Calls wait inside the completion until release().
  void hold() { held_ = true; }
  void release() { gate_.raise(); }

  /// The query maps of the calls so far.
  std::vector<auth::QueryParams> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  /// Whether `count` calls have begun within `limit`.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }

  auth::SignInFlow flow() {
    return [this](const auth::SignInApp&, auth::QueryParams params) -> boost::asio::awaitable<auth::CallbackResult> {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(params));
      }
      changed_.notify_all();
      if (held_) {
        // The receiver must outlive the wait: async_wait is a coroutine of it.
        const ovik_kl::engine::WatchReceiver gate = gate_.subscribe();
        auto opened = gate.async_wait();
        co_await std::move(opened);
      }
      std::lock_guard lock(mutex_);
      co_return result_;
    };
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<auth::QueryParams> calls_;
  auth::CallbackResult result_ = auth::CallbackIgnored{"scripted"};
  bool held_ = false;
  ovik_kl::engine::WatchSender gate_;
};

}  // namespace zelto::testing
