// The push channel against a websocket cloud on 127.0.0.1, on a clock the test moves.

#include "app/src/channel/push_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/serialize.hpp>

#include "app/src/channel/tests/support/fake_websocket_cloud.hpp"
#include "app/src/channel/tests/support/manual_channel_clock.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::channel {
namespace {

using namespace std::chrono_literals;
using testing::FakeWebSocketCloud;
using testing::ManualChannelClock;

// Each event with the connected flag and the clock's time when it was sent.
class RecordingEvents final : public lib::EventSink {
 public:
  // connected is the shared flag as it stood inside the emit call, not what the payload says, so a
  // test can tell whether the flag was changed before the event went out.
  struct Sent {
    std::string name;
    std::string payload;
    bool connected;
    std::chrono::milliseconds at;
  };

  RecordingEvents(std::shared_ptr<PushChannelState> state, std::shared_ptr<ManualChannelClock> clock)
      : state_(std::move(state)), clock_(std::move(clock)) {}

  // Runs on the channel's thread while the test reads from its own. The flag and the time are
  // taken in the same call as the payload, so a later change of either can't alter the record. It
  // always reports success.
  std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back({std::string(name), boost::json::serialize(payload), state_->connected.load(),
                       clock_->since_origin()});
    }
    changed_.notify_all();
    return {};
  }

  // The ten seconds are real time, not the manual clock's, and only bound a failing test. The
  // count covers everything since construction: after one event, wait_for(2) waits for one more.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return sent_.size() >= count; });
  }
  // Returns a copy, so a test can index it without the lock while the channel goes on appending.
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::shared_ptr<PushChannelState> state_;
  std::shared_ptr<ManualChannelClock> clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
};

// Answers its reads in order, the last one again once they run out, and records the
// clock's time of each.
class ScriptedKeychain final : public email::KeychainReader {
 public:
  // answers must hold at least one entry: with none, the first read throws from at().
  ScriptedKeychain(std::vector<email::SessionRead> answers, std::shared_ptr<ManualChannelClock> clock)
      : answers_(std::move(answers)), clock_(std::move(clock)) {}

  boost::asio::awaitable<email::SessionRead> session_bearer() const override {
    email::SessionRead answer;
    {
      std::lock_guard lock(mutex_);
      // The number of reads so far picks the answer. With two answers the first read takes index
      // 0, the second index 1, and the third min(2, 1) = 1 again.
      answer = answers_.at(std::min(reads_.size(), answers_.size() - 1));
      // Recorded after the answer is chosen, because the size of this list is the index used
      // above.
      reads_.push_back(clock_->since_origin());
    }
    changed_.notify_all();
    co_return answer;
  }

  bool wait_for_reads(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return reads_.size() >= count; });
  }
  std::vector<std::chrono::milliseconds> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::vector<email::SessionRead> answers_;
  std::shared_ptr<ManualChannelClock> clock_;
  // Mutable, as are the two below, because the reader's interface is const and each read still has
  // to be recorded.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::chrono::milliseconds> reads_;
};

// The channel's debug lines reach the capture while it lives.
class DebugLines {
 public:
  // The level belongs to the shared logger, not to one capture, so it holds for every channel in
  // the scope. The destructor sets info, whatever the level was before.
  DebugLines() { ovik_kl::tracing_logger(kChannelLogTarget)->set_level(spdlog::level::debug); }
  ~DebugLines() { ovik_kl::tracing_logger(kChannelLogTarget)->set_level(spdlog::level::info); }
};

