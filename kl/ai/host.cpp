#include "kl/ai/host.hpp"

#include "kl/runtime/engine_lock.hpp"

namespace ovik_kl::ai {
namespace {

thread_local int t_host_depth = 0;

class EngineHost final : public RuntimeHost {
 public:
  EngineHost(std::shared_ptr<engine::EngineLock> engine, bool trace_rows_await_commit)
      : engine_(std::move(engine)), trace_rows_await_commit_(trace_rows_await_commit) {}

  std::expected<void, std::string> with_runtime(std::move_only_function<void(core::KlRuntime&)> work) override {
    auto ran = engine_->with_runtime([&](core::KlRuntime& runtime) {
      HostLockScope scope;
      work(runtime);
      return true;
    });
    if (!ran) return std::unexpected(ran.error().display());
    return {};
  }

  std::optional<engine::WatchReceiver> stop_signal() const override { return engine_->stop_signal(); }
  bool trace_rows_await_commit() const override { return trace_rows_await_commit_; }

 private:
  std::shared_ptr<engine::EngineLock> engine_;
  bool trace_rows_await_commit_ = false;
};

class LockedHost final : public RuntimeHost {
 public:
  LockedHost(std::mutex& mutex, core::KlRuntime& runtime, std::shared_ptr<void> keep_alive)
      : mutex_(mutex), runtime_(runtime), keep_alive_(std::move(keep_alive)) {}

  std::expected<void, std::string> with_runtime(std::move_only_function<void(core::KlRuntime&)> work) override {
    std::lock_guard lock(mutex_);
    HostLockScope scope;
    work(runtime_);
    return {};
  }

 private:
  std::mutex& mutex_;
  core::KlRuntime& runtime_;
  std::shared_ptr<void> keep_alive_;
};

}  // namespace

HostLockScope::HostLockScope() { ++t_host_depth; }
HostLockScope::~HostLockScope() { --t_host_depth; }

bool runtime_host_held_here() { return t_host_depth > 0; }

bool host_stopped(const RuntimeHost& host) {
  std::optional<engine::WatchReceiver> stop = host.stop_signal();
  return stop && stop->raised();
}

std::shared_ptr<RuntimeHost> engine_runtime_host(std::shared_ptr<engine::EngineLock> engine,
                                                 bool trace_rows_await_commit) {
  return std::make_shared<EngineHost>(std::move(engine), trace_rows_await_commit);
}

std::shared_ptr<RuntimeHost> locked_runtime_host(std::mutex& mutex, core::KlRuntime& runtime,
                                                 std::shared_ptr<void> keep_alive) {
  return std::make_shared<LockedHost>(mutex, runtime, std::move(keep_alive));
}

}  // namespace ovik_kl::ai
