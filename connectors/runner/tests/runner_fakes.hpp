/*
 * Lets a test run the real runner on one thread with no network and no real waiting. RunnerFixture
 * builds the fakes around one shared VirtualClock, so the times logged by the mailbox and the host
 * lie on the same line as the runner's own waits. A test sets the scripts first, registers a
 * source or starts a run, calls drain() to run the io_context until no work is left, and then
 * reads the call logs, the stored state and the captured log lines. The logs sit behind mutexes,
 * but the scripts are plain fields, so change them between drains or from a hook.
 */
#pragma once
// What the runner's tests and benchmarks share: a virtual clock whose sleep moves time on and yields, a
// scripted mailbox and a scripted knowledge host behind the real interfaces (with call
// logs), and a fixture that wires them to a runner over the in-memory state store with a
// seeded jitter source.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connectors/runner/knowledge_host.hpp"
#include "connectors/runner/runner.hpp"
#include "connectors/runner/source_storage.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::runner::testing {

using email::MailBatch;
using email::MailFailure;
using email::MailItem;
using email::PageItem;
using email::SourceError;

/// 2025-12-06T...: far from the epoch, so that "ten minutes earlier" is a valid time.
inline constexpr std::int64_t kStartMs = 1'765'000'000'000;

/// Time moves only when someone sleeps; each sleep moves it by the whole duration, is
/// recorded, and yields to the other tasks of the executor.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::int64_t now = kStartMs) : now_(now) {}
  std::int64_t now_ms() const override { return now_.load(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
    // The time moves before the hook and before the yield, so on_sleep and the tasks that run next
    // see the end of the sleep. A first sleep of 60,000 ms makes now_ms() return kStartMs +
    // 60,000.
    now_.fetch_add(duration.count());
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration.count());
    }
    // Called after the lock above is released, so a hook may call sleeps(); the mutex is not
    // recursive and would deadlock otherwise.
    if (on_sleep) on_sleep();
    // Posting puts this coroutine behind the handlers already queued. Without it a loop of sleeps
    // would run on without giving the other tasks of the io_context a turn.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  // Moves the time without a sleep: nothing is added to sleeps() and on_sleep is not called.
  void advance(std::int64_t ms) { now_.fetch_add(ms); }
  /// Called after each sleep has moved the time on, before it yields.
  std::function<void()> on_sleep;
  std::vector<std::int64_t> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  // Mutable because sleep() is const in the Clock interface and still has to move the time and log
  // itself.
  mutable std::atomic<std::int64_t> now_;
  mutable std::mutex mutex_;
  mutable std::vector<std::int64_t> sleeps_;
};

/// The id of the n-th run a fixture's runner starts while its clock stands at the start.
inline std::string run_id_of(std::uint64_t seq) { return fmt::format("run-{}-{}", kStartMs, seq); }

// Only the fields built from `id` differ between two mails. The id in source_ref is the one
// FakeHost::ingest_batch logs, so a test can compare the ids read with the ids stored.
inline MailItem mail_item(const std::string& id) {
  MailItem item;
  item.kind = "email";
  item.label = "subject " + id;
  item.content = "From: a@example.com\n\nbody " + id;
  item.participants = {{"a@example.com", email::Role::from}};
  item.sent_at = "2025-12-01T10:00:00.000Z";
  item.thread_key = "t-" + id;
  item.source_ref = email::SourceRef{"gmail", id, "t-" + id};
  item.message_class = email::MessageClass::human;
  return item;
}

// numbered_ids(1, 3) gives m001, m002, m003. The number is padded to three digits, so text order
// equals number order up to m999.
inline std::vector<std::string> numbered_ids(std::size_t from, std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(fmt::format("m{:03}", from + i));
  return ids;
}