// Polls for at least ten seconds of real time (5000 tries, 2 ms apart). The whole text must match,
// and every round looks at all captured lines, so a line logged before the call counts too.
bool wait_for_line(ovik_kl::testing::LogCapture& log, const std::string& text) {
  for (int tries = 0; tries < 5000; ++tries) {
    for (const auto& line : log.lines()) {
      if (line.text == text) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Counts what is captured now, without waiting. The caller first waits for something that comes
// after the lines it wants counted.
std::size_t count_lines(ovik_kl::testing::LogCapture& log, std::string_view text) {
  std::size_t count = 0;
  for (const auto& line : log.lines()) count += line.text == text ? 1 : 0;
  return count;
}

// The channel on its own thread over a fake cloud; its task is dropped with the context.
class ChannelRun {
 public:
  // Without a cloud the URL and the local endpoint are left for the test to fill in. The tests
  // adjust app between this and start(). One clock is shared by the channel, the events and the
  // keychain, so their times can be compared.
  explicit ChannelRun(const FakeWebSocketCloud* cloud, std::vector<email::SessionRead> bearers = {std::string("s-1")})
      : clock(std::make_shared<ManualChannelClock>()),
        state(std::make_shared<PushChannelState>()),
        events(std::make_shared<RecordingEvents>(state, clock)),
        keychain(std::make_shared<ScriptedKeychain>(std::move(bearers), clock)) {
    if (cloud != nullptr) {
      app.cloud_auth_url = cloud->cloud_auth_url();
      app.local_cloud = net::LocalCloudEndpoint{"127.0.0.1", cloud->port()};
    }
    app.keychain = keychain;
    app.events = events;
    app.state = state;
    app.clock = clock;
    // A fixed fraction makes the back-off exact, so the tests can wait for a sleeper at 1600 ms
    // instead of within a range.
    app.backoff_fraction = [] { return 0.0; };
    // A ping's limit that ends apart from the next tick, so that a wait for the tick is
    // never the limit's.
    app.timings.ping_limit = 29s;
  }

  // Spawning only queues the channel; its body first runs once the thread below enters io.run(),
  // when the cancellation slot is already in place.
  void start() {
    auto channel = push_channel_start(app);
    boost::asio::co_spawn(strand, std::move(channel),
                          boost::asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr error) {
                            // Stored before ended, so whoever sees ended as true also reads the
                            // final value of failed.
                            failed.store(error != nullptr);
                            ended.store(true);
                          }));
    thread = std::thread([this] { io.run(); });
  }

  // Returns false if the channel is still running after about ten seconds of real time.
  bool wait_until_ended() const {
    for (int tries = 0; tries < 5000 && !ended.load(); ++tries) std::this_thread::sleep_for(2ms);
    return ended.load();
  }

  // The channel never ends by itself once it runs, so it is cancelled on its strand and
  // awaited: nothing it waits on is left holding its frame.
  ~ChannelRun() {
    // start() was never called, so there is no channel to cancel and no thread to join.
    if (!thread.joinable()) return;
    // A cancellation signal is not thread-safe, so it is emitted on the strand the channel runs on
    // and not from the test's thread.
    boost::asio::post(strand, [this] { stop.emit(boost::asio::cancellation_type::terminal); });
    // An expectation and not an assertion: even after a timeout the thread must be stopped and
    // joined below, since destroying a joinable std::thread ends the process.
    EXPECT_TRUE(wait_until_ended());
    work.reset();
    io.stop();
    thread.join();
  }

  // The clock and the state are declared before the events and the keychain because members are
  // initialised in this order and those two are built from them.
  std::shared_ptr<ManualChannelClock> clock;
  std::shared_ptr<PushChannelState> state;
  std::shared_ptr<RecordingEvents> events;
  std::shared_ptr<ScriptedKeychain> keychain;
  PushChannelApp app;
  std::atomic<bool> ended{false};
  std::atomic<bool> failed{false};
  // Declared ahead of the strand and the work guard, which take its executor when they are
  // initialised.
  boost::asio::io_context io;
  boost::asio::strand<boost::asio::io_context::executor_type> strand{io.get_executor()};
  boost::asio::cancellation_signal stop;
  // Keeps io.run() from returning while the channel has nothing ready to run, such as when it
  // waits on the manual clock.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

// The port is picked by the system for each fake cloud, so the expected line is built per test.
// Port 50000 and the reason "no traffic for 75s" give a line ending in ":50000 (no traffic for
// 75s); retrying".
std::string lost_line(const FakeWebSocketCloud& cloud, std::string_view reason) {
  return "push channel: lost the connection to 127.0.0.1:" + std::to_string(cloud.port()) + " (" +
         std::string(reason) + "); retrying";
}

// Both transports run the whole session: the upgrade, the cloud's close (which the
// channel answers and then tears its layer down under) and the next connection.
TEST(PushChannel, EachSessionCarriesAFreshBearerAndIsOneConnectedAndOneDisconnected) {
  for (const auto transport : {FakeWebSocketCloud::Transport::ws, FakeWebSocketCloud::Transport::wss}) {
    SCOPED_TRACE(transport == FakeWebSocketCloud::Transport::ws ? "ws" : "wss");
    // Declared before the cloud and the run, so it is destroyed last and still captures while the
    // channel is being shut down.
    ovik_kl::testing::LogCapture log(kChannelLogTarget);
    FakeWebSocketCloud cloud(transport);
    ChannelRun run(&cloud, {std::string("s-1"), std::string("s-2")});
    if (transport == FakeWebSocketCloud::Transport::wss) run.app.extra_trust_pem = cloud.certificate_pem();
    EXPECT_EQ(boost::json::serialize(channel_status_json(run.state.get())), R"({"connected":false})");
    run.start();

    ASSERT_TRUE(cloud.wait_for_connections(1));
    EXPECT_EQ(cloud.connection(0).target, "/account/ws");
    EXPECT_EQ(cloud.connection(0).headers["authorization"], "Bearer s-1");
    EXPECT_EQ(cloud.connection(0).headers["host"], "127.0.0.1:" + std::to_string(cloud.port()));
    // The cloud can finish its side of the handshake before the channel has read the reply, so the
    // flag is checked only after the channel's own event.
    ASSERT_TRUE(run.events->wait_for(1));
    EXPECT_EQ(boost::json::serialize(channel_status_json(run.state.get())), R"({"connected":true})");
    EXPECT_TRUE(wait_for_line(log, "push channel: connected to 127.0.0.1:" + std::to_string(cloud.port())));

    cloud.send_close();
    ASSERT_TRUE(wait_for_line(log, lost_line(cloud, "the cloud closed it")));
    ASSERT_TRUE(run.events->wait_for(2));
    EXPECT_EQ(boost::json::serialize(channel_status_json(run.state.get())), R"({"connected":false})");
    // The channel answered the close and ended its side, so the cloud's read ends too.
    ASSERT_TRUE(cloud.wait_for_client_gone(0));

    // One short session: the back-off with the fraction 0 is 1.6 s, then the bearer is
    // read again for the next connection.
    ASSERT_TRUE(run.clock->wait_for_sleeper_at(1600ms));
    // Moved only once the sleeper is registered. Had the clock jumped first, a sleep begun
    // afterwards would be due at 3200 ms and the second connection would not come.
    run.clock->advance_to(1600ms);
    ASSERT_TRUE(cloud.wait_for_connections(2));
    EXPECT_EQ(cloud.connection(1).headers["authorization"], "Bearer s-2");
    ASSERT_TRUE(run.events->wait_for(3));

    const auto sent = run.events->sent();
    ASSERT_EQ(sent.size(), 3u);
    // The connected column pins the order: the flag already has its new value when the matching
    // event is emitted.
    const struct {
      const char* payload;
      bool connected;
    } expected[] = {{R"({"kind":"connected"})", true}, {R"({"kind":"disconnected"})", false},
                    {R"({"kind":"connected"})", true}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].name, "sync-trigger");
      EXPECT_EQ(sent[i].payload, expected[i].payload) << i;
      EXPECT_EQ(sent[i].connected, expected[i].connected) << i;
    }
    // One read for each connection: the bearer of the first session is not used again.
    EXPECT_EQ(run.keychain->reads().size(), 2u);
  }
}

