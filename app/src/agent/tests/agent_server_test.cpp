/*
 * Tests the agent's socket server from its bookkeeping up to its shutdown. The client registry and
 * the rate bucket are driven with instants chosen by the test, so they need no sleeping. The
 * remaining tests run serve over real Unix sockets in a TempDir, with AgentSocketClient at the
 * other end and an answered initialize as the sign that a connection is served. Two of them start
 * serve on their own io_context, because they need a socket that cannot accept or a task they can
 * abort. The shutdown tests check that serve ends only after its connections and that its socket
 * file goes with it.
 */
#include "app/src/agent/agent_server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/src/agent/agent_socket.hpp"
#include "app/src/agent/mcp_identity.hpp"
#include "app/src/agent/tests/support/agent_server_harness.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/runtime/abortable_task.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::agent {
namespace agent_server_test {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using ovik_kl::testing::TempDir;
using testing::AgentSocketClient;
using testing::initialize_line;
using testing::kHangGuard;
using testing::RunningAgentServer;

fs::path socket_in(const TempDir& home) { return agent_socket_path(home.path() / "works.quenth.zelto"); }

// lstat looks at the entry itself without following a link, and needs no listener behind the
// socket file.
bool file_exists(const fs::path& path) {
  struct stat file {};
  return ::lstat(path.c_str(), &file) == 0;
}

// Offers no tools, for tests that go no further than the handshake.
class EmptyTools final : public ToolHandler {
 public:
  json::array list_tools() const override { return {}; }
  boost::asio::awaitable<std::expected<ToolResult, ToolError>> call_tool(std::string, json::value,
                                                                         std::shared_ptr<const McpPeer>) override {
    co_return tool_success_result(json::object{});
  }
};

ToolServiceFactory empty_tools() {
  return [](std::shared_ptr<AgentServerContext>, StopSignal) { return std::make_shared<EmptyTools>(); };
}

// The connection is served: its initialize is answered with a result.
bool initializes(AgentSocketClient& client, int id = 1) {
  // An error answer would carry the same id, so the "result" member is what shows success. No
  // answer at all also counts as not served.
  client.send(initialize_line(id));
  const auto answer = client.read_answer(id);
  return answer && answer->contains("result");
}

// ---- the registry of calling clients and the rate bucket

system_clock::time_point utc(int y, unsigned m, unsigned d, hours h, minutes min, seconds s,
                             nanoseconds fraction = 0ns) {
  // The sum has nanosecond precision, and its implicit conversion to system_clock::time_point
  // compiles only where that clock ticks at least that finely.
  return sys_days{year{y} / month{m} / day{d}} + h + min + s + fraction;
}

TEST(AgentClientRegistry, CountsEachNameAndVersionByUtcDayWithExactInstants) {
  struct Call {
    std::string name;
    std::string version;
    system_clock::time_point at;
  };
  struct Case {
    std::string_view what;
    std::vector<Call> calls;
    std::vector<kl::AgentClient> expected;
  };
  // In the first case the calls of 9 March bring the count to 2, and the one a nanosecond after
  // midnight starts again at 1. In the second, "c" version "2" is called at 0 s and 3.25 s: it
  // keeps its first place in the list, with count 2 and the later instant.
  const std::vector<Case> cases = {
      {"the first call after midnight UTC starts the day's count again",
       {{"c", "1", utc(2025, 3, 9, 23h, 58min, 0s)},
        {"c", "1", utc(2025, 3, 9, 23h, 59min, 0s)},
        {"c", "1", utc(2025, 3, 10, 0h, 0min, 0s, 1ns)}},
       {{"c", "1", "2025-03-10T00:00:00.000000001+00:00", 1}}},
      {"same name, other version (or other case) is another client, in order of first call",
       {{"c", "2", utc(2025, 3, 9, 8h, 0min, 0s)},
        {"c", "1", utc(2025, 3, 9, 8h, 0min, 1s)},
        {"C", "1", utc(2025, 3, 9, 8h, 0min, 2s)},
        {"c", "2", utc(2025, 3, 9, 8h, 0min, 3s, 250ms)}},
       {{"c", "2", "2025-03-09T08:00:03.250+00:00", 2},
        {"c", "1", "2025-03-09T08:00:01+00:00", 1},
        {"C", "1", "2025-03-09T08:00:02+00:00", 1}}},
      {"fractions take 3, 6 or 9 digits, as few as show the instant",
       {{"ms", "0", utc(1999, 12, 31, 7h, 5min, 9s, 120ms)},
        {"us", "0", utc(1999, 12, 31, 7h, 5min, 9s, 250us)},
        {"ns", "0", utc(1999, 12, 31, 7h, 5min, 9s, 123456789ns)}},
       {{"ms", "0", "1999-12-31T07:05:09.120+00:00", 1},
        {"us", "0", "1999-12-31T07:05:09.000250+00:00", 1},
        {"ns", "0", "1999-12-31T07:05:09.123456789+00:00", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto context = new_agent_server(kl::KlApp{}, std::make_shared<std::atomic<bool>>(true), 1000);
    // Checked before the calls, so that the permit found afterwards must come from recording them.
    EXPECT_FALSE(context->changed.has_permit());
    for (const Call& call : c.calls) record_client_call(*context, call.name, call.version, call.at);
    EXPECT_EQ(context->clients_copy(), c.expected);
    EXPECT_TRUE(context->changed.has_permit()) << "every record marks the change";
  }
}

TEST(AgentRateBucket, TenTokensRefilledAtOnePerSecondAndNeverMore) {
  // An empty wait means that the token was granted; otherwise it is the time until the next one is
  // there.
  struct Take {
    milliseconds at;  // after the bucket was made
    std::optional<nanoseconds> wait;
  };
  const auto ten_at = [](milliseconds at) { return std::vector<Take>(10, Take{at, std::nullopt}); };
  const auto then = [](std::vector<Take> steps, std::vector<Take> more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  struct Case {
    std::string_view what;
    std::vector<Take> takes;
  };
  // After ten takes at 0 the bucket is empty. At 2.5 s it has regained 2.5 tokens: two pass, and
  // the half that is left gives a wait of 500 ms. In the last case the clock falls from 5 s to 2 s
  // and adds nothing, but refilling then counts from 2 s, so at 2.5 s half a token is there and
  // 500 ms remain.
  const std::vector<Case> cases = {
      {"ten at once pass; the eleventh waits what is left of a second, and waiting takes nothing",
       then(ten_at(0ms), {{250ms, 750ms}, {250ms, 750ms}})},
      {"a second after the ten, one passes again", then(ten_at(0ms), {{250ms, 750ms}, {1000ms, {}}, {1000ms, 1s}})},
      {"2.5 seconds later exactly two pass", then(ten_at(0ms), {{2500ms, {}}, {2500ms, {}}, {2500ms, 500ms}})},
      {"a long pause fills the bucket to ten, never more", then(then(ten_at(0ms), ten_at(1h)), {{1h, 1s}})},
      {"a clock that goes backwards adds nothing", then(ten_at(5s), {{2s, 1s}, {2500ms, 500ms}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The real clock is read once as a base; later instants are offsets from it, so the hour-long
    // pause takes no time.
    const steady_clock::time_point made = steady_clock::now();
    RateBucket bucket(made);
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
      EXPECT_EQ(rate_limit_take(bucket, made + c.takes[i].at), c.takes[i].wait) << "take " << i;
    }
  }
}

// ---- the accept loop over the real socket

TEST(AgentServe, PeersOfAnotherUserAreClosedWithoutAByteAndLogged) {
  TempDir home;
  const fs::path path = socket_in(home);
  ovik_kl::testing::LogCapture capture(kAgentServerLogTarget);
  std::atomic<int> handlers_built{0};
  // The server is told to expect a user id one above the real one, which makes the test's own
  // connections look foreign.
  RunningAgentServer server(path, ::getuid() + 1, [&](std::shared_ptr<AgentServerContext>, StopSignal) {
    ++handlers_built;
    return std::make_shared<EmptyTools>();
  });

  for (int i = 0; i < 3; ++i) {
    AgentSocketClient client(path);
    EXPECT_EQ(client.read_to_end(), "") << "connection " << i;
  }
  // No handler was built, so the peer is turned away before the tool factory is called.
  EXPECT_EQ(handlers_built.load(), 0);
  // The id in the message is that of the connecting peer, here the test process, not the one the
  // server expects.
  const std::string expected = "agent: closed a connection from another user (" + std::to_string(::getuid()) + ")";
  int logged = 0;
  for (const auto& line : capture.lines()) {
    if (line.text != expected) continue;
    EXPECT_EQ(line.level, spdlog::level::info);
    ++logged;
  }
  EXPECT_EQ(logged, 3);
}

TEST(AgentServe, AStopDuringThePauseAfterAFailedAcceptEndsServeWithoutAcceptingAgain) {
  TempDir home;
  const fs::path path = socket_in(home);
  ASSERT_TRUE(ensure_socket_dir(path));
  // Bound but never listening: every accept on it fails at once.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct stat file {};
  // The socket was bound by hand, so its device and inode must be read here to build the
  // BoundAgentSocket that serve takes over.
  ASSERT_EQ(::lstat(path.c_str(), &file), 0);

  ovik_kl::testing::LogCapture capture(kAgentServerLogTarget);
  // Each failed accept logs one such line, so the count tells how often accept was tried.
  auto failed_accepts = [&] {
    return std::ranges::count_if(capture.lines(), [](const ovik_kl::testing::LoggedLine& line) {
      return line.text.starts_with("agent: accept failed (");
    });
  };
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  StopSignal stop;
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  // A pause far longer than the test: serve ends within the guard only when the stop
  // ends the pause.
  auto context = new_agent_server({}, nullptr, ::getuid());
  // Set before serve is spawned, so the first failure already meets the long pause.
  context->accept_failure_pause = std::chrono::hours(24);
  boost::asio::co_spawn(io, serve(BoundAgentSocket(fd, path, file.st_dev, file.st_ino), context, stop, empty_tools()),
                        [&](std::exception_ptr) { ended.set_value(); });
  std::thread runner([&] { io.run(); });

  const auto guard = steady_clock::now() + kHangGuard;
  while (failed_accepts() == 0 && steady_clock::now() < guard) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(failed_accepts(), 1);
  // The stop comes inside the pause: serve ends at it, not once the pause is over.
  stop.stop();
  const bool ended_in_the_pause = ended_future.wait_for(kHangGuard) == std::future_status::ready;
  if (!ended_in_the_pause) {
    // The pause would keep io.run() busy for a day. Stopping the context lets the thread be
    // joined, and destroying a thread that is still joinable would terminate the process.
    io.stop();
    runner.join();
    FAIL() << "serve waited out the pause after the stop";
  }
  EXPECT_EQ(failed_accepts(), 1) << "no accept after the stop";
  for (const auto& line : capture.lines()) {
    if (line.text.starts_with("agent: accept failed (")) {
      EXPECT_EQ(line.level, spdlog::level::warn);
    }
  }
  EXPECT_FALSE(file_exists(path)) << "the socket file goes with the listener";
  // run() returns only when no work is left, so the guard has to go before the join.
  work.reset();
  runner.join();
}

TEST(AgentServe, The33rdConnectionWaitsUntilOneOfThe32Closes) {
  TempDir home;
  const fs::path path = socket_in(home);
  RunningAgentServer server(path, ::getuid(), empty_tools());

  std::vector<std::unique_ptr<AgentSocketClient>> idle;
  // Waiting for each initialize to be answered makes sure that the connection really holds one of
  // the places before the next is opened.
  for (std::size_t i = 0; i < kMaxAgentConnections; ++i) {
    idle.push_back(std::make_unique<AgentSocketClient>(path));
    ASSERT_TRUE(initializes(*idle.back())) << "connection " << i;
  }
  AgentSocketClient late(path);  // accepted by the kernel, in the listen queue
  late.send(initialize_line(1));
  // Connecting and sending succeed from the listen queue alone, so silence is the sign that the
  // server has not taken this connection up.
  EXPECT_FALSE(late.receives_within(300ms));

  idle.front()->close();
  // The request sent while waiting is answered without being sent again.
  const auto answer = late.read_answer(1);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->contains("result"));
}

// Tool calls that hold their connection on a blocking body that no cancellation ends,
// as a real tool body on the blocking pool does.
struct HeldCalls {
  // Guards the two counts and the flag, which are shared by the test thread, the coroutines and
  // the pool threads.
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool released = false;

  // The predicate runs with the mutex held, so it may read the fields directly but must not lock
  // again. Returns false if it still does not hold after kHangGuard.
  template <class Predicate>
  bool wait_for(Predicate ready) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kHangGuard, ready);
  }
  // The flag stays set, so a call that reaches its wait later passes at once.
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Keeps only a reference to the pool, so the pool must outlive the handler and its calls.
class HeldTools final : public ToolHandler {
 public:
  HeldTools(std::shared_ptr<HeldCalls> calls, ovik_kl::engine::BlockingPool& pool)
      : calls_(std::move(calls)), pool_(pool) {}
  json::array list_tools() const override { return {}; }
  boost::asio::awaitable<std::expected<ToolResult, ToolError>> call_tool(std::string, json::value,
                                                                         std::shared_ptr<const McpPeer>) override {
    // The local copy keeps the shared state alive across the suspension; nothing after the
    // co_await touches the handler itself.
    auto calls = calls_;
    {
      // The lock ends with this block because a mutex must be released by the thread that took it,
      // and the coroutine may resume on another.
      std::lock_guard lock(calls->mutex);
      ++calls->started;
      calls->changed.notify_all();
    }
    auto held = pool_.run(
        [calls] {
          std::unique_lock lock(calls->mutex);
          calls->changed.wait(lock, [&] { return calls->released; });
        },
        ovik_kl::engine::OnCancel::wait_for_work);
    co_await std::move(held);
    {
      std::lock_guard lock(calls->mutex);
      // Counted only once the blocking body has returned, so finished tells how many calls ran to
      // their end.
      ++calls->finished;
    }
    co_return tool_success_result(json::object{});
  }

 private:
  std::shared_ptr<HeldCalls> calls_;
  ovik_kl::engine::BlockingPool& pool_;
};

TEST(AgentServe, AStopWhileCallsRunReturnsOnlyAfterTheLastConnectionEnded) {
  TempDir home;
  const fs::path path = socket_in(home);
  // Both calls block a pool thread until the release, so the pool needs at least two.
  ovik_kl::engine::BlockingPool pool(4);
  auto calls = std::make_shared<HeldCalls>();
  // A value no count can take, which tells a callback that never ran from one that saw no finished
  // call.
  int finished_when_serve_ended = -1;
  RunningAgentServer server(
      path, ::getuid(),
      [&](std::shared_ptr<AgentServerContext>, StopSignal) { return std::make_shared<HeldTools>(calls, pool); },
      [&] {
        // Takes the count at the moment serve ends; reading it later from the test could hide an
        // end that came too early.
        std::lock_guard lock(calls->mutex);
        finished_when_serve_ended = calls->finished;
      });

  AgentSocketClient first(path);
  AgentSocketClient second(path);
  for (AgentSocketClient* client : {&first, &second}) {
    ASSERT_TRUE(initializes(*client));
    client->send(testing::kInitializedLine);
    client->send(testing::tools_call_line(2, "search", R"({"query":"x"})"));
  }
  // Both calls must be inside their blocking body before the stop, or there would be nothing for
  // it to wait for.
  ASSERT_TRUE(calls->wait_for([&] { return calls->started == 2; }));

  server.stop();
  EXPECT_FALSE(server.ended()) << "two calls still run";
  calls->release();
  ASSERT_TRUE(server.wait_ended());
  EXPECT_EQ(finished_when_serve_ended, 2);
  EXPECT_FALSE(file_exists(path)) << "the socket file goes when serve ends";
}

TEST(AgentServe, AnOldListenerEndingAfterANewBindLeavesTheNewSocketServing) {
  TempDir home;
  const fs::path path = socket_in(home);
  // Held by pointer so that the old server can be destroyed while the new one is still running.
  auto old_server = std::make_unique<RunningAgentServer>(path, ::getuid(), empty_tools());
  // The new start takes the old listener's file for a left-over and binds anew.
  RunningAgentServer new_server(path, ::getuid(), empty_tools());

  old_server->stop();
  ASSERT_TRUE(old_server->wait_ended());
  old_server.reset();

  struct stat file {};
  // The path must still lead to the new server's file. A clean-up that went by the path alone
  // would have removed it when the old listener ended.
  ASSERT_EQ(::lstat(path.c_str(), &file), 0);
  EXPECT_EQ(file.st_ino, new_server.inode());
  AgentSocketClient client(path);
  EXPECT_TRUE(initializes(client));

  new_server.stop();
  ASSERT_TRUE(new_server.wait_ended());
  EXPECT_FALSE(file_exists(path));
}

TEST(AgentServe, AnAbortedServeRemovesItsSocketFileWithoutAStop) {
  TempDir home;
  const fs::path path = socket_in(home);
  auto bound = bind_agent_socket(path);
  ASSERT_TRUE(bound) << bound.error();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  // Declared const and never stopped, so the end of serve can be put down to the abort.
  const StopSignal never_stopped;
  const auto context = new_agent_server(kl::KlApp{}, std::make_shared<std::atomic<bool>>(true), ::getuid());
  const auto task =
      ovik_kl::engine::spawn_abortable(io.get_executor(), serve(std::move(*bound), context, never_stopped, empty_tools()));
  {
    // The client stays connected during the abort, so serve has to end with a connection still
    // open.
    AgentSocketClient client(path);
    EXPECT_TRUE(initializes(client));
    // A task dropped by its owner (the stop's time limit passed, or the runtime goes)
    // ends in its abort, not through the stop signal, and still cleans up.
    task.abort();
    EXPECT_TRUE(task.wait(kHangGuard));
  }
  EXPECT_FALSE(file_exists(path));
  EXPECT_FALSE(never_stopped.stopped());

  // Without the guard both threads leave run() once the remaining work is done, which the joins
  // depend on.
  work.reset();
  for (auto& thread : threads) thread.join();
}

}  // namespace agent_server_test
}  // namespace zelto::agent
