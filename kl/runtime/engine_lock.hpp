#pragma once
// The engine as the knowledge modules and the model calls see it: the runtime behind
// the engine lock, and the stop signal. The `Engine` handle is the one implementation;
// the layers below it reach the ledger through nothing else.
//
// Lock order: the engine lock, then the stop signal. No lock is held across a wait.

#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/runtime/errors.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {

class EngineLock {
 public:
  virtual ~EngineLock() = default;

  /// Runs `closure` exactly once on the runtime under the engine lock, without looking
  /// at the stop signal: after `stop` the write gate refuses appends, so a closure that
  /// writes sees that refusal as its error. An exception from the closure leaves the
  /// lock usable for later holders.
  virtual void engine_lock_run(const std::function<void(core::KlRuntime&)>& closure) = 0;

  /// Whether the stop signal has been raised.
  virtual bool stopped() const = 0;

  /// The stop signal to wait on: a model call in flight races it, so that the stop cuts
  /// the exchange off at once instead of leaving it to its own time-out.
  virtual WatchReceiver stop_signal() const = 0;

  /// Runs `work` on the runtime under the engine lock, after the stop check: how
  /// model-driven code does its ledger steps, one hold of the lock per call.
  template <class Work>
  auto with_runtime(Work&& work) -> std::expected<decltype(work(std::declval<core::KlRuntime&>())), EngineError> {
    using Result = decltype(work(std::declval<core::KlRuntime&>()));
    std::optional<std::expected<Result, EngineError>> answer;
    engine_lock_run([&](core::KlRuntime& runtime) {
      if (stopped()) {
        answer.emplace(std::unexpect, EngineError::Stopped{});
      } else if constexpr (std::is_void_v<Result>) {
        work(runtime);
        answer.emplace();
      } else {
        answer.emplace(work(runtime));
      }
    });
    return std::move(*answer);
  }
};

}  // namespace ovik_kl::engine
