// Closing the knowledge layer at an account change, the stop at quit with an engine task
// that ignores the stop flag, the wait for the runner's last run, and the waits and
// notes around an open.

#include "app/src/kl/kl_stop.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "app/src/kl/kl_commands.hpp"
#include "app/src/kl/kl_error.hpp"
#include "app/src/kl/kl_open.hpp"
#include "app/src/kl/open_layer.hpp"
#include "app/src/kl/tests/support/kl_host.hpp"
#include "kl/engine/tests/support/lock_child.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace zelto::kl {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ovik_kl::engine::testing::another_process_can_lock;
using testing::KlHost;
using testing::RecordingCloseSteps;
using testing::slot_name;

// A runner whose run in flight the test ends.
class FakeRunner final : public RunnerRunWatch {
 public:
  // Passes at once and counts the call, so a test can tell that the lock was visited even when no
  // run was in flight.
  asio::awaitable<void> pass_sources_lock() override {
    ++lock_passes;
    co_return;
  }
  bool run_in_flight() const override { return in_flight.load(); }
  const ovik_kl::engine::EventCount& in_flight_changes() const override { return changes; }
  void end_run() {
    // The flag must drop before the count advances. A waiter woken by the count looks at the flag
    // again; in the other order it could still see true and go back to waiting for a change that
    // does not come.
    in_flight = false;
    changes.advance();
  }

  std::atomic<bool> in_flight{false};
  std::atomic<int> lock_passes{0};
  ovik_kl::engine::EventCount changes;
};

std::string lock_file(const KlHost& host, const std::string& account) {
  return (host.ledger_folder(account) / "log.jsonl.lock").string();
}

// A failed ASSERT returns from this helper but not from the test that called it. It needs a void
// function, which is why nothing is returned here.
void open_account(KlHost& host, const std::string& account) {
  ASSERT_TRUE(host.runtime.block_on(open_engine(host.app, host.account(account))).has_value());
  ASSERT_EQ(host.settled(), "Open");
}

TEST(KlClose, TheCloseLeavesNoAccountFreesTheLedgerAtOnceAndTellsThePage) {
  KlHost host;
  open_account(host, "a");
  const auto still_held = kl_engine(host.state()).value();  // a tool call in flight
  FakeRunner runner;
  RecordingCloseSteps steps("acct-a");
  // The steps keep a plain pointer, so the runner has to outlive the close.
  steps.runner_watch = &runner;
  const std::uint64_t generation = host.state().generation();
  ovik_kl::testing::LogCapture account_log(kAccountLogTarget);

  host.runtime.block_on(kl_close_for_account_change(host.app, steps));
  EXPECT_EQ(slot_name(host.state()), "NoAccount");
  EXPECT_EQ(host.state().account_folder().value(), std::nullopt);
  // Raising the generation at the close is what makes an open still under way for this account
  // find itself outdated.
  EXPECT_EQ(host.state().generation(), generation + 1);
  // `still_held` keeps the engine object alive, so the lock can only be free because the close
  // stopped the engine. Waiting for the last reference to go would block the next account behind a
  // slow tool call.
  EXPECT_TRUE(another_process_can_lock(lock_file(host, "a")));
  EXPECT_EQ(still_held->stats().error().display(), "the engine is stopped");
  // The order matters: the account's work is stopped before its database closes, and the secrets
  // are cleared last, after the runner has been waited for.
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"take_current_account", "stop_account_work", "close_state_db",
                                                   "runner", "clear_secret_account"}));
  EXPECT_EQ(runner.lock_passes, 1);
  // The page is told once, with a null payload, so it has to ask for the new state itself.
  EXPECT_EQ(host.events->sent(), (std::vector<std::pair<std::string, std::string>>{{"account-changed", "null"}}));
  ASSERT_FALSE(account_log.lines().empty());
  EXPECT_EQ(account_log.lines().back().text, "account: acct-a is closed");
}

// When no account is current, the close ends after the second step. No database is closed and the
// page hears nothing, because nothing changed for it.
TEST(KlClose, WithNoAccountOpenTheCloseOnlyStopsTheAccountsWork) {
  KlHost host;
  RecordingCloseSteps steps(std::nullopt);
  host.runtime.block_on(kl_close_for_account_change(host.app, steps));
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"take_current_account", "stop_account_work"}));
  EXPECT_TRUE(host.events->sent().empty());
}

