/*
 * Stops the work done for an account in a fixed order: telemetry context, agent, sources,
 * keychain. `stop_account_work` skips the parts that are null and reaches the sources through
 * `RunnerSources`, which an adapter here provides for a real runner.
 */
#include "app/src/account/account_work.hpp"

#include <utility>

#include "connectors/runner/runner.hpp"
#include "kl/core/trace.hpp"

namespace zelto::account {

namespace {

class RunnerSourcesOfRunner final : public RunnerSources {
 public:
  explicit RunnerSourcesOfRunner(std::shared_ptr<runner::Runner> runner) : runner_(std::move(runner)) {}
  ovik_kl::engine::AsyncRwLock& sources_lock() override { return runner_->registration_gate(); }
  std::vector<std::string> source_ids() override { return runner_->source_ids(); }
  boost::asio::awaitable<std::expected<void, std::string>> forget_source(std::string source_id) override {
    // Hands on the runner's awaitable, which works on `*runner_`, so the runner must live until it
    // has finished.
    return runner::runner_forget_source(*runner_, std::move(source_id));
  }

 private:
  std::shared_ptr<runner::Runner> runner_;
};

}  // namespace

std::shared_ptr<RunnerSources> runner_sources(std::shared_ptr<runner::Runner> runner) {
  // `runner` must not be null, as the adapter uses it without a check.
  return std::make_shared<RunnerSourcesOfRunner>(std::move(runner));
}

boost::asio::awaitable<void> stop_account_work(const AccountWork& work) {
  if (work.clear_telemetry_context) work.clear_telemetry_context();
  if (work.agent) {
    // Both flags go down before the stop is awaited, so code that looks at them meanwhile already
    // finds the agent off.
    work.agent->signed_in_flag().store(false, std::memory_order_release);
    work.agent->enabled_flag().store(false, std::memory_order_release);
    co_await work.agent->agent_stop();
  }
  if (work.runner) {
    std::vector<std::pair<std::string, std::string>> failures;
    {
      // Held over the listing and the forgetting, so holders of the same lock cannot change the
      // sources in between.
      auto write_guard = co_await work.runner->sources_lock().lock();
      std::vector<std::string> ids = work.runner->source_ids();
      for (std::string& id : ids) {
        auto forgotten = co_await work.runner->forget_source(id);
        // A failure is noted and the loop goes on, so one source does not keep the others; logging
        // waits until the lock is released.
        if (!forgotten) failures.emplace_back(std::move(id), std::move(forgotten.error()));
      }
    }
    const auto log = ovik_kl::tracing_logger(kStartupLogTarget);
    for (const auto& [id, error] : failures) log->warn("sources: {} was not forgotten on sign-out: {}", id, error);
  }
  if (work.keychain) work.keychain->forget();
}

}  // namespace zelto::account
