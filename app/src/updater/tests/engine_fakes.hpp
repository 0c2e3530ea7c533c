#pragma once
// The update engine's world in a test: a schedule clock whose minute is a few real
// milliseconds, a scripted host that records what the engine publishes and saves, and a
// fixture that runs the engine on one io_context driven by the test's own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/src/updater/update_engine.hpp"
#include "connectors/runner/runner_registry.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::updater::engine_testing {

inline constexpr std::int64_t kStartMs = 1'765'000'000'000;
/// One schedule minute in these tests: long enough that a stored wake always beats it,
/// short enough that a few check intervals pass quickly.
inline constexpr std::chrono::milliseconds kMinute{20};

inline Version version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  return Version{.major = major, .minor = minor, .patch = patch, .pre_release = {}, .build = {}};
}

/// A manifest offering `v`, with an optional minimum and an interval of 5 minutes.
inline ManifestFacts manifest(Version v, std::optional<Version> min = std::nullopt) {
  return ManifestFacts{.version = std::move(v), .min_version = std::move(min), .check_interval_minutes = 5};
}

/// Sleeps really for the asked duration (cancellable), then moves its reading on by that
/// duration plus `jump` (a suspended machine, or a clock set back).
class ScheduleClock final : public runner::Clock {
 public:
  std::int64_t now_ms() const override { return now_.load(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(expiry);
    now_.fetch_add(duration.count() + jump.load());
    ++sleeps;
  }
  mutable std::atomic<std::int64_t> now_{kStartMs};
  std::atomic<std::int64_t> jump{0};
  mutable std::atomic<int> sleeps{0};
};

/// Answers from scripts; once a script is used up, fetches fail with "no manifest
/// scripted" and downloads with a network failure, so the engine keeps its schedule.
class ScriptedHost final : public UpdaterHost {
 public:
  explicit ScriptedHost(std::shared_ptr<const runner::Clock> clock) : clock_(std::move(clock)) {}

  boost::asio::awaitable<std::expected<ManifestFacts, std::string>> fetch_manifest() override {
    fetch_times.push_back(clock_->now_ms());
    if (auto hook = on_fetch.find(fetch_times.size()); hook != on_fetch.end()) hook->second();
    if (manifests.empty()) co_return std::unexpected(std::string("no manifest scripted"));
    auto next = std::move(manifests.front());
    manifests.pop_front();
    co_return next;
  }

  boost::asio::awaitable<InstallOutcome> download_and_install(DownloadProgressFn progress) override {
    ++downloads;
    for (const std::uint8_t percent : progress_script) progress(percent);
    if (installs.empty()) co_return InstallOutcome{InstallOutcome::Failure{InstallFailureKind::network, "unscripted"}};
    auto next = std::move(installs.front());
    installs.pop_front();
    co_return next;
  }

  void restart_for_update() override { ++restarts; }
  void publish_state(const UpdateStatus& state) override { published.push_back(state); }
  void save_policy_file(const Policy& policy) override { saved.push_back(policy); }

  std::deque<std::expected<ManifestFacts, std::string>> manifests;
  std::deque<InstallOutcome> installs;
  std::vector<std::uint8_t> progress_script;
  /// Run at the n-th fetch (counted from 1), before it answers.
  std::map<std::size_t, std::function<void()>> on_fetch;

  std::vector<std::int64_t> fetch_times;
  std::vector<UpdateStatus> published;
  std::vector<Policy> saved;
  int downloads = 0;
  int restarts = 0;

 private:
  std::shared_ptr<const runner::Clock> clock_;
};

inline std::vector<std::string> logged_texts(const std::vector<ovik_kl::testing::LoggedLine>& lines) {
  std::vector<std::string> texts;
  for (const auto& line : lines) texts.push_back(line.text);
  return texts;
}

inline InstallOutcome installed(std::string v) { return InstallOutcome{InstallOutcome::Installed{std::move(v)}}; }
inline InstallOutcome failure(InstallFailureKind kind, std::string message) {
  return InstallOutcome{InstallOutcome::Failure{kind, std::move(message)}};
}

class EngineFixture {
 public:
  EngineFixture() : clock(std::make_shared<ScheduleClock>()), host(std::make_shared<ScriptedHost>(clock)) {}
  ~EngineFixture() { stop(); }
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  UpdaterContext context(Policy saved, Version running) {
    return build_updater_context(host, clock, runner::SourcesReceiver(sources), kMinute, std::move(running),
                                 std::move(saved), wake);
  }

  /// Builds the context and spawns the engine on a strand, as the program does, but
  /// with a way to stop it; answers the initial state.
  UpdateStatus start(Policy saved, Version running) {
    UpdaterContext built = context(std::move(saved), std::move(running));
    UpdateStatus initial = built.state;
    engine_running_ = true;
    boost::asio::co_spawn(strand_, updater_engine_task(std::move(built)),
                          boost::asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) {
                            engine_running_ = false;
                          }));
    return initial;
  }

  /// Cancels the engine at its wait and lets it end, so that no suspended frame keeps
  /// the shared wake and source list alive past the test.
  void stop() {
    if (!engine_running_) return;
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    EXPECT_TRUE(run_until([this] { return !engine_running_; }));
  }

  bool engine_running() const { return engine_running_; }

  /// What `request_install` does once it accepted the request.
  void ask_install() {
    ASSERT_FALSE(wake->set_install_asked());
    wake->signal();
  }

  /// Publishes a new source list, as the runner does.
  void publish_sources(runner::SourceList list) {
    {
      std::lock_guard lock(sources->mutex);
      sources->value = std::make_shared<const runner::SourceList>(std::move(list));
      ++sources->version;
    }
    sources->changed.advance();
  }

  /// Drives the engine until `done` holds; false when it does not within a generous
  /// bound (a hang, not a measurement).
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // A wait run on its own leaves the io_context without work once it ends.
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  boost::asio::io_context io;
  std::shared_ptr<ScheduleClock> clock;
  std::shared_ptr<ScriptedHost> host;
  std::shared_ptr<UpdateWake> wake = std::make_shared<UpdateWake>();
  std::shared_ptr<runner::SourcesReceiver::Cell> sources = std::make_shared<runner::SourcesReceiver::Cell>();

 private:
  boost::asio::strand<boost::asio::io_context::executor_type> strand_ = boost::asio::make_strand(io);
  boost::asio::cancellation_signal stop_;
  bool engine_running_ = false;
};

}  // namespace zelto::updater::engine_testing