// A holder that cannot be written must not trap the user in the old account. The failure becomes
// one warning, and the remaining steps, including clearing the secrets and telling the page, still
// run.
TEST(KlClose, ThePoisonedHolderIsLoggedAndTheCloseStillEnds) {
  KlHost host;
  EXPECT_THROW((void)host.state().write_slot([](KlSlot&) { throw std::runtime_error("half-way"); }),
               std::runtime_error);
  RecordingCloseSteps steps("acct-a");
  host.runtime.block_on(kl_close_for_account_change(host.app, steps));
  EXPECT_EQ(host.lines(spdlog::level::warn),
            (std::vector<std::string>{"knowledge layer: the close failed: " + std::string(kKlHolderLostMessage)}));
  EXPECT_EQ(steps.calls.back(), "clear_secret_account");
  EXPECT_EQ(host.events->sent().size(), 1u);
}

TEST(KlClose, TheWaitForTheLastRunEndsWhenTheRunnerHasNoRunInFlight) {
  KlHost host;
  FakeRunner idle;
  host.runtime.block_on(wait_runner_run_end(idle));
  EXPECT_EQ(idle.lock_passes, 1);

  FakeRunner busy;
  busy.in_flight = true;
  // The wait blocks its thread until the run ends, so it goes on a second thread and the test ends
  // the run from this one.
  auto waited = std::async(std::launch::async, [&] { host.runtime.block_on(wait_runner_run_end(busy)); });
  // A timeout is the wanted result: after 50 ms the wait is still pending.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  busy.end_run();
  waited.get();
}

// What the stop leaves in the slot depends on whether the holder knows an account folder. Without
// one it is NoAccount; with one it is Opening, so late readers are told to wait and not that
// nobody is signed in.
TEST(KlStop, TheStopLeavesOpeningWhileAnAccountIsSignedInAndNoAccountOtherwise) {
  KlHost host;
  ASSERT_TRUE(host.runtime.block_on(stop_knowledge_layer(host.app.state)).has_value());
  EXPECT_EQ(slot_name(host.state()), "NoAccount");
  open_account(host, "a");
  ASSERT_TRUE(host.runtime.block_on(kl_stop(host.app)).has_value());
  EXPECT_EQ(slot_name(host.state()), "Opening");
  EXPECT_TRUE(another_process_can_lock(lock_file(host, "a")));
  // An app without a holder has nothing to stop, and that counts as success.
  EXPECT_TRUE(host.runtime.block_on(kl_stop(KlApp{})).has_value());
}

// Spawns onto the open engine a task that ignores the stop flag and waits an hour.
void spawn_stubborn_task(KlHost& host, std::atomic<bool>& ran_to_its_end) {
  auto engine = kl_engine(host.state()).value();
  ovik_kl::engine::AsyncThreadScope scope(host.runtime.executor());
  // The flag is captured by reference, so it must live until the task is gone. An abort leaves the
  // task through the timer wait, so the line that sets the flag is not reached.
  ASSERT_TRUE(engine->spawn_task([&ran_to_its_end](std::shared_ptr<ovik_kl::engine::Engine>) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    ran_to_its_end = true;
  }));
}

TEST(KlStop, AtQuitATaskThatIgnoresTheStopIsAbortedAfterTheGraceAndTheLedgerIsFree) {
  // The grace stands in for the program's 10 s; the quit keeps its 12 s.
  KlHost host([](KlSeams& seams, KlHost&) { seams.stop_grace = std::chrono::milliseconds(1100); });
  open_account(host, "a");
  std::atomic<bool> ran_to_its_end = false;
  spawn_stubborn_task(host, ran_to_its_end);

  kl_stop_at_quit(host.app);
  EXPECT_FALSE(ran_to_its_end);
  EXPECT_EQ(slot_name(host.state()), "Opening");
  EXPECT_TRUE(another_process_can_lock(lock_file(host, "a")));
  const auto infos = host.lines(spdlog::level::info);
  ASSERT_FALSE(infos.empty());
  // The duration shows that the whole grace was used: a stop that aborted the task at once would
  // print "0.".
  EXPECT_TRUE(infos.back().starts_with("knowledge layer: stopped in 1.")) << infos.back();
  EXPECT_TRUE(infos.back().ends_with(" s — it was still working when the quit came")) << infos.back();
  // A forced abort within the quit's limit is a normal end and gives no warning.
  EXPECT_TRUE(host.lines(spdlog::level::warn).empty());
}

