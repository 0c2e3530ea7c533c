/*
 * Checks how a broadcast channel delivers from one sender to several receivers: what a new
 * subscriber sees, what a slow one loses, and how closing reaches those still reading. Most tests
 * send first and then drain a receiver with non-waiting polls, comparing the answers as short
 * strings, so lag, empty and closed sit in the same ordered list as the events. The last test uses
 * the awaiting receive while several threads send.
 */
#include "kl/runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;

// The number goes into both the key and seq, so a described event such as d2:note:2#2 shows that
// the two stayed together.
AppendEvent event(std::uint64_t seq) { return {"note", fmt::format("d2:note:{}", seq), seq}; }

std::string describe(const Received& got) {
  if (got) return fmt::format("{}#{}", got->key, got->seq);
  switch (got.error().kind) {
    case ReceiveError::Kind::lagged: return fmt::format("lagged({})", got.error().missed);
    case ReceiveError::Kind::empty: return "empty";
    case ReceiveError::Kind::closed: return "closed";
  }
  return "?";
}

// Polls until the receiver answers empty or closed, describing every answer.
std::vector<std::string> drain(BroadcastReceiver& receiver) {
  std::vector<std::string> out;
  for (;;) {
    Received got = receiver.try_receive();
    out.push_back(describe(got));
    // Lag is an answer in the middle of the stream: the receiver still has retained events to
    // give, so polling goes on after it.
    if (!got && got.error().kind != ReceiveError::Kind::lagged) return out;
  }
}

TEST(Broadcast, ReceiversGetOnlyEventsSentAfterTheySubscribed) {
  BroadcastSender sender;
  EXPECT_EQ(sender.send(event(1)), 0u);  // nobody listens: dropped
  BroadcastReceiver early = sender.subscribe();
  EXPECT_EQ(sender.send(event(2)), 1u);
  BroadcastReceiver late = sender.subscribe();
  EXPECT_EQ(sender.send(event(3)), 2u);

  EXPECT_EQ(drain(early), (std::vector<std::string>{"d2:note:2#2", "d2:note:3#3", "empty"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"d2:note:3#3", "empty"}));
}

TEST(Broadcast, AReceiverMoreThanCapacityBehindIsToldHowManyItMissed) {
  BroadcastSender sender;  // capacity 1024
  BroadcastReceiver receiver = sender.subscribe();
  // One event more than the capacity of 1024 pushes out number 1, so the receiver is told of one
  // loss and then reads 2 to 1025.
  for (std::uint64_t seq = 1; seq <= 1025; ++seq) sender.send(event(seq));

  std::vector<std::string> expected{"lagged(1)"};
  for (std::uint64_t seq = 2; seq <= 1025; ++seq)
    expected.push_back(fmt::format("d2:note:{}#{}", seq, seq));
  expected.push_back("empty");
  EXPECT_EQ(drain(receiver), expected);
}

TEST(Broadcast, ALaggedReceiverGoesOnWithTheOldestRetained) {
  BroadcastSender sender(4);
  BroadcastReceiver receiver = sender.subscribe();
  sender.send(event(1));
  ASSERT_EQ(describe(receiver.try_receive()), "d2:note:1#1");
  // Ten events, 2 to 11, arrive after the receiver has read 1. The buffer keeps the last four, 8
  // to 11, so the lag is 10 - 4 = 6; event 1 was read and does not count as missed.
  for (std::uint64_t seq = 2; seq <= 11; ++seq) sender.send(event(seq));

  EXPECT_EQ(drain(receiver), (std::vector<std::string>{"lagged(6)", "d2:note:8#8", "d2:note:9#9",
                                                       "d2:note:10#10", "d2:note:11#11",
                                                       "empty"}));
}

TEST(Broadcast, ReceiversDrainWhatIsLeftThenSeeClosedWhenTheSenderGoes) {
  auto sender = std::make_unique<BroadcastSender>();
  BroadcastReceiver receiver = sender->subscribe();
  sender->send(event(1));
  sender->send(event(2));
  sender.reset();

  EXPECT_EQ(drain(receiver), (std::vector<std::string>{"d2:note:1#1", "d2:note:2#2", "closed"}));
  EXPECT_EQ(describe(receiver.try_receive()), "closed");
}

TEST(Broadcast, AnAsyncReceiverGetsEverySendFromManyThreadsInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;  // all of them fit in the capacity: nothing may be lost
  BroadcastSender sender;
  BroadcastReceiver receiver = sender.subscribe();

  // The consumer thread writes these two without a lock, so the test may read them only after
  // joining it.
  std::vector<std::string> received;
  bool ended_closed = false;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          Received got = co_await receiver.async_receive();
          if (!got) {
            ended_closed = got.error().kind == ReceiveError::Kind::closed;
            co_return;
          }
          received.push_back(got->key);
        }
      },
      asio::detached);
  // The time limit turns a close that never arrives into a failed ended_closed check instead of a
  // test that hangs.
  std::thread consumer([&] { io.run_for(std::chrono::seconds(60)); });

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&sender, t] {
      for (int i = 0; i < kPerThread; ++i)
        sender.send({"note", fmt::format("{}:{}", t, i), static_cast<std::uint64_t>(i)});
    });
  for (auto& writer : writers) writer.join();
  // Closing after every writer has joined puts all 800 events ahead of the close, so the receiver
  // must get them before it sees closed.
  sender.close();
  consumer.join();

  ASSERT_TRUE(ended_closed);
  std::vector<std::vector<std::string>> per_thread(kThreads);
  // The key starts with the writer's number, so 2:17 goes to list 2. One digit is read, which
  // limits kThreads to ten. Order between writers is left open; order within each one is checked.
  for (const auto& key : received) per_thread[key[0] - '0'].push_back(key);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> expected;
    for (int i = 0; i < kPerThread; ++i) expected.push_back(fmt::format("{}:{}", t, i));
    EXPECT_EQ(per_thread[t], expected) << "writer " << t;
  }
}

}  // namespace
}  // namespace ovik_kl::engine
