// The interrupt forwarder of `sources sync` with real signals sent to this process: the
// kinds in the order sent, back-pressure without loss, a failed SIGTERM registration, a
// receiver that goes away, and the follow-up wait over a closed channel.

#include "app/src/bin/zelto/runtime/interrupt_forwarder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/src/bin/zelto/sources/source_sync.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "app/src/bin/zelto/runtime/tool_runtime.hpp"

namespace zelto::cli {
namespace {

namespace asio = boost::asio;

/// Counts what the forwarder put on the channel, so that the next signal is sent only
/// once the last one went through (two deliveries of one signal may merge otherwise).
class ForwardedCount {
 public:
  ForwarderSeams seams() {
    ForwarderSeams seams;
    seams.sent = [this](InterruptKind) {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
    return seams;
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

class InterruptForwarder : public ::testing::Test {
 protected:
  std::optional<InterruptKind> receive(InterruptReceiver& receiver) {
    return asio::co_spawn(strand, receiver.receive(), asio::use_future).get();
  }

  ToolRuntime runtime;
  asio::any_io_executor strand = asio::make_strand(runtime.executor());
  ForwardedCount forwarded;
};

void raise_here(int number) { ASSERT_EQ(::kill(::getpid(), number), 0); }

TEST_F(InterruptForwarder, KindsArriveInTheOrderTheSignalsCame) {
  InterruptReceiver receiver = start_interrupt_forwarder(strand, forwarded.seams());
  raise_here(SIGTERM);
  ASSERT_TRUE(forwarded.wait_for(1));
  raise_here(SIGINT);
  ASSERT_TRUE(forwarded.wait_for(2));
  EXPECT_EQ(receive(receiver), std::optional(InterruptKind::terminate));
  EXPECT_EQ(receive(receiver), std::optional(InterruptKind::interrupt));
}

TEST_F(InterruptForwarder, AFullChannelHoldsTheFifthSignalUntilOneIsTaken) {
  InterruptReceiver receiver = start_interrupt_forwarder(strand, forwarded.seams());
  const std::vector<int> signals{SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM};
  for (std::size_t i = 0; i < 4; ++i) {
    raise_here(signals[i]);
    ASSERT_TRUE(forwarded.wait_for(i + 1));
  }
  raise_here(signals[4]);
  // The fifth waits in its send for room; taking one lets it through.
  EXPECT_EQ(receive(receiver), std::optional(InterruptKind::terminate));
  ASSERT_TRUE(forwarded.wait_for(5));
  std::vector<InterruptKind> rest;
  for (int i = 0; i < 4; ++i) rest.push_back(receive(receiver).value_or(InterruptKind::interrupt));
  EXPECT_EQ(rest, (std::vector<InterruptKind>{InterruptKind::interrupt, InterruptKind::terminate,
                                              InterruptKind::interrupt, InterruptKind::terminate}));
}

TEST_F(InterruptForwarder, WithoutSigtermCtrlCIsStillForwarded) {
  ForwarderSeams seams = forwarded.seams();
  std::vector<int> asked;
  seams.registration_fault = [&asked](int number) -> std::optional<boost::system::error_code> {
    asked.push_back(number);
    if (number == SIGTERM) return boost::system::error_code(EINVAL, boost::system::system_category());
    return std::nullopt;
  };
  InterruptReceiver receiver = start_interrupt_forwarder(strand, seams);
  EXPECT_EQ(asked, (std::vector<int>{SIGINT, SIGTERM}));
  raise_here(SIGINT);
  ASSERT_TRUE(forwarded.wait_for(1));
  EXPECT_EQ(receive(receiver), std::optional(InterruptKind::interrupt));
}

TEST_F(InterruptForwarder, WithoutCtrlCTheChannelClosesAndNothingIsSent) {
  ForwarderSeams seams = forwarded.seams();
  seams.registration_fault = [](int) -> std::optional<boost::system::error_code> {
    return boost::system::error_code(EINVAL, boost::system::system_category());
  };
  InterruptReceiver receiver = start_interrupt_forwarder(strand, seams);
  EXPECT_EQ(receive(receiver), std::nullopt);
}

TEST_F(InterruptForwarder, TheNextSignalAfterTheReceiverWentEndsTheForwarder) {
  ForwarderSeams seams = forwarded.seams();
  // The forwarder's seams go with it: the token's last holder is the forwarder.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  seams.sent = [token, sent = seams.sent](InterruptKind kind) { sent(kind); };
  token.reset();
  {
    InterruptReceiver receiver = start_interrupt_forwarder(strand, std::move(seams));
    raise_here(SIGINT);
    ASSERT_TRUE(forwarded.wait_for(1));
  }
  EXPECT_FALSE(alive.expired());
  raise_here(SIGINT);
  for (int i = 0; i < 6000 && !alive.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(alive.expired());
}

TEST(FollowUpWait, AClosedChannelLeavesTheFollowUpWaitToEndTheRace) {
  testing::ToolRun run;
  asio::any_io_executor strand = asio::make_strand(run.runtime.executor());
  ForwarderSeams seams;
  seams.registration_fault = [](int) -> std::optional<boost::system::error_code> {
    return boost::system::error_code(EINVAL, boost::system::system_category());
  };
  InterruptReceiver receiver = start_interrupt_forwarder(strand, seams);
  // No engine is open: the follow-up wait ends at once.
  auto outcome = asio::co_spawn(strand, poll_command_or_interrupt(run.context, receiver), asio::use_future).get();
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_EQ(run.output.err_text(), "");
}

}  // namespace
}  // namespace zelto::cli