TEST(PushChannel, OverTlsTrustsOnlyWhatItsContextTrusts) {
  for (const bool trusted : {true, false}) {
  DebugLines debug;
    ovik_kl::testing::LogCapture log(kChannelLogTarget);
    FakeWebSocketCloud cloud(FakeWebSocketCloud::Transport::wss);
    ChannelRun run(&cloud);
    // The certificate is made at test time, so unless it is added here nothing vouches for it and
    // verification fails.
    if (trusted) run.app.extra_trust_pem = cloud.certificate_pem();
    run.start();
    if (trusted) {
      ASSERT_TRUE(cloud.wait_for_connections(1));
      EXPECT_EQ(cloud.connection(0).headers["authorization"], "Bearer s-1");
      ASSERT_TRUE(run.events->wait_for(1));
      EXPECT_TRUE(run.state->connected.load());
      continue;
    }
    // Refused before the websocket handshake: no session, nothing for the page, and a
    // failed attempt for the back-off.
    ASSERT_TRUE(run.clock->wait_for_sleeper_at(1600ms));
    // The back-off sleeper seen above means the attempt is over, so one pass over the log is
    // enough. Only the start and a fragment of the text are compared, as the rest is the TLS
    // library's wording.
    bool refused = false;
    for (const auto& line : log.lines()) {
      refused = refused || (line.level == spdlog::level::debug &&
                            line.text.starts_with("push channel: connect failed: ") &&
                            line.text.find("certificate verify failed") != std::string::npos);
    }
    EXPECT_TRUE(refused);
    // The fake counts a connection only after its upgrade, so zero means no request got through,
    // not that no socket was opened.
    EXPECT_EQ(cloud.connection_count(), 0u);
    EXPECT_TRUE(run.events->sent().empty());
  }
}

