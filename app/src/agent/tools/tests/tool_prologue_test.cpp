/*
 * Drives tool calls through the steps that come before and around a tool's body: reading the
 * arguments, the sign-in check, the token bucket, the four call slots, the recording of the
 * client, and stopping or dropping a call. The tests read the order of these steps from side
 * effects, namely tokens left, slots free, calls recorded and views taken. A gate holds bodies
 * inside the call so that those counts can be read at a known moment. Time in the bucket test
 * moves only through the harness's advance.
 */
#include "app/src/agent/tools/agent_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "app/src/agent/tools/tests/support/tool_call_harness.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::agent {
namespace {

using namespace std::chrono_literals;
using testing::BodyGate;
using testing::outcome_line;
using testing::ToolCallHarness;

// Expected lines are compared whole, so the order of keys in the data counts: retry_after_s comes
// before kind.
constexpr std::string_view kRateLimited = R"(refused {"retry_after_s":1,"kind":"rate-limited"})";
constexpr std::string_view kNoProjects = R"(ok {"projects":[]})";
constexpr std::string_view kToolsTarget = "app_lib::agent::tools";

std::vector<std::string> logged_texts(ovik_kl::testing::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& line : capture.lines()) texts.push_back(line.text);
  return texts;
}

// Drains the bucket, refills part of it and then turns the clock back. Views and recorded calls
// are counted beside the answers, to show that a refused call neither reaches the view nor gets
// recorded.
TEST(ToolPrologue, TheBucketLetsTenThroughThenRefillsByTheMonotonicClockOnly) {
  ToolCallHarness harness;
  ovik_kl::testing::LogCapture capture(kToolsTarget);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(harness.line("list_projects", "{}"), kNoProjects) << i;
  EXPECT_EQ(harness.line("list_projects", "{}"), kRateLimited);
  EXPECT_EQ(harness.call("list_projects", "{}")->text, "Wait 1 s");
  // Twelve calls were made by now, ten answered and two refused, and only the ten count.
  EXPECT_EQ(harness.fixture().views(), 10u);
  EXPECT_EQ(harness.recorded_calls(), 10u);

  // 2.5 s bring two and a half tokens: two calls, then a wait of half a second, shown
  // as one whole second.
  harness.advance(2500ms);
  EXPECT_EQ(harness.line("list_projects", "{}"), kNoProjects);
  EXPECT_EQ(harness.line("list_projects", "{}"), kNoProjects);
  // Of the 2.5 tokens two are spent, so 0.5 is left and the third call is short by half a token.
  EXPECT_EQ(harness.line("list_projects", "{}"), kRateLimited);
  EXPECT_EQ(harness.fixture().views(), 12u);
  EXPECT_EQ(harness.recorded_calls(), 12u);

  // A clock that went back adds nothing.
  harness.advance(-30s);
  EXPECT_EQ(harness.line("list_projects", "{}"), kRateLimited);
  EXPECT_EQ(harness.fixture().views(), 12u);

  const auto texts = logged_texts(capture);
  ASSERT_FALSE(texts.empty());
  // Only the first line is compared. The capture was opened before the calls, so this is the line
  // of the first refusal.
  EXPECT_EQ(texts.front(), "agent: test-client is rate limited for 1 s");
}

// Shows the order of the early checks. The client is signed out throughout the first part, yet the
// oversized query and the unknown field are answered as malformed, so the arguments are judged
// before the sign-in.
TEST(ToolPrologue, RefusalsBeforeTheBucketTakeNoTokenAndRecordNothing) {
  ToolCallHarness harness;
  harness.signed_in->store(false);
  // One byte over the limit: 65536 is still allowed, 65537 is not.
  const std::string long_query = R"({"query":")" + std::string(65537, 'q') + R"("})";
  EXPECT_EQ(harness.line("search", long_query),
            R"(refused {"field":"query","bytes":65537,"kind":"malformed"})");
  EXPECT_EQ(harness.call("search", long_query)->text, "query is 65537 bytes; the limit is 65536");
  EXPECT_EQ(harness.line("search", R"({"query":"q","extra":1})"),
            R"(refused {"kind":"malformed"})");
  EXPECT_EQ(harness.line("list_projects", "{}"), R"(refused {"kind":"signed-out"})");
  EXPECT_EQ(harness.call("list_projects", "{}")->text, "Sign in to Zelto");
  // Six calls were refused so far and the bucket still holds its full ten.
  EXPECT_EQ(harness.tokens(), 10.0);
  EXPECT_TRUE(harness.context->clients_copy().empty());

  harness.signed_in->store(true);
  // The full ten calls pass and the eleventh does not, which confirms by behaviour what the token
  // count said.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(harness.line("list_projects", "{}"), kNoProjects) << i;
  EXPECT_EQ(harness.line("list_projects", "{}"), kRateLimited);
}