TEST(KlStop, AQuitThatOutlastsItsLimitLeavesTheLockToTheSystem) {
  KlHost host([](KlSeams& seams, KlHost&) {
    // The grace is longer than the quit's limit, so the quit returns after about 1 s while the
    // stop still waits for the task until 2.5 s.
    seams.stop_grace = std::chrono::milliseconds(2500);
    seams.quit_limit = std::chrono::seconds(1);
  });
  open_account(host, "a");
  std::atomic<bool> ran_to_its_end = false;
  spawn_stubborn_task(host, ran_to_its_end);

  kl_stop_at_quit(host.app);
  EXPECT_EQ(host.lines(spdlog::level::warn),
            (std::vector<std::string>{"knowledge layer: it did not stop within 1 s of the quit; the ledger's lock file "
                                      "is left for the operating system to reclaim"}));
  // The stop goes on behind the quit and ends by itself.
  for (int i = 0; i < 1000 && !another_process_can_lock(lock_file(host, "a")); ++i) {
    // Up to 10 s of real time (1000 times 10 ms) for the stop to finish. Waiting also keeps
    // `ran_to_its_end` alive while the task that refers to it may still exist.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(another_process_can_lock(lock_file(host, "a")));
  EXPECT_FALSE(ran_to_its_end);
}

// Counts lines as getline sees them, so a last line without a newline counts too. A file that
// cannot be opened gives 0.
std::size_t ledger_line_count(const KlHost& host, const std::string& account) {
  std::ifstream in(host.ledger_folder(account) / "log.jsonl");
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// kl_view stands for any reading command. A good answer shrinks to one word, because the callers
// care only about whether the reader was served or told to wait.
std::string view_answer(KlHost& host) {
  const KlAnswer answer = host.runtime.block_on(kl_view(host.app));
  return answer ? "answered" : kl_error_text(answer.error());
}

TEST(KlStop, WhileTheStopWaitsForATaskReadersSeeTheLayerOpening) {
  // A grace of 60 s keeps the stop waiting for the task during the whole check; with a short one
  // the abort would end it first.
  KlHost host([](KlSeams& seams, KlHost&) { seams.stop_grace = std::chrono::seconds(60); });
  open_account(host, "a");
  // A task that ignores the stop flag and ends only when the test lets it.
  auto engine = kl_engine(host.state()).value();
  auto let_go = std::make_shared<ovik_kl::engine::EventCount>();
  // Read before the task starts. If the count advanced before the task began to wait, the task
  // would see a newer value than `seen` and go on, so the signal cannot be missed.
  const std::uint64_t seen = let_go->epoch();
  {
    ovik_kl::engine::AsyncThreadScope scope(host.runtime.executor());
    ASSERT_TRUE(engine->spawn_task([let_go, seen](std::shared_ptr<ovik_kl::engine::Engine>) -> asio::awaitable<void> {
      auto waiting = let_go->async_wait_past(seen);
      co_await std::move(waiting);
    }));
  }
  engine.reset();
  auto stopping = std::async(std::launch::async, [&] { return host.runtime.block_on(kl_stop(host.app)); });
  // The stop runs on another thread, so the slot is polled until it has been changed. The slot
  // moves first and the wait for the task follows, which is the order this test is about.
  for (int i = 0; i < 6000 && slot_name(host.state()) != "Opening"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slot_name(host.state()), "Opening");
  EXPECT_EQ(view_answer(host), R"({"kind":"starting","message":"the knowledge layer is still opening"})");
  // Checked after the view, to prove that the reader was answered while the stop was still under
  // way and not after it.
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the stop ended while its task still ran";
  // Ends the task of its own accord, so the stop returns long before the grace is over.
  let_go->advance();
  EXPECT_TRUE(stopping.get().has_value());
  EXPECT_TRUE(another_process_can_lock(lock_file(host, "a")));
}

TEST(KlStop, AnAbortedTaskWritesNothingAfterTheStop) {
  KlHost host([](KlSeams& seams, KlHost&) { seams.stop_grace = std::chrono::milliseconds(200); });
  open_account(host, "a");
  auto engine = kl_engine(host.state()).value();
  // Ignores the stop flag; once aborted it still tries to write.
  auto attempted = std::make_shared<std::atomic<bool>>(false);
  auto late_write_taken = std::make_shared<std::atomic<bool>>(false);
  {
    ovik_kl::engine::AsyncThreadScope scope(host.runtime.executor());
    ASSERT_TRUE(engine->spawn_task([attempted, late_write_taken](
                                       std::shared_ptr<ovik_kl::engine::Engine> self) -> asio::awaitable<void> {
      // Swallowing the cancellation lets the body run on past its abort, as a task with a broad
      // catch would.
      try {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      } catch (...) {
      }
      // The result is stored before `attempted` is set. Once the test sees `attempted`, the other
      // flag is final.
      auto written = self->act(ovik_kl::engine::Act("create-prospect").text("name", "Late"), "owner");
      *late_write_taken = written.has_value();
      *attempted = true;
    }));
  }
  ASSERT_TRUE(host.runtime.block_on(kl_stop(host.app)).has_value());
  // Counted right after the stop, as the mark that the late write must not move.
  const std::size_t at_stop = ledger_line_count(host, "a");
  EXPECT_TRUE(another_process_can_lock(lock_file(host, "a")));
  for (int i = 0; i < 2000 && !attempted->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Without this check the two below would pass for a task that did nothing.
  EXPECT_TRUE(attempted->load()) << "the aborted task never resumed";
  EXPECT_FALSE(late_write_taken->load());
  // The refusal must hold on disk too. Another process may own the ledger by now, and a stray row
  // would land in its file.
  EXPECT_EQ(ledger_line_count(host, "a"), at_stop);
  EXPECT_TRUE(engine->stopped());
}

TEST(KlStop, AThrowingTaskLeavesTheFollowUpFault) {
  KlHost host;
  open_account(host, "a");
  auto engine = kl_engine(host.state()).value();
  {
    ovik_kl::engine::AsyncThreadScope scope(host.runtime.executor());
    ASSERT_TRUE(engine->spawn_task([](std::shared_ptr<ovik_kl::engine::Engine>) -> asio::awaitable<void> {
      // The task suspends once first, so the exception is thrown from a task already handed to the
      // runtime and not during spawn_task.
      co_await asio::post(asio::use_awaitable);
      throw std::runtime_error("boom");
    }));
  }
  ASSERT_TRUE(host.runtime.block_on(kl_stop(host.app)).has_value());
  // The task's exception does not make the stop fail. Its text is kept in the engine's last job
  // fault, which can still be read after the stop.
  EXPECT_EQ(engine->last_job_fault(),
            "the pass stopped on an internal fault: boom. Its work stays pending and the next ingest or restart runs "
            "it again.");
  EXPECT_TRUE(another_process_can_lock(lock_file(host, "a")));
}

// A runner whose sources lock the test holds, with no run in flight.
class HeldLockRunner final : public RunnerRunWatch {
 public:
  // Parks until the test advances `released`, as if someone else held the sources lock. `passed`
  // is set after the wait, so it shows whether the lock was really gone through.
  asio::awaitable<void> pass_sources_lock() override {
    auto waiting = released.async_wait_past(seen);
    co_await std::move(waiting);
    passed = true;
  }
  bool run_in_flight() const override { return false; }
  const ovik_kl::engine::EventCount& in_flight_changes() const override { return changes; }

  ovik_kl::engine::EventCount released;
  // Members are initialised in the order they are declared, so `released` has to stand above
  // `seen`, which reads its first count.
  const std::uint64_t seen = released.epoch();
  std::atomic<bool> passed{false};
  ovik_kl::engine::EventCount changes;
};

// No run is ever in flight here, so if the wait does not end, the lock alone is holding it.
// Looking only at the run flag would return at once and miss a holder that is about to start a
// run.
TEST(KlWait, TheRunWaitFirstWaitsForTheHolderOfTheSourcesLock) {
  KlHost host;
  HeldLockRunner runner;
  auto waited = std::async(std::launch::async, [&] { host.runtime.block_on(wait_runner_run_end(runner)); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(runner.passed);
  runner.released.advance();
  waited.get();
  EXPECT_TRUE(runner.passed);
}

// Covers a holder with an empty slot and an app without a holder. Neither has anything to report,
// so a normal quit leaves no line in the log.
TEST(KlStop, AQuitWithNothingOpenStopsAtOnceAndSaysNothing) {
  KlHost host;
  kl_stop_at_quit(host.app);
  kl_stop_at_quit(KlApp{});
  EXPECT_EQ(slot_name(host.state()), "NoAccount");
  EXPECT_TRUE(host.lines(spdlog::level::info).empty());
  EXPECT_TRUE(host.lines(spdlog::level::warn).empty());
}

TEST(KlWait, TheSourcesWaitUntilAnEngineIsOpenAndReportEveryMinute) {
  KlHost host;
  EXPECT_EQ(host.runtime.block_on(wait_for_knowledge_layer(KlApp{})).error(), std::string(kKlNoHolderMessage));
  // A failed slot ends the wait with its own text; only Opening is worth waiting for among the
  // states tried here.
  ASSERT_TRUE(kl_replace_slot(host.state(), KlSlot::failed("the ledger is broken")).has_value());
  EXPECT_EQ(host.runtime.block_on(wait_for_knowledge_layer(host.app)).error(), "the ledger is broken");

  ASSERT_TRUE(kl_replace_slot(host.state(), KlSlot::opening()).has_value());
  auto waited =
      std::async(std::launch::async, [&] { return host.runtime.block_on(wait_for_knowledge_layer(host.app)); });
  const std::string first_report = "sources: still waiting for the knowledge layer (60 s)";
  const auto reported = [&] {
    for (const std::string& line : host.lines(spdlog::level::info))
      if (line == first_report) return true;
    return false;
  };
  // The 60 s in the report are virtual, and the loop allows up to 60 s of real time for the other
  // thread to get there.
  for (int i = 0; i < 6000 && !reported(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(reported());
  ovik_kl::engine::testing::TestEngine opened;
  // The wait looks at the slot again after each sleep, so putting an engine there is enough to end
  // it; no signal is needed.
  ASSERT_TRUE(kl_replace_slot(host.state(), KlSlot::open(opened.engine)).has_value());
  EXPECT_TRUE(waited.get().has_value());
  // 50 polls of 200 ms make the first 10 s; one a second after that.
  const auto sleeps = host.clock->sleeps();
  // The first report needs 100 sleeps: 50 of 200 ms make 10 s, and 50 of 1 s make the other 50 s.
  // More may follow before the engine is put in, so the count is a lower bound.
  ASSERT_GE(sleeps.size(), 100u);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(sleeps[i], std::chrono::milliseconds(200)) << i;
  for (std::size_t i = 50; i < 100; ++i) EXPECT_EQ(sleeps[i], std::chrono::seconds(1)) << i;
  // `opened` was declared after the host and is destroyed first, so the slot gives up its engine
  // before that happens.
  ASSERT_TRUE(kl_set_slot(host.state(), KlSlot::no_account()).has_value());
}

TEST(KlBacklog, NotesAreWrittenOnlyForAnEngineWithAModel) {
  auto client = std::make_shared<ovik_kl::engine::testing::UncalledClient>();
  ovik_kl::engine::testing::TestEngine opened(ovik_kl::engine::testing::TestEngineOptions().with_model(client));
  EXPECT_TRUE(kl_backlog_notes(*opened.engine).empty()) << "nothing owed";
  // One mail is put on the ledger and left unread, which is the "1" in the notes below.
  opened.ingest_one_mail();
  opened.engine->set_model(nullptr);
  EXPECT_TRUE(kl_backlog_notes(*opened.engine).empty()) << "a keyless engine would run none of it";
  // The same ledger yields a note again once a model is back, so the silence before came from the
  // missing model and not from lost work.
  opened.engine->set_model(client);
  EXPECT_EQ(kl_backlog_notes(*opened.engine),
            (std::vector<std::string>{"1 unread mails on the ledger — the read resumes now."}));
}

// The amount owed is the same as before, but this process will not read it, so the note names
// commands instead of promising that the read resumes. Without a model it stays silent here too.
TEST(KlBacklog, LeftToReadersOnlyTheUnreadMailIsNamedWithTheCommandsThatReadIt) {
  auto client = std::make_shared<ovik_kl::engine::testing::UncalledClient>();
  ovik_kl::engine::testing::TestEngine opened(ovik_kl::engine::testing::TestEngineOptions().with_model(client));
  opened.ingest_one_mail();
  EXPECT_EQ(kl_backlog_notes(*opened.engine, KlBacklogRun::left_to_readers),
            (std::vector<std::string>{
                "1 unread mails on the ledger — `zelto ingest`, `build` or `sync` reads them."}));
  opened.engine->set_model(nullptr);
  EXPECT_TRUE(kl_backlog_notes(*opened.engine, KlBacklogRun::left_to_readers).empty());
}

}  // namespace
}  // namespace zelto::kl
