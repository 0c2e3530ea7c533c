// The ingest door as the hosts reach it: through the engine, with the door as the
// surface's follow-up hook and its status in `health`.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kl/ai/model_client.hpp"
#include "kl/d2/follow_up/follow_up_pass.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine {
namespace {

using testing::TestEngine;
using testing::UncalledClient;

// Each test of this suite sends this same single mail, so the ones asserted further down (one
// accepted, one queued, one unread) all count this message.
d2::IngestBatch one_mail_batch() {
  d2::IngestBatch batch;
  batch.source = "gmail";
  batch.mails.push_back(d2::make_ingest_mail("mail", "Plan", "Subject: Plan\n\nLet us meet on Friday.", {}));
  return batch;
}

TEST(EngineIngest, KeylessEngineRefusesAndWritesNothing) {
  TestEngine opened;
  // The slot is taken before the refused call, so the equality at the end shows that the refusal
  // came before anything was appended.
  const std::uint64_t before = opened.engine->shared_slot();
  auto receipt = opened.engine->ingest_batch(one_mail_batch());
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().display(), "this call needs a model and the engine is keyless");
  EXPECT_EQ(opened.engine->shared_slot(), before);
}

TEST(EngineIngest, BatchLandsAndTheFollowUpStatusShowsInHealth) {
  // A client has to be present for the batch to get past the keyless refusal that the test above
  // provokes.
  TestEngine opened(testing::TestEngineOptions().with_model(std::make_shared<UncalledClient>()));
  auto receipt = opened.engine->ingest_batch(one_mail_batch());
  ASSERT_TRUE(receipt.has_value()) << receipt.error().display();
  EXPECT_EQ(receipt->accepted, 1u);
  EXPECT_EQ(receipt->head, opened.engine->shared_slot());

  auto health = opened.engine->health();
  ASSERT_TRUE(health.has_value());
  ASSERT_TRUE(health->follow_up.has_value());
  // No door loop is started in this test, so the batch stays queued and the phase and count hold
  // still while they are read.
  EXPECT_EQ(health->follow_up->phase, d2::FollowUpPhase::queued);
  EXPECT_EQ(health->follow_up->queued, 1u);
  EXPECT_FALSE(health->keyless);

  // A background fault becomes the status's failure record, charged to the phase.
  opened.engine->record_job_fault(std::make_exception_ptr(std::runtime_error("index out of range")));
  // The first answer was taken before the fault was recorded, so health has to be asked again to
  // show it.
  health = opened.engine->health();
  ASSERT_TRUE(health.has_value() && health->follow_up && health->follow_up->failure);
  EXPECT_EQ(health->follow_up->failure->phase, d2::FollowUpPhase::queued);
  EXPECT_EQ(health->follow_up->failure->message, "the pass stopped on an internal fault: index out of range. Its work stays pending and the next "
            "ingest or restart runs it again.");
}

TEST(EngineIngest, ReadOnlyEngineRefusesBeforeTheLock) {
  TestEngine writer;
  std::string lock_path = writer.dir.file("log.jsonl.lock");
  core::BootOptions options;
  options.attach_surface = d2::surface_attach();
  auto runtime = core::boot(writer.dir.path().string(), options, true);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // The reader gets no lock but does get a client. Were it keyless as well, the refusal could not
  // be put down to the read-only state alone.
  auto reader = Engine::create(std::move(*runtime), std::nullopt, lock_path, std::make_shared<UncalledClient>());
  auto receipt = reader->ingest_batch(one_mail_batch());
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().display(),
            "the knowledge layer is open read-only: writes go through the process that holds " + lock_path);
}

TEST(EngineIngest, PendingFollowUpsQueuesWhatAnEarlierProcessLeft) {
  TestEngine opened(testing::TestEngineOptions().with_model(std::make_shared<UncalledClient>()));
  ASSERT_TRUE(opened.engine->ingest_batch(one_mail_batch()).has_value());
  // The ledger already holds the mail but no pass has read it, which is the state a restart would
  // find. The call reports that backlog and leaves the door queued.
  d2::IngestBacklog backlog = opened.engine->pending_follow_ups();
  EXPECT_EQ(backlog.unread, 1u);
  EXPECT_EQ(backlog.projects_queued, 0u);
  EXPECT_FALSE(backlog.records_behind) << "no identity pass has run yet";
  EXPECT_TRUE(opened.door->state().queued);
}

// The door loop as the program starts it: an accepted batch of a closed run becomes one
// full pass once the idle deadline falls due, and the engine's stop ends the loop.
TEST(EngineIngest, DoorLoopRunsThePassAndEndsAtStop) {
  // Deadlines of 20 and 60 ms let the pass fall due well within the 20 second wait below.
  TestEngine opened(testing::TestEngineOptions()
                        .with_model(std::make_shared<UncalledClient>())
                        .with_timers(d2::FollowUpTimers{.idle_ms = 20, .run_idle_ms = 60}));
  namespace asio = boost::asio;
  asio::io_context io;
  {
    // The scope makes io the executor of the calling thread while the loop is started. The driver
    // thread opens a scope of its own, since this one ends before that thread begins.
    AsyncThreadScope scope(io.get_executor());
    ASSERT_TRUE(opened.engine->start_door_loop(std::make_shared<d2::FollowUpOperations>()));
  }
  std::thread driver([&] {
    AsyncThreadScope scope(io.get_executor());
    // The 30 second bound outlasts the 20 second poll, so the context is still being driven while
    // the main thread waits, and a loop that fails to end cannot hang the join.
    io.run_for(std::chrono::seconds(30));
  });
  ASSERT_TRUE(opened.engine->ingest_batch(one_mail_batch()).has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The ingest call has already moved the phase to queued, so the first idle seen here means that
  // the pass is over and not that it has yet to begin.
  while (opened.status->snapshot().phase != d2::FollowUpPhase::idle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  d2::FollowUpStatus settled = opened.status->snapshot();
  EXPECT_EQ(settled.phase, d2::FollowUpPhase::idle);
  EXPECT_FALSE(settled.failure.has_value());
  // A poll every 5 ms can miss a short phase, so the history is searched for the records phase
  // instead of relying on a snapshot.
  std::vector<d2::FollowUpPhase> history = opened.status->phase_history();
  EXPECT_NE(std::find(history.begin(), history.end(), d2::FollowUpPhase::records), history.end());
  EXPECT_FALSE(opened.door->state().queued);

  std::atomic<bool> stopped = false;
  // The coroutine runs on the driver thread and captures locals by reference. They stay valid
  // because the join below comes before the test returns.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await opened.engine->stop();
    stopped = true;
  }, asio::detached);
  driver.join();  // the loop ended, so the io context ran out of work
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace ovik_kl::engine
