#pragma once
// Test seams of the model-call layer: a model client that answers from a script (after a
// delay, or never), a sleeper that records what it was asked to wait, a host over a
// test runtime that can stall its steps, and a runner that drives a task to its end.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/model_client.hpp"
#include "kl/ai/slot.hpp"
#include "kl/ai/worker.hpp"
#include "kl/js/stringify.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::ai::testing {

struct ScriptedReply {
  RawCallResult result;
  std::chrono::milliseconds delay{0};
  bool silent = false;  // never answers; only cancellation ends the call
  /// Turns of the executor the call gives away before it answers (after the delay): the
  /// scheduling point a test moves against another event.
  std::size_t turns = 0;
};

inline ScriptedReply reply_status(std::uint16_t status, std::string body) {
  return {raw_response_record(status, std::move(body))};
}

/// An OpenAI-compatible answer with the given content, usage (none when empty) and
/// finish reason.
inline std::string chat_answer(std::string_view content,
                               std::string_view usage = R"({"prompt_tokens":12,"completion_tokens":3})",
                               std::string_view finish_reason = "stop") {
  std::string text = R"({"choices":[{"message":{"content":)";
  js::js_quote_string(text, content);
  text += R"(},"finish_reason":)";
  js::js_quote_string(text, finish_reason);
  text += "}]";
  if (!usage.empty()) {
    text += R"(,"usage":)";
    text += usage;
  }
  text += "}";
  return text;
}

/// Usage members with the given counts.
inline std::string usage_text(int prompt_tokens, int completion_tokens) {
  return R"({"prompt_tokens":)" + std::to_string(prompt_tokens) + R"(,"completion_tokens":)" +
         std::to_string(completion_tokens) + "}";
}

class ScriptedClient final : public ModelClient {
 public:
  explicit ScriptedClient(bool openai_compatible = true) : openai_(openai_compatible) {}

  void push(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string name() const override { return "openai"; }
  std::string model() const override { return "scripted-model"; }
  bool is_openai_compatible() const override { return openai_; }

  boost::asio::awaitable<RawCallResult> call(boost::json::value request) const override {
    ScriptedReply reply{std::unexpected(std::string("TypeError: no scripted reply"))};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(js::js_stringify(request));
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    if (reply.silent || reply.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(reply.silent ? std::chrono::hours(24) : reply.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    for (std::size_t turn = 0; turn < reply.turns; ++turn) co_await boost::asio::post(boost::asio::use_awaitable);
    co_return reply.result;
  }

 private:
  bool openai_;
  mutable std::mutex mutex_;
  mutable std::deque<ScriptedReply> replies_;
  mutable std::vector<std::string> requests_;
};

class RecordingSleeper final : public Sleeper {
 public:
  boost::asio::awaitable<void> sleep(std::uint64_t ms) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(ms);
    co_return;
  }
  std::vector<std::uint64_t> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> sleeps_;
};

/// A host over a test runtime; each step after the first `stall_after` steps blocks for
/// `stall` first (a slow ledger), so a deadline can pass while rows are being written.
/// Given a stop signal, it answers it and refuses every step once it is raised, as the
/// engine's host does.
class TestHost final : public RuntimeHost {
 public:
  explicit TestHost(core::KlRuntime& runtime) : runtime_(runtime) {}
  void stall_steps_after(std::size_t steps, std::chrono::milliseconds stall) {
    stall_after_ = steps;
    stall_ = stall;
  }
  void stop_with(engine::WatchReceiver stop) { stop_ = std::move(stop); }
  std::optional<engine::WatchReceiver> stop_signal() const override { return stop_; }
  std::expected<void, std::string> with_runtime(std::move_only_function<void(core::KlRuntime&)> work) override {
    if (stop_ && stop_->raised()) return std::unexpected(std::string("the engine is stopped"));
    std::lock_guard lock(mutex_);
    if (++steps_ > stall_after_) std::this_thread::sleep_for(stall_);
    HostLockScope scope;
    work(runtime_);
    return {};
  }

 private:
  core::KlRuntime& runtime_;
  std::mutex mutex_;
  std::size_t steps_ = 0;
  std::size_t stall_after_ = static_cast<std::size_t>(-1);
  std::chrono::milliseconds stall_{0};
  std::optional<engine::WatchReceiver> stop_;
};

/// Runs the task to its end on a fresh io_context of this thread.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  context.run();
  return future.get();
}

}  // namespace ovik_kl::ai::testing