// The token is taken before the knowledge layer is looked at, and the client is recorded after it.
// So these refusals cost one token, 10 - 1 = 9, and leave the client list empty.
TEST(ToolPrologue, WithoutAnOpenLayerTheCallUsesItsTokenAndIsNotRecorded) {
  struct Case {
    kl::KlAgentUnavailable unavailable;
    std::string line;
  };
  // With the flag true the answer carries a fixed text and the given message does not show; with
  // false the given message is passed on.
  const std::vector<Case> cases = {
      {{true, "ignored"}, R"(refused {"kind":"starting","message":"the knowledge layer is still opening"})"},
      {{false, "Nobody is signed in."}, R"(refused {"kind":"did-not-open","message":"Nobody is signed in."})"},
  };
  // A new harness for each case, so that the count of nine starts from a full bucket.
  for (const Case& c : cases) {
    ToolCallHarness harness;
    harness.make_unavailable(c.unavailable);
    EXPECT_EQ(harness.line("get_project", R"({"slug":"a"})"), c.line);
    EXPECT_EQ(harness.tokens(), 9.0) << c.line;
    EXPECT_TRUE(harness.context->clients_copy().empty()) << c.line;
  }
}

// Starts five calls against four slots. The fifth has already paid its token while it waits, but
// is recorded only once it has a slot.
TEST(ToolPrologue, FourCallsHoldTheSlotsAndAFifthWaitsForOneToFinish) {
  ToolCallHarness harness;
  auto gate = std::make_shared<BodyGate>();
  harness.fixture().gate = gate;
  std::vector<std::future<testing::CallOutcome>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(harness.start("list_projects", "{}"));
  ASSERT_TRUE(gate->wait_entered(4));
  // Passes through the io thread before the counts are read, so that the fifth call's work queued
  // there has had its turn.
  harness.on_io([] {});
  EXPECT_EQ(gate->entered(), 4u);
  EXPECT_EQ(harness.context->tool_permits.available(), 0u);
  // All five calls took a token, 10 - 5 = 5, while only the four that hold slots are recorded.
  EXPECT_EQ(harness.tokens(), 5.0);
  EXPECT_EQ(harness.recorded_calls(), 4u);

  // Letting a single body go must be enough for the fifth to enter. Opening the gate fully at this
  // point would not show that one freed slot is what admits it.
  gate->let_go(1);
  ASSERT_TRUE(gate->wait_entered(5));
  gate->open();
  for (auto& call : calls) EXPECT_EQ(outcome_line(call.get()), kNoProjects);
  EXPECT_EQ(harness.recorded_calls(), 5u);
  EXPECT_EQ(harness.context->tool_permits.available(), 4u);
}