/// A scripted mailbox. Every answer can be changed between calls; the call log names each
/// call ("check_credential", "list_recent 30", "list_changes h-1", "read m001,m002", ...).
class FakeMailbox final : public Mailbox {
 public:
  struct Read {
    std::int64_t at_ms;
    std::vector<std::string> ids;
  };
  // The script and the logs of one mailbox. The mutex guards `calls` and `reads`; the scripted
  // answers are read without it, so they must not be changed from another thread while the
  // io_context runs.
  struct State {
    std::mutex mutex;
    std::string id = "gmail";
    // A function and not a value, so the answer can depend on when it is asked; it runs on each
    // check_credential().
    std::function<std::expected<void, SourceError>()> credential = [] { return std::expected<void, SourceError>{}; };
    std::expected<email::MailboxCounts, SourceError> identify = email::MailboxCounts{"me@example.com", 120, 80};
    std::vector<PageItem> recent_pages;
    std::vector<PageItem> change_pages;
    /// By default every id reads as a mail.
    std::function<std::expected<MailBatch, SourceError>(const std::vector<std::string>&)> reader;
    std::expected<std::string, SourceError> cursor = std::string("h-100");
    std::expected<std::string, SourceError> watch = std::string("2025-12-13T00:00:00.000Z");
    std::expected<void, SourceError> stop_watch = {};
    std::vector<std::string> account = {"me@example.com"};
    std::optional<RunnerSettings> settings;
    std::vector<std::string> calls;
    std::vector<Read> reads;
    std::function<void()> on_read;
  };

