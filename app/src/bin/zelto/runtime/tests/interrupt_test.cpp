// The interrupt watch around a command: a real SIGINT or SIGTERM raised in this process
// ends a command that waits, an engine job the command waited for runs on unobserved,
// and the handling stays installed once a watch has begun.

#include "app/src/bin/zelto/runtime/interrupt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/lib/tests/support/flock_holder.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "app/src/bin/zelto/runtime/tool_runtime.hpp"

// A named namespace of its own: the suite is built in unity batches with the other tests.
namespace zelto::cli::interrupt_tests {
namespace {

namespace asio = boost::asio;
using ovik_kl::engine::Engine;
using ovik_kl::engine::EngineError;
using testing::run_on;
using testing::ToolRun;

// A command that says it has started, then waits an hour.
asio::awaitable<RunOutcome> wait_forever(std::promise<void>* started) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  started->set_value();
  co_await timer.async_wait(asio::use_awaitable);
  co_return RunOutcome(0);
}

asio::awaitable<RunOutcome> answer_at_once(RunOutcome outcome) { co_return outcome; }

TEST(RunCommandUntilInterrupt, EitherSignalAbandonsACommandThatWaits) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    ToolRuntime runtime;
    std::promise<void> started;
    auto ready = started.get_future();
    std::promise<WatchOutcome> done;
    auto outcome = done.get_future();
    asio::co_spawn(runtime.executor(), run_command_until_interrupt(wait_forever(&started)),
                   [&done](std::exception_ptr failure, WatchOutcome value) {
                     if (failure) {
                       done.set_exception(failure);
                     } else {
                       done.set_value(std::move(value));
                     }
                   });
    // The listeners are in place before the command's first step.
    ready.get();
    ASSERT_EQ(std::raise(signal), 0);
    EXPECT_EQ(outcome.get(), WatchOutcome(Interrupted{}));
  }
}

TEST(RunCommandUntilInterrupt, ACommandThatEndsFirstGivesItsOwnOutcomeAndTheHandlingStays) {
  ToolRuntime runtime;
  EXPECT_EQ(run_on(runtime, run_command_until_interrupt(answer_at_once(RunOutcome(3)))), WatchOutcome(RunOutcome(3)));
  EXPECT_EQ(run_on(runtime, run_command_until_interrupt(answer_at_once(std::unexpected(std::string("no such program"))))),
            WatchOutcome(RunOutcome(std::unexpected(std::string("no such program")))));
  // The watches are over; a Ctrl-C or a SIGTERM now is taken and dropped, where the
  // default action would end this process before the next line.
  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  SUCCEED() << "still running";
}

// A command whose engine job blocks until the test lets it go: the interrupt ends the
// command at once, the job finishes later unobserved, and what the command would have
// printed after the job never appears.
asio::awaitable<RunOutcome> blocked_command(CommandContext* context, std::shared_future<void>* let_go,
                                            std::promise<void>* in_job, std::promise<void>* job_ended) {
  auto answer = co_await engine_call<int>(*context, [let_go, in_job, job_ended](Engine&) -> std::expected<int, EngineError> {
    in_job->set_value();
    let_go->wait();
    job_ended->set_value();
    return 1;
  });
  context->output.out("the job answered\n");
  co_return answer ? RunOutcome(0) : RunOutcome(std::unexpected(answer.error()));
}

TEST(RunCommandUntilInterrupt, AnInterruptDropsTheWaitForAnEngineJobWhichRunsOnUnobserved) {
  ToolRun run;
  run.context.keyless = true;
  run.context.quiet = true;
  std::promise<void> release;
  std::shared_future<void> let_go = release.get_future().share();
  std::promise<void> in_job;
  auto job_started = in_job.get_future();
  std::promise<void> job_ended;
  auto ended = job_ended.get_future();

  std::promise<WatchOutcome> done;
  auto outcome = done.get_future();
  asio::co_spawn(run.runtime.executor(),
                 run_command_until_interrupt(blocked_command(&run.context, &let_go, &in_job, &job_ended)),
                 [&done](std::exception_ptr failure, WatchOutcome value) {
                   if (failure) {
                     done.set_exception(failure);
                   } else {
                     done.set_value(std::move(value));
                   }
                 });
  job_started.get();
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(outcome.get(), WatchOutcome(Interrupted{}));
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the watch ended while the job still ran";

  release.set_value();
  ASSERT_EQ(ended.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  run_on(run.runtime, stop_engine(run.context));
  EXPECT_TRUE(zelto::testing::FlockHolder::another_process_can_lock(run.lock_path()));
  EXPECT_EQ(run.output.out_text(), "");
}

// A command that waits on blocking work no cancellation cuts short, then prints.
asio::awaitable<RunOutcome> prints_after_blocking_work(ovik_kl::engine::BlockingPool* pool, Output* output,
                                                       std::promise<void>* in_work, std::shared_future<void>* let_go) {
  // Named: GCC 12 destroys the temporaries of a co_await expression twice.
  std::move_only_function<void()> work = [in_work, let_go] {
    in_work->set_value();
    let_go->wait();
  };
  co_await pool->run(std::move(work));
  output->out("the command's late answer\n");
  co_return RunOutcome(0);
}

TEST(RunCommandUntilInterrupt, TheFirstSignalClosesTheCommandsOutputBeforeItUnwindsAndTheNextOneEndsTheRun) {
  ToolRuntime runtime;
  testing::CapturedOutput streams;
  CommandOutput command_output(streams);
  std::promise<void> release;
  std::shared_future<void> let_go = release.get_future().share();
  std::promise<void> in_work;
  auto work_started = in_work.get_future();
  std::promise<void> closed;
  auto interrupt_seen = closed.get_future();
  std::promise<void> next;
  auto next_seen = next.get_future();
  InterruptHooks hooks;
  hooks.at_interrupt = [&] {
    command_output.end_with(kInterruptedLine);
    closed.set_value();
  };
  hooks.at_next = [&next] { next.set_value(); };

  std::promise<WatchOutcome> done;
  auto outcome = done.get_future();
  asio::co_spawn(runtime.executor(),
                 run_command_until_interrupt(
                     prints_after_blocking_work(&runtime.blocking_pool(), &command_output, &in_work, &let_go),
                     std::move(hooks)),
                 [&done](std::exception_ptr failure, WatchOutcome value) {
                   if (failure) {
                     done.set_exception(failure);
                   } else {
                     done.set_value(std::move(value));
                   }
                 });
  command_output.out("before the signal\n");
  // The listeners are in place once the command runs; the watch waits for its work.
  work_started.get();
  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_EQ(interrupt_seen.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(outcome.get(), WatchOutcome(Interrupted{}));
  EXPECT_EQ(streams.out_text(), "before the signal\n");
  EXPECT_EQ(streams.err_text(), "zelto: interrupted\n");
  EXPECT_TRUE(command_output.closed());

  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_EQ(next_seen.wait_for(std::chrono::minutes(1)), std::future_status::ready);
}

}  // namespace
}  // namespace zelto::cli::interrupt_tests
