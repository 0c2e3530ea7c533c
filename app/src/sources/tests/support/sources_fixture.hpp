#pragma once
// What the sources' tests share: a `SourcesApp` over a real state database in a temp
// folder, a runner on fakes (the runner's own scripted mailbox and host, a virtual
// clock), a scripted session reader, an event recorder, a tray recorder and a window
// switch. Everything runs on one io_context the test drives; `run` drives it only until
// the task at hand has ended, since the sources' long-lived tasks never end.

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "app/src/lib/event_sink.hpp"
#include "app/src/lib/tray_status_sink.hpp"
#include "app/src/lib/window_visibility.hpp"
#include "app/src/sources/sources_app.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::sources::testing {

using runner::testing::FakeHost;
using runner::testing::FakeMailbox;
using runner::testing::VirtualClock;

/// Answers a fixed read; `on_read` runs first (an account switch during the read, say).
class ScriptedKeychain final : public email::KeychainReader {
 public:
  email::SessionRead answer = std::optional<std::string>("session-token");
  std::function<void()> on_read;
  boost::asio::awaitable<email::SessionRead> session_bearer() const override {
    reads.fetch_add(1);
    if (on_read) on_read();
    co_return answer;
  }
  mutable std::atomic<int> reads{0};
};

/// Time stands still; each sleep is recorded and then waits until the test lets one
/// sleep through (`allow`), so a task's pause ends exactly where the test says.
class GatedClock final : public runner::Clock {
 public:
  std::int64_t now_ms() const override { return runner::testing::kStartMs; }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration.count());
    }
    for (;;) {
      const std::uint64_t epoch = gate_.epoch();
      {
        std::lock_guard lock(mutex_);
        if (passes_ > 0) {
          --passes_;
          co_return;
        }
      }
      co_await gate_.async_wait_past(epoch);
    }
  }
  void allow(int sleeps) {
    {
      std::lock_guard lock(mutex_);
      passes_ += sleeps;
    }
    gate_.advance();
  }
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::int64_t> sleeps_;
  mutable int passes_ = 0;
  ovik_kl::engine::EventCount gate_;
};

struct SentEvent {
  std::string name;
  std::string payload;  // compact JSON
};

class RecordingEvents final : public lib::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::string(name), ovik_kl::js::compact_json_text(payload)});
    return {};
  }
  std::vector<SentEvent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> sent_;
};

class RecordingTray final : public lib::TrayStatusSink {
 public:
  struct Applied {
    lib::TrayActivity activity;
    std::size_t sources;
    bool reveal_pending;
  };
  void apply_sources(lib::TrayActivity activity, std::span<const runner::SourceState> sources,
                     bool reveal_pending) override {
    std::lock_guard lock(mutex_);
    applied_.push_back({activity, sources.size(), reveal_pending});
  }
  std::vector<Applied> applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Applied> applied_;
};

class WindowSwitch final : public lib::WindowVisibility {
 public:
  bool is_main_window_visible() const override { return visible.load(); }
  std::atomic<bool> visible{false};
};

struct SourcesFixture {
  SourcesFixture()
      : clock(std::make_shared<VirtualClock>()),
        host(std::make_shared<FakeHost>(clock)),
        keychain(std::make_shared<ScriptedKeychain>()),
        events(std::make_shared<RecordingEvents>()),
        tray(std::make_shared<RecordingTray>()),
        window(std::make_shared<WindowSwitch>()),
        app(std::make_shared<SourcesApp>()) {
    auto opened = store::open_kv_store(dir.path() / store::kStateDbFileName);
    if (!opened) throw std::runtime_error(opened.error());
    db = std::shared_ptr<store::StateDb>(std::move(*opened));
    app->executor = io.get_executor();
    app->state_db = db;
    app->host = host;
    app->clock = clock;
    app->keychain = keychain;
    app->events = events;
    app->tray = tray;
    app->window = window;
    app->env = [this](const char* name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    app->ingest_lookback_days = [this] { return configured_days; };
    app->wait_for_knowledge_layer = []() -> boost::asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>(); };
  }

  // The long-lived tasks end where they wait, so that nothing they hold outlives the test.
  ~SourcesFixture() {
    if (!app || !app->tasks) return;
    app->tasks->stop();
    settle();
  }

  /// A runner over the fixture's database whose run tasks start on `runs` (the fixture's
  /// own io_context when none: the runs then go ahead whenever the test drives it).
  void make_runner(boost::asio::io_context* runs = nullptr) {
    app->runner = runner::Runner::create(std::make_shared<store::StateDbStateStore>(db), host, clock,
                                         email::RunnerSettings{}, runs ? runs->get_executor() : io.get_executor());
  }

  std::shared_ptr<FakeMailbox> mailbox(const std::string& id = "gmail") {
    auto made = std::make_shared<FakeMailbox>(clock);
    made->state().id = id;
    return made;
  }

  /// Registers `with` under its own id (through the runner itself).
  void register_fake(const std::shared_ptr<FakeMailbox>& with, std::uint32_t days = 30) {
    auto answer = run(app->runner->register_source(with->source_id(), with, days, std::nullopt));
    if (!answer) throw std::runtime_error(answer.error());
  }

  /// Drives the io_context until `task` has ended; rethrows what it threw.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) result.emplace(std::move(value));
      done = true;
    });
    drive_until(done);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  void run(boost::asio::awaitable<void> task) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
      failure = error;
      done = true;
    });
    drive_until(done);
    if (failure) std::rethrow_exception(failure);
  }

  void drive_until(const bool& done) {
    io.restart();
    while (!done) {
      if (io.run_one() == 0) throw std::runtime_error("the task stalled with nothing left to run");
    }
    settle();
  }

  /// Runs every handler that is ready, without waiting for any.
  void settle() {
    io.restart();
    while (io.poll() > 0) io.restart();
    io.restart();
  }

  std::optional<std::string> stored_text(const runner::StateKey& key) {
    auto text = store::kv_store_get_text(*db, key);
    if (!text) throw std::runtime_error(text.error());
    return *text;
  }

  void store_json(const runner::StateKey& key, std::string_view json) {
    auto set = store::kv_store_set(*db, key, boost::json::parse(json));
    if (!set) throw std::runtime_error(set.error());
  }

  ovik_kl::testing::TempDir dir;
  boost::asio::io_context io;
  std::shared_ptr<VirtualClock> clock;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<ScriptedKeychain> keychain;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<RecordingTray> tray;
  std::shared_ptr<WindowSwitch> window;
  std::shared_ptr<store::StateDb> db;
  std::map<std::string, std::string> env;
  std::uint32_t configured_days = 7;
  std::shared_ptr<SourcesApp> app;
};

}  // namespace zelto::sources::testing
