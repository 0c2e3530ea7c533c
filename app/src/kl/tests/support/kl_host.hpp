#pragma once
// A holder on a test runtime over real ledger folders: a virtual clock for the open's
// retries, an in-memory secret table, a recording event sink, and the fixed jitter
// 0.999 (every retry waits just under its capped delay).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_state.hpp"
#include "app/src/kl/kl_stop.hpp"
#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/secrets/tests/support/memory_secrets.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::kl::testing {

inline std::string slot_name(const KlState& state) {
  auto engine = kl_engine(state);
  if (engine) return "Open";
  if (std::holds_alternative<KlUnavailable::Opening>(engine.error().state)) return "Opening";
  if (std::holds_alternative<KlUnavailable::NoAccount>(engine.error().state)) return "NoAccount";
  return "Failed: " + std::get<KlUnavailable::Text>(engine.error().state).text;
}

class KlHost {
 public:
  explicit KlHost(std::function<void(KlSeams&, KlHost&)> adjust = {}) {
    KlSeams seams;
    seams.executor = runtime.executor();
    seams.blocking = runtime.blocking();
    seams.secrets = secrets;
    seams.clock = clock;
    seams.jitter = [] { return 0.999; };
    if (adjust) adjust(seams, *this);
    app.state = std::make_shared<KlState>(std::nullopt, std::move(seams));
    app.events = events;
  }

  /// An engine still in the slot is stopped while the runtime its tasks run on lives.
  ~KlHost() {
    clock->release();
    try {
      runtime.block_on(kl_close_knowledge_layer(app.state));
    } catch (...) {
    }
    app.state.reset();
  }
  KlHost(const KlHost&) = delete;
  KlHost& operator=(const KlHost&) = delete;

  KlState& state() { return *app.state; }
  std::filesystem::path account(const std::string& name) const { return root.path() / "accounts" / name; }
  std::filesystem::path ledger_folder(const std::string& name) const { return account(name) / "kl"; }

  /// Waits (really, at most a minute) until the slot is no longer `Opening`.
  std::string settled() {
    for (int i = 0; i < 6000 && slot_name(state()) == "Opening"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return slot_name(state());
  }

  /// Whether `text` is logged at `level` within a minute: the open task logs its outcome
  /// after it installs the slot, so a test that saw the slot settle may still be early.
  bool logged(spdlog::level::level_enum level, const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      const auto seen = lines(level);
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  /// The lines of the holder's target at `level`.
  std::vector<std::string> lines(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }

  // Declared first, so the runtime's tasks end before what they use goes.
  zelto::testing::ScopedEnv state_dir{"KL_STATE_DIR", std::nullopt};
  zelto::testing::ScopedEnv work_dir{"KL_WORK_DIR", std::nullopt};
  zelto::testing::ScopedEnv fixture{"KL_FIXTURE", std::nullopt};
  zelto::testing::ScopedEnv host{"AI_HOST", std::nullopt};
  ovik_kl::testing::TempDir root;
  ovik_kl::testing::LogCapture log{kKlLogTarget};
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<secrets::testing::MemorySecrets> secrets = std::make_shared<secrets::testing::MemorySecrets>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  KlApp app;
  TestRuntime runtime;
};

/// What the account code does around a close, recorded in call order.
class RecordingCloseSteps final : public AccountCloseSteps {
 public:
  explicit RecordingCloseSteps(std::optional<std::string> account) : account_(std::move(account)) {}
  std::optional<std::string> take_current_account() override {
    calls.push_back("take_current_account");
    return std::exchange(account_, std::nullopt);
  }
  boost::asio::awaitable<void> stop_account_work() override {
    calls.push_back("stop_account_work");
    co_return;
  }
  void close_state_db() override { calls.push_back("close_state_db"); }
  RunnerRunWatch* runner() override {
    calls.push_back("runner");
    return runner_watch;
  }
  void clear_secret_account() override { calls.push_back("clear_secret_account"); }

  std::vector<std::string> calls;
  RunnerRunWatch* runner_watch = nullptr;

 private:
  std::optional<std::string> account_;
};

}  // namespace zelto::kl::testing