  FakeMailbox(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  // Gives a mutable State from a const mailbox, since constness does not reach through the
  // pointer. Tests change the script through it even after the runner holds the mailbox.
  State& state() const { return *state_; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  std::vector<Read> reads() const {
    std::lock_guard lock(state_->mutex);
    return state_->reads;
  }

  std::string source_id() const override { return state_->id; }
  boost::asio::awaitable<std::expected<void, SourceError>> check_credential() const override {
    note("check_credential");
    co_return state_->credential();
  }
  boost::asio::awaitable<std::expected<email::MailboxCounts, SourceError>> identify() const override {
    note("identify");
    co_return state_->identify;
  }
  // The days go into the call log but do not filter anything: the pages come from recent_pages
  // whatever the window is.
  email::PageStream list_recent(std::uint32_t lookback_days) const override {
    note(fmt::format("list_recent {}", lookback_days));
    return ovik_kl::engine::stream_of(state_->recent_pages);
  }
  // The cursor is logged only. A test that cares which position was used has to look for it in
  // calls(), as the pages do not depend on it.
  email::PageStream list_changes(std::string cursor) const override {
    note("list_changes " + cursor);
    return ovik_kl::engine::stream_of(state_->change_pages);
  }
  // A read is logged in `reads`, with its time and ids, and not in `calls`. So calls().back()
  // names the last call of another kind even when mails were read after it.
  boost::asio::awaitable<std::expected<MailBatch, SourceError>> read_batch(std::vector<std::string> ids) const override {
    {
      std::lock_guard lock(state_->mutex);
      state_->reads.push_back({clock_->now_ms(), ids});
    }
    // Runs after the read is logged and before its answer is made, with the lock released, so the
    // hook can look at reads() or replace `reader` for this very call.
    if (state_->on_read) state_->on_read();
    if (state_->reader) co_return state_->reader(ids);
    MailBatch batch;
    for (const auto& id : ids) batch.items.push_back(mail_item(id));
    co_return batch;
  }
  boost::asio::awaitable<std::expected<std::string, SourceError>> watch() const override {
    note("watch");
    co_return state_->watch;
  }
  boost::asio::awaitable<std::expected<void, SourceError>> stop_watch() const override {
    note("stop_watch");
    co_return state_->stop_watch;
  }
  boost::asio::awaitable<std::expected<std::string, SourceError>> cursor() const override {
    note("cursor");
    co_return state_->cursor;
  }
  std::vector<std::string> account() const override { return state_->account; }
  std::optional<RunnerSettings> run_settings() const override { return state_->settings; }

 private:
  void note(std::string call) const {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back(std::move(call));
  }

  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// A scripted knowledge host. Ingest answers from its script, else acknowledges every
/// item as new with a ledger head that grows by 1,000 per batch; health answers from
/// its function of the call number (0 first), else "idle".
class FakeHost final : public KnowledgeHost {
 public:
  struct Ingest {
    std::string label;
    std::vector<std::string> ids;
    bool more_follows;
    std::vector<ProgramEntry> programs;
    std::int64_t at_ms;
  };

  explicit FakeHost(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  // Answers are taken from the front, but the last one stays: a script of A, B answers A, B, B, B.
  // To fail once and then succeed, the script needs an explicit success at its end.
  std::deque<std::expected<IngestAck, HostError>> ingest_script;
  std::function<std::expected<HostHealth, std::string>(int)> health_at;
  std::expected<void, std::string> synthesize_answer = {};
  std::expected<HostView, std::string> view_answer = HostView{};
  std::expected<HostStats, std::string> stats_answer = HostStats{};

  std::vector<Ingest> ingests() const {
    std::lock_guard lock(mutex_);
    return ingests_;
  }
  std::vector<std::string> synthesized() const {
    std::lock_guard lock(mutex_);
    return synthesized_;
  }
  int health_calls() const { return health_calls_.load(); }
  std::map<std::string, std::vector<std::string>> handles() const {
    std::lock_guard lock(mutex_);
    return handles_;
  }

  boost::asio::awaitable<std::expected<IngestAck, HostError>> ingest_batch(
      std::string label, std::vector<MailItem> items, bool more_follows, std::vector<ProgramEntry> programs) override {
    // Held to the end of the body, which is fine as long as nothing here suspends. A co_await
    // added below would keep the mutex locked while other tasks run on the same thread.
    std::lock_guard lock(mutex_);
    Ingest call{label, {}, more_follows, programs, clock_->now_ms()};
    // The batch is logged before the script is looked at, so ingests() also holds the batches that
    // were answered with an error. A mail without a source_ref shows as "?".
    for (const auto& item : items) call.ids.push_back(item.source_ref ? item.source_ref->id : "?");
    ingests_.push_back(call);
    if (!ingest_script.empty()) {
      auto answer = ingest_script.front();
      if (ingest_script.size() > 1) ingest_script.pop_front();
      co_return answer;
    }
    IngestAck ack;
    ack.source = label;
    ack.accepted = items.size();
    // The first default answer has head 51,000 and the second 52,000. Scripted answers leave head_
    // alone, so they do not open a gap in the sequence.
    head_ += 1000;
    ack.head = head_;
    co_return ack;
  }
  boost::asio::awaitable<std::expected<HostHealth, std::string>> health() override {
    // fetch_add returns the old count, so health_at sees 0 on the first call, while health_calls()
    // read inside it already gives 1.
    const int call = health_calls_.fetch_add(1);
    if (health_at) co_return health_at(call);
    co_return HostHealth{};
  }
  boost::asio::awaitable<std::expected<std::uint64_t, std::string>> shared_slot() override { co_return 0; }
  boost::asio::awaitable<std::expected<HostView, std::string>> view() override { co_return view_answer; }
  boost::asio::awaitable<std::expected<HostStats, std::string>> stats() override { co_return stats_answer; }
  boost::asio::awaitable<std::expected<void, std::string>> synthesize(std::string label) override {
    {
      std::lock_guard lock(mutex_);
      // Notes how many health calls came before, as in "gmail after 3 health", so a test can check
      // that the synthesis was asked for after the waiting and not before it.
      synthesized_.push_back(label + fmt::format(" after {} health", health_calls_.load()));
    }
    co_return synthesize_answer;
  }
  void set_owner_handles(std::string label, std::vector<std::string> handles) override {
    std::lock_guard lock(mutex_);
    handles_[label] = std::move(handles);
  }
  void forget_source(std::string label) override {
    std::lock_guard lock(mutex_);
    handles_.erase(label);
  }

 private:
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<Ingest> ingests_;
  std::vector<std::string> synthesized_;
  std::map<std::string, std::vector<std::string>> handles_;
  std::atomic<int> health_calls_{0};
  std::uint64_t head_ = 50'000;
};

/// One runner over fakes, on one io_context the test drives.
struct RunnerFixture {
  // Members are initialised in the order of their declaration, not of this list; `clock` must stay
  // declared before `host` and `mailbox`, which are built from it.
  RunnerFixture()
      : clock(std::make_shared<VirtualClock>()),
        store(std::make_shared<MemoryStateStore>()),
        host(std::make_shared<FakeHost>(clock)),
        mailbox(std::make_shared<FakeMailbox>(clock)),
        run_log(std::string(kRunLogTarget)),
        runner_log(std::string(kRunnerLogTarget)) {
    // Held by a shared_ptr so that copies of the callable below draw from one sequence. Captured
    // by value, each copy would start its own.
    auto generator = std::make_shared<std::mt19937_64>(42);
    runner = Runner::create(store, host, clock, RunnerSettings{}, io.get_executor(), [generator] {
      // Keeps the top 53 of 64 bits and divides by 2^53, which a double holds exactly. The result
      // is at least 0 and less than 1.
      return static_cast<double>((*generator)() >> 11) / 9007199254740992.0;
    });
  }

  /// The fractions the runner's jitter source gives, in order.
  static std::vector<double> jitter_fractions(std::size_t count) {
    // The seed and the formula must stay the same as in the constructor, or tests that work out
    // the expected waits from these fractions no longer match the runner.
    std::mt19937_64 generator(42);
    std::vector<double> fractions;
    for (std::size_t i = 0; i < count; ++i) fractions.push_back(static_cast<double>(generator() >> 11) / 9007199254740992.0);
    return fractions;
  }

  /// Runs everything queued on the io_context to its end.
  void drain() {
    // run() returns when no work is left and leaves the context stopped; without the restart the
    // next drain() would return at once and run nothing. A task that goes on for ever keeps this
    // call from returning.
    io.run();
    io.restart();
  }

  /// Runs `task` and everything it starts to the end; rethrows what it threw.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    // The handler is given a value even when the task threw, so T must be default constructible;
    // `result` is filled on success alone. Capturing by reference works because drain() ends
    // before this function returns.
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
      failure = error;
      if (!error) result.emplace(std::move(value));
    });
    drain();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  // Goes through run(), so a run that the registration itself starts has also been driven to its
  // end on return. A failed registration throws, which fails the test with the runner's message.
  Runner::Registration register_source(std::shared_ptr<Mailbox> with = nullptr, std::uint32_t days = 30) {
    auto answer = run(runner->register_source("gmail", with ? with : mailbox, days, std::string("Ada")));
    if (!answer) throw std::runtime_error("the registration failed: " + answer.error());
    return *answer;
  }

  std::vector<std::string> lines(ovik_kl::testing::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
      // spdlog calls this level "warning"; the expected lines in the tests say "warn".
      const std::string level = line.level == spdlog::level::warn ? "warn" : std::string(spdlog::level::to_string_view(line.level).data());
      out.push_back(level + " " + line.text);
    }
    return out;
  }

  // A source the runner does not know gives a default state, so a test that must tell "unknown"
  // from "empty" should ask the runner itself.
  SourceState state() { return runner->source_state("gmail").value_or(SourceState{}); }
  RunFact last_run() { return state().last.value_or(RunFact{}); }
  std::vector<std::string> stored_backlog() { return load_source_backlog(*store, "gmail").value_or(std::vector<std::string>{}); }

  // Declared first so that it is destroyed last: the runner was given this context's executor and
  // its handle, declared at the end, goes first.
  boost::asio::io_context io;
  std::shared_ptr<VirtualClock> clock;
  std::shared_ptr<MemoryStateStore> store;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<FakeMailbox> mailbox;
  ovik_kl::testing::LogCapture run_log;
  ovik_kl::testing::LogCapture runner_log;
  std::shared_ptr<Runner> runner;
};

// pages_of(2, 3) gives m001 to m003 and m004 to m006: the ids run on across the pages and none is
// repeated.
inline std::vector<PageItem> pages_of(std::size_t pages, std::size_t per_page) {
  std::vector<PageItem> out;
  for (std::size_t p = 0; p < pages; ++p) out.push_back(numbered_ids(1 + p * per_page, per_page));
  return out;
}

}  // namespace zelto::runner::testing
