#pragma once
// A runtime host over a bench runtime that times every hold of its lock, so a benchmark
// can report the longest single hold of the engine lock a pass made, and a model client
// of zero latency that notes every call made while a hold is open on its thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/model_client.hpp"
#include "kl/ai/slot.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"

namespace zelto_bench {

class TimedHost final : public ovik_kl::ai::RuntimeHost {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimedHost(ovik_kl::core::KlRuntime& runtime) : runtime_(runtime) {}

  std::expected<void, std::string> with_runtime(
      std::move_only_function<void(ovik_kl::core::KlRuntime&)> work) override {
    std::lock_guard lock(mutex_);
    ovik_kl::ai::HostLockScope scope;
    const Clock::time_point start = Clock::now();
    work(runtime_);
    const Clock::duration took = Clock::now() - start;
    longest_ = std::max(longest_, took);
    ++holds_;
    if (keep_each_) each_.push_back(took);
    return {};
  }

  /// Keeps every hold's time from now on, until `take_each`.
  void keep_each() {
    std::lock_guard lock(mutex_);
    keep_each_ = true;
  }
  /// The holds' times kept since the last call, in their order, in milliseconds.
  std::vector<double> take_each() {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    out.reserve(each_.size());
    for (Clock::duration took : each_) out.push_back(std::chrono::duration<double, std::milli>(took).count());
    each_.clear();
    return out;
  }

  /// The longest hold since the last reset, in milliseconds.
  double longest_ms() const {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double, std::milli>(longest_).count();
  }
  std::uint64_t holds() const {
    std::lock_guard lock(mutex_);
    return holds_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    longest_ = {};
    holds_ = 0;
  }

 private:
  ovik_kl::core::KlRuntime& runtime_;
  mutable std::mutex mutex_;
  Clock::duration longest_{};
  std::uint64_t holds_ = 0;
  bool keep_each_ = false;
  std::vector<Clock::duration> each_;
};

/// Answers every call at once with the same content; counts the calls and those made
/// while the calling thread held a host's lock (there should be none).
class InstantModel final : public ovik_kl::ai::ModelClient {
 public:
  explicit InstantModel(std::string content) : content_(std::move(content)) {}
  std::string name() const override { return "openai"; }
  std::string model() const override { return "instant"; }
  bool is_openai_compatible() const override { return true; }
  boost::asio::awaitable<ovik_kl::ai::RawCallResult> call(boost::json::value) const override {
    ++calls_;
    if (ovik_kl::ai::runtime_host_held_here()) ++calls_under_lock_;
    co_return ovik_kl::ai::raw_response_record(200, ovik_kl::ai::testing::chat_answer(content_));
  }
  std::uint64_t calls() const { return calls_.load(); }
  std::uint64_t calls_under_lock() const { return calls_under_lock_.load(); }

 private:
  std::string content_;
  mutable std::atomic<std::uint64_t> calls_{0};
  mutable std::atomic<std::uint64_t> calls_under_lock_{0};
};

}  // namespace zelto_bench
