// The writer queue of the transport: its 64 slots, flush, the writer-thread refusal and
// the on-the-spot write of a thread that reports its own fatal error.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <filesystem>
#include <mutex>

#include "kl/core/tests/support/temp_dir.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/outbox_transport.hpp"
#include "tellvane/client/src/thread_names.hpp"
#include "tellvane/client/tests/support/detached_threads.hpp"

namespace tellvane {
namespace {

using namespace std::chrono_literals;

// Holds the writer before it takes each message until opened.
class Gate {
 public:
  // Runs on the writer thread through the before_message seam. The thread counts itself as
  // waiting, tells wait_until_held(), and sleeps until the gate opens. As nothing closes the gate
  // again, later passes go straight through.
  void pass() {
    std::unique_lock lock(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // Returns once a thread is stuck in pass(). An early arrival is not missed, because the count is
  // checked under the lock before sleeping.
  void wait_until_held() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex lock_;
  // Shared by both conditions, "held" and "open", so each change notifies all waiters.
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

events::Envelope event_envelope(int n) {
  events::Envelope envelope;
  char id[33];
  // 32 hex digits and the closing zero fill the 33 bytes. The n + 1 keeps n = 0 from giving an id
  // of all zeros; n = 9 ends in 0a.
  std::snprintf(id, sizeof id, "%032x", n + 1);
  envelope.header["event_id"] = id;
  envelope.items.push_back({"event", std::string("{\"event_id\":\"") + id + "\"}"});
  return envelope;
}

// A running writer over a folder of its own. A gated test must open the gate before the fixture
// goes, or the writer never ends and the destructor's wait cannot succeed.
struct Fixture {
  ovik_kl::testing::TempDir dir;
  std::shared_ptr<OutboxState> state = std::make_shared<OutboxState>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<OutboxTransport> transport;

  explicit Fixture(bool gated) {
    state->outbox_folder = dir.path() / "outbox";
    WriterSeams seams;
    // The writer's first pass through the gate is before its first message.
    if (gated) seams.before_message = [gate = gate] { gate->pass(); };
    auto started = start_outbox_writer(state, std::make_shared<ScrubContext>(), seams);
    EXPECT_TRUE(started);
    transport = *started;
  }
  ~Fixture() {
    // Closing the queue ends the writer; it is waited for before the test ends.
    transport.reset();
    testing::wait_for_threads_to_end();
  }
  std::size_t files() const { return list_outbox(state->outbox_folder).size(); }
};

TEST(OutboxTransport, SixtyFifthEnvelopeIsDroppedAndFlushWaitsForTheRest) {
  Fixture fixture(true);
  fixture.gate->wait_until_held();
  // The held writer has taken nothing, so envelopes 0 to 63 fill the 64 slots and number 64 is
  // dropped without being counted as pending.
  for (int i = 0; i < 65; ++i) fixture.transport->send(event_envelope(i));
  EXPECT_EQ(fixture.state->pending_writes.load(), 64u);
  EXPECT_FALSE(fixture.transport->flush(0ms));
  fixture.gate->open();
  EXPECT_TRUE(fixture.transport->flush(60s));
  EXPECT_EQ(fixture.files(), 50u);  // pruning keeps 50 of the 64 written
  EXPECT_EQ(fixture.state->pending_writes.load(), 0u);
}

TEST(OutboxTransport, FlushWithNothingPendingWakesTheSender) {
  Fixture fixture(false);
  // Nothing is pending, so even a zero time-out succeeds.
  EXPECT_TRUE(fixture.transport->shutdown(0ms));
  std::lock_guard lock(fixture.state->wake_lock);
  EXPECT_TRUE(fixture.state->wake);
}

TEST(OutboxTransport, FlushOnTheWriterThreadRefusesAtOnce) {
  auto state = std::make_shared<OutboxState>();
  std::promise<bool> answer;
  // The thread is known as the writer by its name alone. With nothing pending a flush would
  // otherwise answer true, so false can only be the refusal.
  ASSERT_FALSE(spawn_named(std::string(kWriterThreadName),
                           [&] { answer.set_value(outbox_transport_flush(*state, 3600s)); }));
  EXPECT_FALSE(answer.get_future().get());
}

TEST(OutboxTransport, TimedOutFlushStillWritesLater) {
  Fixture fixture(true);
  fixture.gate->wait_until_held();
  fixture.transport->send(event_envelope(1));
  // The time-out ends the waiting, not the write: the envelope keeps its slot and is written once
  // the gate opens.
  EXPECT_FALSE(fixture.transport->flush(5ms));
  fixture.gate->open();
  EXPECT_TRUE(fixture.transport->flush(60s));
  EXPECT_EQ(fixture.files(), 1u);
}

TEST(OutboxTransport, FatalErrorThreadWritesOnTheSpotEvenWithTheQueueFull) {
  Fixture fixture(true);
  fixture.gate->wait_until_held();
  for (int i = 0; i < 64; ++i) fixture.transport->send(event_envelope(i));
  {
    events::FatalErrorScope fatal;
    // Inside the scope send() writes on the calling thread. The writer is still held, so the one
    // file counted below must be this envelope and none of the 64 queued.
    fixture.transport->send(event_envelope(100));
  }
  EXPECT_EQ(fixture.files(), 1u);
  fixture.gate->open();
  EXPECT_TRUE(fixture.transport->flush(60s));
}

TEST(OutboxTransport, EnvelopeGuardHoldsAPendingWriteUntilReleased) {
  Fixture fixture(false);
  {
    // The guard counts as a pending write while it lives, so the flush inside the block times out.
    // Leaving the block releases it, and its bytes become the one file.
    OutboxEnvelopeGuard guard(fixture.transport,
                              serialize_outbox_envelope(boost::json::object{}, {{"session", "{\"sid\":\"a\"}"}}));
    EXPECT_FALSE(fixture.transport->flush(5ms));
  }
  EXPECT_TRUE(fixture.transport->flush(60s));
  EXPECT_EQ(fixture.files(), 1u);
}

}  // namespace
}  // namespace tellvane
