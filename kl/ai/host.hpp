#pragma once
// The runtime host: how model-driven code reaches the knowledge-layer runtime. Each
// ledger step of a model call is one closure run under the engine lock, never held
// across a wait. Hosts are shared, so a call's abandonment record can still reach the
// ledger while the call's frame unwinds.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/js/fault.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {
class EngineLock;
}

namespace ovik_kl::ai {

class RuntimeHost {
 public:
  virtual ~RuntimeHost() = default;
  /// Runs `work` exactly once with the runtime under the lock and returns after it ran,
  /// or runs nothing and answers the refusal's sentence (a stopped engine).
  virtual std::expected<void, std::string> with_runtime(std::move_only_function<void(core::KlRuntime&)> work) = 0;
  /// The stop signal of the engine behind the host; none for a host without one. Once it
  /// is raised the host refuses every step, the worker starts no attempt, and the one in
  /// flight is cut off.
  virtual std::optional<engine::WatchReceiver> stop_signal() const { return std::nullopt; }
  /// Whether a call's trace rows may be left unsynced for the next gate batch commit:
  /// only for a caller that commits one after every call, and syncs what is left when it
  /// ends (the read, whose stage applies follow its calls).
  virtual bool trace_rows_await_commit() const { return false; }
};

/// Whether the stop signal of the engine behind `host` is raised.
bool host_stopped(const RuntimeHost& host);

/// The host over an engine: `EngineLock::with_runtime`, one hold of the engine lock per
/// step; `trace_rows_await_commit` as the caller promises.
std::shared_ptr<RuntimeHost> engine_runtime_host(std::shared_ptr<engine::EngineLock> engine,
                                                 bool trace_rows_await_commit = false);

/// The host over a runtime its caller locks directly (the read stages' own state).
/// `keep_alive` owns whatever holds the mutex and the runtime.
std::shared_ptr<RuntimeHost> locked_runtime_host(std::mutex& mutex, core::KlRuntime& runtime,
                                                 std::shared_ptr<void> keep_alive);

/// Whether this thread is inside a host's `with_runtime` right now: code that may run
/// while a frame unwinds checks it before taking the lock again.
bool runtime_host_held_here();

/// Marks the calling thread as holding a host's lock for the scope (hosts use it).
class HostLockScope {
 public:
  HostLockScope();
  ~HostLockScope();
  HostLockScope(const HostLockScope&) = delete;
  HostLockScope& operator=(const HostLockScope&) = delete;
};

/// Runs `work` through the host and answers its result: the host's refusal as the
/// error, and the fault "with_runtime runs its closure exactly once" when the host
/// returned without running it.
template <class Work>
auto run_on_host(RuntimeHost& host, Work&& work)
    -> std::expected<decltype(work(std::declval<core::KlRuntime&>())), std::string> {
  using Result = decltype(work(std::declval<core::KlRuntime&>()));
  std::optional<Result> slot;
  auto ran = host.with_runtime([&](core::KlRuntime& runtime) { slot.emplace(work(runtime)); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!slot) throw InternalFault("with_runtime runs its closure exactly once");
  return std::move(*slot);
}

}  // namespace ovik_kl::ai