TEST(ToolPrologue, ABodyThatEndedGivesItsSlotBackBeforeItsCallResumes) {
  ToolCallHarness harness;
  auto gate = std::make_shared<BodyGate>();
  harness.fixture().gate = gate;
  auto call = harness.start("list_projects", "{}");
  ASSERT_TRUE(gate->wait_entered(1));
  EXPECT_EQ(harness.context->tool_permits.available(), 3u);
  // The call resumes on the io thread, which this work holds: only the body's own end
  // can give the slot back meanwhile.
  bool given_back = false;
  // The gate opens from inside the io thread's own work, which then polls up to 2000 times with a
  // pause of a millisecond. If the slot came back only when the call resumed, the loop would run
  // out and given_back would stay false.
  harness.on_io([&] {
    gate->open();
    for (int i = 0; i < 2000 && !given_back; ++i) {
      given_back = harness.context->tool_permits.available() == 4u;
      if (!given_back) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(given_back);
  EXPECT_EQ(outcome_line(call.get()), kNoProjects);
}

// Fills the four slots, queues a read and a write behind them and then stops. The queued calls
// must be answered while the slots are still taken; the running ones finish normally.
TEST(ToolPrologue, StoppingAnswersTheWaitingCallsAndLeavesTheRunningOnesAlone) {
  ToolCallHarness harness;
  auto gate = std::make_shared<BodyGate>();
  harness.fixture().gate = gate;
  std::vector<std::future<testing::CallOutcome>> running;
  for (int i = 0; i < 4; ++i) running.push_back(harness.start("list_projects", "{}"));
  ASSERT_TRUE(gate->wait_entered(4));
  auto waiting_read = harness.start("list_projects", "{}");
  auto waiting_write = harness.start("untrack_project", R"({"slug":"s"})");
  harness.on_io([] {});

  harness.stop.stop();
  // Both answers are fetched before the gate opens, so they cannot come from a slot that became
  // free.
  for (auto* waiting : {&waiting_read, &waiting_write}) {
    const auto outcome = waiting->get();
    EXPECT_EQ(outcome_line(outcome), R"(refused {"kind":"stopped"})");
    EXPECT_EQ(outcome->text, "Agent access is off");
  }
  // Needed before the running calls are collected: their bodies are still held at the gate, and
  // get would wait for them.
  gate->open();
  for (auto& call : running) EXPECT_EQ(outcome_line(call.get()), kNoProjects);
  // The two stopped calls are absent from the count, and the empty list of acts shows that the
  // queued write did nothing.
  EXPECT_EQ(harness.recorded_calls(), 4u);
  EXPECT_TRUE(harness.fixture().acts().empty());
}

// Closing the semaphore is not the same as stopping: the call ends in a JSON-RPC error and not in
// a refusal with a kind, and it is not recorded.
TEST(ToolPrologue, AClosedCallQueueIsAnErrorWithoutData) {
  ToolCallHarness harness;
  harness.context->tool_permits.close();
  EXPECT_EQ(harness.line("list_projects", "{}"), "rpc -32603 the call queue closed: semaphore closed");
  EXPECT_EQ(harness.recorded_calls(), 0u);
}

// Cancels a call whose body is already running. The body cannot be interrupted, so the slot has to
// come back from the dropped call and must not come back a second time when the body ends.
TEST(ToolPrologue, ADroppedCallGivesItsSlotBackWhileItsBodyRunsOn) {
  ToolCallHarness harness;
  auto gate = std::make_shared<BodyGate>();
  harness.fixture().gate = gate;
  auto cancel = std::make_shared<boost::asio::cancellation_signal>();
  auto dropped = harness.start("list_projects", "{}", cancel);
  ASSERT_TRUE(gate->wait_entered(1));
  EXPECT_EQ(harness.context->tool_permits.available(), 3u);

  // The signal is emitted on the io thread, where the call runs, because an asio cancellation
  // signal must not be used from two threads at once.
  harness.on_io([&] { cancel->emit(boost::asio::cancellation_type::terminal); });
  EXPECT_THROW(dropped.get(), boost::system::system_error);
  EXPECT_EQ(harness.context->tool_permits.available(), 4u);
  // The body is still held at the gate: the slot is free although the pool has one piece of work
  // left.
  EXPECT_EQ(harness.pool->unfinished(), 1u);

  // The body ends later; its answer goes nowhere, and the slot it no longer holds
  // serves the next call.
  gate->open();
  EXPECT_EQ(harness.line("list_projects", "{}"), kNoProjects);
  // Four and not five, so the late end of the dropped body did not add a slot of its own.
  EXPECT_EQ(harness.context->tool_permits.available(), 4u);
}

// A throwing body becomes a JSON-RPC error that carries the exception's text. By then the call was
// already recorded, and that is not undone, while the slot is returned.
TEST(ToolPrologue, ABodyThatThrowsIsAnErrorWithoutDataAndTheCallStaysRecorded) {
  ToolCallHarness harness;
  harness.fixture().view_fault = "boom";
  const auto outcome = harness.call("list_projects", "{}");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, -32603);
  EXPECT_TRUE(outcome.error().message.starts_with("the call did not finish: ")) << outcome.error().message;
  EXPECT_NE(outcome.error().message.find("boom"), std::string::npos) << outcome.error().message;
  // Without data there is no kind, which is what keeps this an error of the protocol and not a
  // refusal shown as a result.
  EXPECT_FALSE(outcome.error().data);
  EXPECT_EQ(harness.recorded_calls(), 1u);
  EXPECT_EQ(harness.context->tool_permits.available(), 4u);
}

// A client's name goes into the log, so control characters in it are written as escapes. Signing
// out is just a quick way to make one call log one line with the name.
TEST(ToolPrologue, AClientNameCannotForgeALogLine) {
  struct Case {
    std::string name;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a\nagent: x", "agent: a\\nagent: x called while signed out"},
      {"tab\there\x01", "agent: tab\\there\\u{1} called while signed out"},
      {"Claude Desktop", "agent: Claude Desktop called while signed out"},
  };
  for (const Case& c : cases) {
    ToolCallHarness harness;
    harness.set_client(ClientIdentity{c.name, "1"});
    harness.signed_in->store(false);
    ovik_kl::testing::LogCapture capture(kToolsTarget);
    EXPECT_EQ(harness.line("list_projects", "{}"), R"(refused {"kind":"signed-out"})");
    // Compares the whole list, so a name that split the entry into two lines would fail even if
    // the first one looked right.
    EXPECT_EQ(logged_texts(capture), std::vector<std::string>{c.logged});
  }
}

}  // namespace
}  // namespace zelto::agent