TEST(PushChannel, APeerThatStopsAnsweringIsDroppedALivenessSpanAfterItsLastFrame) {
  DebugLines debug;
  enum class Last { connect, text, ping };
  // The span is 75 s from the last frame received. With nothing after the connect at 0 s the drop
  // is due at 75 s; a text or a ping at 10 s moves it to 85 s.
  const struct {
    Last last;
    std::chrono::milliseconds dropped_at;
  } cases[] = {{Last::connect, 75s}, {Last::text, 85s}, {Last::ping, 85s}};
  for (const auto& c : cases) {
    ovik_kl::testing::LogCapture log(kChannelLogTarget);
    // The silent peer counts the client's pings from the raw bytes but sends no pong, which would
    // count as traffic and put the drop off.
    FakeWebSocketCloud cloud(FakeWebSocketCloud::Transport::ws, FakeWebSocketCloud::Peer::silent);
    ChannelRun run(&cloud);
    run.start();
    ASSERT_TRUE(run.events->wait_for(1));
    ASSERT_TRUE(run.clock->wait_for_sleeper_at(30s));
    if (c.last == Last::text) {
      run.clock->advance_to(10s);
      cloud.send_text("hello");
      // Even a frame the channel ignores counts as traffic. Waiting for its line makes sure it was
      // read at 10 s, before the clock moves on and would give it a later deadline.
      ASSERT_TRUE(wait_for_line(log, "push channel: ignoring an unrecognised frame"));
    } else if (c.last == Last::ping) {
      run.clock->advance_to(10s);
      cloud.send_ping();
      // The stream answers a ping itself, after the callback that moves the deadline.
      ASSERT_TRUE(cloud.wait_for_pongs(1));
    }
    // Pings go out every 30 s and stay unanswered.
    run.clock->advance_to(30s);
    ASSERT_TRUE(cloud.wait_for_pings(1));
    // This is the next ping tick. The limit of the ping sent at 30 s ends at 59 s, so it can't be
    // mistaken for it.
    ASSERT_TRUE(run.clock->wait_for_sleeper_at(60s));
    run.clock->advance_to(60s);
    ASSERT_TRUE(cloud.wait_for_pings(2));
    ASSERT_TRUE(run.clock->wait_for_sleeper_at(c.dropped_at)) << c.dropped_at.count();
    // Neither 75 s nor 85 s is a ping tick (90 s) or the second ping's limit (89 s), so the
    // sleeper found there is the liveness deadline.
    run.clock->advance_to(c.dropped_at);
    ASSERT_TRUE(wait_for_line(log, lost_line(cloud, "no traffic for 75s")));
    ASSERT_TRUE(run.events->wait_for(2));
    const auto sent = run.events->sent();
    EXPECT_EQ(sent[1].payload, R"({"kind":"disconnected"})");
    EXPECT_EQ(sent[1].at, c.dropped_at);
  }
}

TEST(PushChannel, OnlyANudgeFrameStartsAPushRunOfTheMailSource) {
  DebugLines debug;
  // Each entry misses in one way: a version that is a string, another version number, an empty
  // source id, no type, and text that is not JSON.
  const char* ignored[] = {
      R"({"v":"1","type":"sync-nudge","sourceId":"gmail"})",
      R"({"v":2,"type":"sync-nudge","sourceId":"gmail"})",
      R"({"v":1,"type":"sync-nudge","sourceId":""})",
      R"({"v":1,"sourceId":"gmail"})",
      "not json",
  };
  ovik_kl::testing::LogCapture log(kChannelLogTarget);
  runner::testing::RunnerFixture fixture;
  fixture.register_source();
  FakeWebSocketCloud cloud;
  ChannelRun run(&cloud);
  run.app.runner = [&] { return fixture.runner; };
  run.start();
  ASSERT_TRUE(run.events->wait_for(1));
  for (const char* frame : ignored) cloud.send_text(frame);
  // Accepted despite the other key order, the extra member and a source id that is not the mail
  // source's: the run that starts is still for gmail.
  cloud.send_text(R"({"type":"sync-nudge","sourceId":"any","v":1,"more":true})");

  ASSERT_TRUE(wait_for_line(log, "push nudge: gmail reads on " + runner::testing::run_id_of(1)));
  // No wait is needed: the frames arrive in the order sent and the nudge came last, so all the
  // ignored ones were handled before its line.
  EXPECT_EQ(count_lines(log, "push channel: ignoring an unrecognised frame"), std::size(ignored));
  const auto state = fixture.runner->source_state("gmail");
  ASSERT_TRUE(state && state->current);
  EXPECT_EQ(state->current->reason, runner::Reason::push);
}

