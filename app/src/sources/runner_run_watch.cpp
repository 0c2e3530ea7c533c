/*
 * Wraps a shared runner as the knowledge layer's run watch; the in-flight test and the change
 * count pass straight through to it, while the lock pass suspends until the gate is won.
 */
#include "app/src/sources/runner_run_watch.hpp"

#include <utility>

namespace zelto::sources {

namespace {

class RunnerRunWatchOfRunner final : public kl::RunnerRunWatch {
 public:
  explicit RunnerRunWatchOfRunner(std::shared_ptr<runner::Runner> runner) : runner_(std::move(runner)) {}

  boost::asio::awaitable<void> pass_sources_lock() override {
    auto locking = runner_->registration_gate().lock();
    // The guard is released when this coroutine returns, so the gate is held just for a moment.
    auto held = co_await std::move(locking);
    (void)held;
  }
  bool run_in_flight() const override { return runner_->runs_in_flight() > 0; }
  const ovik_kl::engine::EventCount& in_flight_changes() const override { return runner_->runs_changed(); }

 private:
  std::shared_ptr<runner::Runner> runner_;
};

}  // namespace

std::shared_ptr<kl::RunnerRunWatch> runner_run_watch(std::shared_ptr<runner::Runner> runner) {
  return std::make_shared<RunnerRunWatchOfRunner>(std::move(runner));
}

}  // namespace zelto::sources
