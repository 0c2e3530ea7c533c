/*
 * Runs the events bridge between a real engine and a recording sink, and checks which events reach
 * the page and what is logged. Each test subscribes the bridge, creates notes in the engine, then
 * destroys the engine, which closes the broadcast and lets io.run() return. Two tests do all this
 * on one thread; the third blocks the sink, so it runs the bridge on a second one.
 */
#include "app/src/kl/append_bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "app/src/kl/page_records.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace zelto::kl {
namespace {

namespace asio = boost::asio;
using ovik_kl::engine::Act;
using ovik_kl::engine::testing::TestEngine;

/// Stands in for the web view: keeps each event's name and payload text; can fail the
/// n-th emit, and can hold the first emit until the test lets it go.
class RecordingSink final : public lib::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) override {
    std::unique_lock lock(mutex_);
    // Every emit adds exactly one entry, failed ones too, so the size before adding is this emit's
    // index.
    const std::size_t index = events_.size();
    if (hold_first_ && index == 0) {
      holding_ = true;
      changed_.notify_all();
      // Blocks the thread that runs the bridge, but gives up the mutex while waiting so that
      // release() can get in. A test that holds the first emit must therefore run the io_context
      // on another thread.
      changed_.wait(lock, [&] { return !hold_first_; });
    }
    if (fail_at_ && *fail_at_ == index) {
      events_.push_back("(failed) " + std::string(name));
      return std::unexpected(std::string("the webview is gone"));
    }
    events_.push_back(std::string(name) + " " + page_json_text(payload));
    return {};
  }

  // Takes no lock, as fail_at does not, so call it before the bridge can emit.
  void hold_first() { hold_first_ = true; }
  // Returns once the first emit is blocked. `holding_` is never reset, so a call that comes late
  // returns at once.
  void wait_until_holding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_first_ = false;
    changed_.notify_all();
  }
  void fail_at(std::size_t index) { fail_at_ = index; }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_first_ = false;
  bool holding_ = false;
  std::optional<std::size_t> fail_at_;
  std::vector<std::string> events_;
};

// Returns the captured lines of every level, each with its level in front, so a warning shows up
// in the comparison too.
std::vector<std::string> info_lines(ovik_kl::testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines())
    out.push_back(fmt::format("{} {}", spdlog::level::to_string_view(line.level), line.text));
  return out;
}

// Throws when the act is refused, which ends the test at the cause. One note may append more than
// one record, so the tests count sequence numbers, not calls.
void create_note(TestEngine& opened, std::string title) {
  auto made = opened.engine->act(Act("create-note").text("title", std::move(title)), "owner");
  if (!made) throw std::runtime_error("create-note: " + made.error().display());
}

TEST(AppendBridge, ResyncsFirstThenSendsEachAppendAndEndsWithTheEngine) {
  ovik_kl::testing::LogCapture capture(kEventsLogTarget);
  TestEngine opened;
  auto sink = std::make_shared<RecordingSink>();
  asio::io_context io;
  start_kl_events_bridge(io.get_executor(), sink, opened.engine->subscribe());
  // Subscribed before anything is appended, so it receives the same notes as the bridge and
  // supplies the expected list.
  ovik_kl::engine::BroadcastReceiver witness = opened.engine->subscribe();
  // Runs only what is ready: the bridge sends its first resync and then waits for a note.
  io.poll();
  EXPECT_EQ(sink->events(), std::vector<std::string>{"kl-resync null"});

  create_note(opened, "Plan");
  std::vector<std::string> expected{"kl-resync null"};
  for (auto note = witness.try_receive(); note; note = witness.try_receive()) {
    expected.push_back(
        fmt::format(R"(kl-append {{"seq":{},"schema":"{}","key":"{}"}})", note->seq, note->schema, note->key));
  }
  // Without an append the comparison below would check nothing but the resync.
  ASSERT_GT(expected.size(), 1u);

  // io.run() would not return while the broadcast is open. Notes already queued are still
  // delivered before the bridge ends.
  opened.engine.reset();
  io.run();
  EXPECT_EQ(sink->events(), expected);
  EXPECT_EQ(info_lines(capture),
            std::vector<std::string>{"info kl events: the knowledge layer is closed; the bridge is done"});
}

TEST(AppendBridge, AFailedEmitIsLoggedAndTheNextNoteStillGoes) {
  ovik_kl::testing::LogCapture capture(kEventsLogTarget);
  TestEngine opened;
  auto sink = std::make_shared<RecordingSink>();
  // Index 0 is the opening resync, so this fails the first append.
  sink->fail_at(1);
  asio::io_context io;
  start_kl_events_bridge(io.get_executor(), sink, opened.engine->subscribe());
  create_note(opened, "Plan");
  // Read now, because the engine is gone by the time the last event is checked.
  const std::uint64_t last = opened.engine->shared_slot();
  opened.engine.reset();
  io.run();

  const std::vector<std::string> events = sink->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "kl-resync null");
  EXPECT_EQ(events[1], "(failed) kl-append");
  EXPECT_TRUE(events.back().starts_with(fmt::format(R"(kl-append {{"seq":{},)", last))) << events.back();
  EXPECT_EQ(info_lines(capture),
            (std::vector<std::string>{"warning kl events: emit failed (the webview is gone)",
                                      "info kl events: the knowledge layer is closed; the bridge is done"}));
}

TEST(AppendBridge, AConsumerThatFellBehindTheBroadcastIsToldToRefetch) {
  ovik_kl::testing::LogCapture capture(kEventsLogTarget);
  TestEngine opened;
  auto sink = std::make_shared<RecordingSink>();
  sink->hold_first();
  asio::io_context io;
  start_kl_events_bridge(io.get_executor(), sink, opened.engine->subscribe());
  const std::uint64_t first_seq = opened.engine->shared_slot() + 1;
  std::thread bridge_thread([&] { io.run(); });

  // The page is stuck in its first event while the ledger takes more than the
  // broadcast's 1,024 notes.
  sink->wait_until_holding();
  // Counts records by sequence number and stops once at least 1101 have been appended, which is
  // more than the broadcast keeps.
  for (int i = 0; opened.engine->shared_slot() + 1 - first_seq <= 1100; ++i) create_note(opened, fmt::format("n{}", i));
  const std::uint64_t last_seq = opened.engine->shared_slot();
  const std::uint64_t appended = last_seq + 1 - first_seq;
  const std::uint64_t kept = ovik_kl::engine::BroadcastSender::kDefaultCapacity;
  sink->release();
  opened.engine.reset();
  bridge_thread.join();

  const std::vector<std::string> events = sink->events();
  // Two resyncs, the opening one and the one for the lost notes, then every note the broadcast
  // still held.
  ASSERT_EQ(events.size(), 2 + kept);
  EXPECT_EQ(events[0], "kl-resync null");
  EXPECT_EQ(events[1], "kl-resync null");
  for (std::uint64_t i = 0; i < kept; ++i) {
    // With first_seq 1 and last_seq 1101, 1024 notes are kept and 77 are lost; the first one
    // delivered is 1101 - 1024 + 1 = 78, and the log names the 77.
    const std::uint64_t seq = last_seq - kept + 1 + i;
    EXPECT_TRUE(events[2 + i].starts_with(fmt::format(R"(kl-append {{"seq":{},"schema":")", seq))) << events[2 + i];
  }
  EXPECT_EQ(info_lines(capture),
            (std::vector<std::string>{
                fmt::format("info kl events: {} appends outran the webview; asking it to refetch", appended - kept),
                "info kl events: the knowledge layer is closed; the bridge is done"}));
}

}  // namespace
}  // namespace zelto::kl