TEST(PushChannel, ANudgeWithoutARunnerOrRefusedByItIsLoggedAndTheChannelReadsOn) {
  runner::testing::RunnerFixture empty;  // nothing registered
  // Three ways for a nudge to find no taker: the callable returns null, no callable is set at all,
  // and a runner exists but has no such source.
  const struct {
    std::function<std::shared_ptr<runner::Runner>()> runner;
    std::string line;
  } cases[] = {
      {[] { return std::shared_ptr<runner::Runner>(); }, "push nudge: the connector layer is not running; notice dropped"},
      {{}, "push nudge: the connector layer is not running; notice dropped"},
      {[&] { return empty.runner; }, "push nudge: sync refused: gmail: no such source"},
  };
  for (const auto& c : cases) {
    ovik_kl::testing::LogCapture log(kChannelLogTarget);
    FakeWebSocketCloud cloud;
    ChannelRun run(&cloud);
    run.app.runner = c.runner;
    run.start();
    ASSERT_TRUE(run.events->wait_for(1));
    cloud.send_text(R"({"v":1,"type":"sync-nudge","sourceId":"gmail"})");
    ASSERT_TRUE(wait_for_line(log, c.line));
    // The notice is lost but the connection is kept.
    EXPECT_TRUE(run.state->connected.load());
  }
}

TEST(PushChannel, WithoutASessionItLooksEveryThirtySecondsAndASignInWakesItAtOnce) {
  FakeWebSocketCloud cloud;
  // No session, then a failed read, then no session again: the failed read is followed by the same
  // thirty-second wait as the missing session.
  ChannelRun run(&cloud, {std::optional<std::string>(), std::unexpected(std::string("the keychain is locked")),
                          std::optional<std::string>()});
  run.start();
  ASSERT_TRUE(run.keychain->wait_for_reads(1));
  ASSERT_TRUE(run.clock->wait_for_sleeper_at(30s));
  run.clock->advance_to(30s);
  ASSERT_TRUE(run.keychain->wait_for_reads(2));
  ASSERT_TRUE(run.clock->wait_for_sleeper_at(60s));
  // Called only after the sleeper at 60 s is registered, so there is a wait to cut short. The
  // clock is not moved again, so a third read can come only from the wake.
  push_channel_wake(run.state.get());
  ASSERT_TRUE(run.keychain->wait_for_reads(3));
  // The third read at 30 s, not 60 s, shows that the wake ended the wait early.
  EXPECT_EQ(run.keychain->reads(), (std::vector<std::chrono::milliseconds>{0s, 30s, 30s}));
  EXPECT_EQ(cloud.connection_count(), 0u);
  EXPECT_TRUE(run.events->sent().empty());
}

TEST(PushChannel, AStartCheckThatFailsEndsTheChannelWithItsLine) {
  // The third case shows that the websocket URL keeps the host but replaces the path of the auth
  // URL. In the last, the loopback URL and the allowed local endpoint differ in port, so the
  // channel refuses to send a credential there.
  const struct {
    std::optional<std::string> cloud;
    std::optional<net::LocalCloudEndpoint> local;
    spdlog::level::level_enum level;
    std::string line;
  } cases[] = {
      {std::nullopt, std::nullopt, spdlog::level::warn, "push channel not started: no cloud auth URL is configured"},
      {"ftp://files.example.com/x", std::nullopt, spdlog::level::warn,
       "push channel not started: ftp://files.example.com/x is not an http(s) URL"},
      {"https://evil.example.com/auth", std::nullopt, spdlog::level::err,
       "push channel not started: url_not_allowed: https://evil.example.com/account/ws"},
      {"http://127.0.0.1:8787", net::LocalCloudEndpoint{"127.0.0.1", 9999}, spdlog::level::err,
       "push channel not started: url_not_allowed: no local service may be given a credential"},
  };
  for (const auto& c : cases) {
    ovik_kl::testing::LogCapture log(kChannelLogTarget);
    ChannelRun run(nullptr);
    run.app.cloud_auth_url = c.cloud;
    run.app.local_cloud = c.local;
    run.start();
    EXPECT_TRUE(run.wait_until_ended()) << c.line;
    // A refused start is a normal return with a log line, not an exception out of the channel.
    EXPECT_FALSE(run.failed.load()) << c.line;
    // Taken once, without polling, because the channel has already ended. Exactly one line is
    // allowed, so a retry or a second message would fail the test.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].text, c.line);
    // The checks come before the first keychain read, so a refused configuration never touches the
    // bearer.
    EXPECT_TRUE(run.keychain->reads().empty());
  }
}

}  // namespace
}  // namespace zelto::channel
