/*
 * Drives one MCP session over a real socket pair and checks the lines it answers, the log lines it
 * leaves and the moment it returns. The session runs as a coroutine on a small thread pool, while
 * the test thread holds the other end of the socket and reads and writes whole JSON-RPC lines.
 * Tool calls go to a stub whose waiting calls are released by the test, so the order in which
 * calls finish is chosen and not left to timing. Both the stub and the session's completion write
 * to one shared event list, which lets a test wait for a step and compare the order afterwards.
 * Most tests must initialize the session first, because other requests before that can end the
 * connection.
 */
#include "app/src/agent/mcp_session.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/src/agent/tests/server_log_capture.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace mcp_session_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long a test waits for something that must happen before it calls it a hang.
constexpr auto kHangGuard = 30s;

// What the stub saw, in order, for the tests to wait on.
class Events {
 public:
  void record(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
  }
  // Searches the whole history, so an event recorded before the call counts too. Returns false
  // when the event has not come within the hang guard.
  bool wait_for(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return std::ranges::find(events_, event) != events_.end(); });
  }
  // Returns a copy taken under the lock, because pool threads may still be recording.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// "echo" answers its arguments and the caller's identity; "refuse" fails without a kind;
// "wait:<key>" parks until the test opens the key, and when cancelled first records it
// and takes a moment more to end, as a handler that cleans up would.
class StubTools final : public ToolHandler {
 public:
  explicit StubTools(std::shared_ptr<Events> events) : events_(std::move(events)) {}

  json::array list_tools() const override {
    json::object tool;
    tool.emplace("name", "echo");
    return json::array{std::move(tool)};
  }

  // The name and the arguments are taken by value, so they live in the coroutine's frame and stay
  // valid across its suspensions.
  asio::awaitable<std::expected<ToolResult, ToolError>> call_tool(std::string name, json::value arguments,
                                                                  std::shared_ptr<const McpPeer> peer) override {
    if (name == "echo") {
      const ClientIdentity client = client_identity(*peer);
      // Puts the identity into the text, such as "stub-client/1.0", or "unknown/0" when the client
      // gave no clientInfo.
      co_return ToolResult{client.name + "/" + client.version, std::move(arguments), false};
    }
    if (name == "refuse") co_return std::unexpected(ToolError{-32603, "the call did not finish: gone", std::nullopt});
    // "throw" leaves the coroutine by an exception instead of an error value; the session has to
    // turn it into an answer.
    if (name == "throw") throw std::runtime_error("the handler broke");
    // "wait:first" gives the key "first". A name without a colon is its own key, because npos + 1
    // wraps round to 0.
    const std::string key = name.substr(name.find(':') + 1);
    events_->record("started " + key);
    // C++ forbids co_await inside a catch block, so the flag carries the cancellation out to the
    // clean-up below.
    bool cancelled = false;
    try {
      co_await gate(key).wait();
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (!cancelled) {
      events_->record("finished " + key);
      co_return ToolResult{key, json::value(key), false};
    }
    events_->record("cancelled " + key);
    // Without the reset the coroutine would still count as cancelled, and the next co_await would
    // throw at once instead of pausing.
    co_await asio::this_coro::reset_cancellation_state();
    // The 50 ms keep "cancelled" and "ended" apart, so a session that did not wait for its handler
    // would record "returned" between them.
    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    events_->record("ended " + key);
    co_return std::unexpected(ToolError{-32603, "cancelled", std::nullopt});
  }

  void open(const std::string& key) { gate(key).stop(); }

 private:
  // Creates the gate on first use, whether the call or the test comes first. It hands out a copy,
  // and open works because copies of a StopSignal share one state. The lock is needed as pool
  // threads and the test thread both use the map.
  StopSignal gate(const std::string& key) {
    std::lock_guard lock(mutex_);
    return gates_[key];
  }
  std::shared_ptr<Events> events_;
  std::mutex mutex_;
  std::map<std::string, StopSignal> gates_;
};

// One session over a socketpair, served on two threads; the test holds the client end.
class SessionUnderTest {
 public:
  SessionUnderTest() : events_(std::make_shared<Events>()), tools_(std::make_shared<StubTools>(events_)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    // The session gets fds[1] and the test keeps fds[0]. The completion handler records the
    // outcome before it fulfils the promise, so a test that has waited for the return finds
    // "returned" or "threw" in the events.
    asio::co_spawn(pool_, serve_mcp_session(fds[1], tools_, stop_), [this](std::exception_ptr fault) {
      events_->record(fault ? "threw" : "returned");
      returned_.set_value();
    });
  }
  ~SessionUnderTest() {
    // The stop ends a session whose calls still wait at a gate, so that the join can finish. The
    // join must come before the members go, because the completion handler uses this object.
    stop_.stop();
    if (client_ >= 0) ::close(client_);
    pool_.join();
  }

  void send(std::string_view bytes) {
    // A stream socket may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
    // turns a write to a closed session into an error return instead of a SIGPIPE that would end
    // the test program.
    while (!bytes.empty()) {
      const ssize_t sent = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;  // the session closed its end
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // Closes only the sending direction: the session sees the end of its input, while its remaining
  // answers can still be read.
  void shutdown_writing() { ::shutdown(client_, SHUT_WR); }
  void close_client() {
    ::close(client_);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another descriptor.
    client_ = -1;
  }

  /// The next line the session wrote, without its "\n"; none at the end of its output.
  std::optional<std::string> read_line() {
    for (;;) {
      // One read can bring several lines, so the buffer is served first and the bytes after the
      // line feed stay for the next call.
      if (const auto newline = received_.find('\n'); newline != std::string::npos) {
        std::string line = received_.substr(0, newline);
        received_.erase(0, newline + 1);
        return line;
      }
      pollfd ready{client_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) != 1) {
        ADD_FAILURE() << "no answer from the session";
        return std::nullopt;
      }
      char piece[65536];
      const ssize_t got = ::read(client_, piece, sizeof piece);
      // A read error counts as the end of the output, like a plain close. Bytes left in the buffer
      // then mean that the last line had no line feed, which fails the test.
      if (got <= 0) {
        EXPECT_TRUE(received_.empty()) << "a line cut short: " << received_;
        return std::nullopt;
      }
      received_.append(piece, static_cast<std::size_t>(got));
    }
  }

  /// Sends one line and answers the session's next line.
  std::string exchange(std::string_view line) {
    send(std::string(line) + "\n");
    // The placeholder makes a missing answer show up as a failed comparison in the caller.
    return read_line().value_or("(nothing)");
  }

  void initialize() {
    // Only the start of the answer is compared. Reading it here leaves the next read_line at the
    // first answer to the test's own requests.
    EXPECT_TRUE(exchange(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"stub-client","version":"1.0"}}})")
                    .starts_with(R"({"jsonrpc":"2.0","id":"init","result":{"protocolVersion":"2025-06-18",)"));
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  }

  // May be called once for each session: a promise gives out its future a single time, and a
  // second get_future throws.
  bool wait_returned() { return returned_.get_future().wait_for(kHangGuard) == std::future_status::ready; }

  Events& events() { return *events_; }
  StubTools& tools() { return *tools_; }
  const StopSignal& stop() const { return stop_; }

 private:
  asio::thread_pool pool_{2};
  std::shared_ptr<Events> events_;
  std::shared_ptr<StubTools> tools_;
  StopSignal stop_;
  std::promise<void> returned_;
  int client_ = -1;
  std::string received_;
};

// Includes 2026-07-28, which the session accepts in a request's _meta although initialize does not
// negotiate it.
constexpr std::string_view kFiveVersions = R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])";

// Replaces the first "FIVE" in the text. The word must be there, as replace throws when find gives
// npos.
std::string with_versions(std::string_view text) {
  std::string out(text);
  out.replace(out.find("FIVE"), 4, kFiveVersions);
  return out;
}

// Builds the members that the initialize and server/discover results share. The argument is empty
// or a whole member with its trailing comma, and the caller adds the closing braces.
std::string identity_json(std::string_view version_member) {
  return std::string(version_member) + R"("capabilities":{"tools":{}},"serverInfo":{"name":"zelto","version":"0.6.2"},"instructions":")" +
         std::string(kServerInstructions) + "\"";
}

TEST(McpSession, TheHandshakeAndTheMethodTableAnswerAsTheProtocolSays) {
  testing::ServerLogCapture log;
  SessionUnderTest session;
  struct Exchange {
    std::string request;
    std::string answer;
  };
  // The rows share one session and run in order, so their places matter: the fourth is the
  // initialize. Ids 5 and 6 show that a _meta naming 2026-07-28 changes the rules, as ping is then
  // an unknown method and missing capabilities are an error. Id 7 lacks the capabilities too but
  // is answered with the version error, so the version is checked first.
  const std::vector<Exchange> exchanges = {
      // Before initialize: ping and server/discover, with the _meta checks.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
       with_versions(R"({"jsonrpc":"2.0","id":2,"result":{"supportedVersions":FIVE,)") + identity_json("") + "}}"},
      {R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"}})"},
      // The SDK's member order, id 0.
      {R"({"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{}},"jsonrpc":"2.0","id":0})",
       R"({"jsonrpc":"2.0","id":0,"result":{)" + identity_json(R"("protocolVersion":"2025-03-26",)") + "}}"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"})", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"ping"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2023-01-01"}}})",
       with_versions(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2023-01-01","supported":FIVE}}})")},
      {R"({"jsonrpc":"2.0","id":8,"method":"foo/bar"})", R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"foo/bar"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/read","params":{"uri":"x"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"resources/read"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":10,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":11,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"resources/templates/list","params":{"cursor":"c"}})",
       R"({"jsonrpc":"2.0","id":12,"result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"completion/complete"})",
       R"({"jsonrpc":"2.0","id":13,"result":{"completion":{"values":[]}}})"},
      {R"({"jsonrpc":"2.0","id":"t","method":"tools/list"})", R"({"jsonrpc":"2.0","id":"t","result":{"tools":[{"name":"echo"}]}})"},
      // A client that sent no clientInfo is "unknown" / "0".
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"echo","arguments":{"q":1.0}}})",
       R"({"jsonrpc":"2.0","id":14,"result":{"content":[{"type":"text","text":"unknown/0"}],"structuredContent":{"q":1.0},"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":15,"result":{"content":[{"type":"text","text":"unknown/0"}],"structuredContent":null,"isError":false}})"},
      {R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"refuse","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":16,"error":{"code":-32603,"message":"the call did not finish: gone"}})"},
      // A handler that throws is answered with what it threw; the session goes on.
      {R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"throw","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":17,"error":{"code":-32603,"message":"the handler broke"}})"},
      {R"({"jsonrpc":"2.0","id":18,"method":"tools/call","params":{"name":"echo","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":18,"result":{"content":[{"type":"text","text":"unknown/0"}],"structuredContent":{},"isError":false}})"},
  };
  for (const Exchange& e : exchanges) {
    EXPECT_EQ(session.exchange(e.request), e.answer) << e.request;
  }
  session.close_client();
  ASSERT_TRUE(session.wait_returned());
  // Read only after the session has returned, so that its last log lines are included.
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.find("before initialize") != std::string::npos; }), 0);
}

TEST(McpSession, BeforeInitializeAnyOtherRequestOrTheClientClosingEndsTheConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string logged;
  };
  // Both cases begin with a ping, which is allowed before initialize and must be answered; what
  // follows it ends the connection.
  const std::vector<Case> cases = {
      {"tools/list", {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
       "info agent: a connection ended before initialize (expected initialize, got tools/list)"},
      {"closed", {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
       "info agent: a connection ended before initialize (the connection closed)"},
  };
  for (const Case& c : cases) {
    testing::ServerLogCapture log;
    SessionUnderTest session;
    for (const std::string& line : c.lines) session.send(line + "\n");
    EXPECT_EQ(session.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})") << c.name;
    // Only the writing side is closed, so the test can still see that the session's output ends
    // without another line.
    if (c.name == "closed") session.shutdown_writing();
    // No answer to the request that ended it: the session's output ends.
    EXPECT_EQ(session.read_line(), std::nullopt) << c.name;
    ASSERT_TRUE(session.wait_returned()) << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged}) << c.name;
  }
}

TEST(McpSession, FramingAcceptsCrLfSkipsNonMessagesAndAnswersALastLineWithoutLineFeed) {
  testing::ServerLogCapture log;
  SessionUnderTest session;
  session.initialize();
  // Five lines in one send: ids 1, 3 and 4 are answered, while the plain text and the "1.0"
  // message are skipped without an error answer. The last has no line feed and is complete only
  // once the writing side is shut down below.
  session.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\r\n"
               "plain text, no JSON\n"
               R"({"jsonrpc":"1.0","id":2,"method":"ping"})" "\n"
               R"({"jsonrpc":"2.0","id":3,"method":"ping"})" "\n"
               R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  session.shutdown_writing();
  EXPECT_EQ(session.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(session.read_line(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(session.read_line(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_EQ(session.read_line(), std::nullopt);
  ASSERT_TRUE(session.wait_returned());

  std::vector<std::string> lines = log.lines();
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("warning "); });
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "info client initialized");
  // Only the start is compared, as the rest is the reason why the text did not parse; the wrong
  // version in the next line has a fixed reason.
  EXPECT_TRUE(lines[1].starts_with("debug agent: skipped a line that is not a JSON-RPC message (")) << lines[1];
  EXPECT_EQ(lines[2], R"(debug agent: skipped a line that is not a JSON-RPC message ("jsonrpc" is not "2.0"))");
}

TEST(McpSession, ALineOverTheBoundEndsTheConnection) {
  testing::ServerLogCapture log;
  SessionUnderTest session;
  session.initialize();
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  // The padding alone is 4 × 1024 × 1024 bytes, and the JSON around it makes the line longer
  // still. The ping behind it must stay unanswered, which shows that the connection ends and the
  // long line is not merely skipped.
  session.send(head + std::string(4'194'304, 'x') + "\"}}\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  EXPECT_EQ(session.read_line(), std::nullopt);
  ASSERT_TRUE(session.wait_returned());
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::ranges::count(lines, "info agent: closed a connection (max line length exceeded)"), 1)
      << ::testing::PrintToString(lines);
}

// The id is inserted as raw JSON, so "7" becomes a number and "\"kept\"" a text. The line feed is
// included, ready for send.
std::string tool_call(std::string_view id, std::string_view name) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" + std::string(name) +
         R"(","arguments":{}}})" "\n";
}

// The answer of an opened gate, without a line feed because read_line strips it.
std::string wait_answer(std::string_view id, std::string_view key) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"content":[{"type":"text","text":")" +
         std::string(key) + R"("}],"structuredContent":")" + std::string(key) + R"(","isError":false}})";
}

TEST(McpSession, ToolCallsRunAtOnceAndAreAnsweredInTheOrderTheyFinish) {
  SessionUnderTest session;
  session.initialize();
  session.send(tool_call("1", "wait:first"));
  session.send(tool_call("2", "wait:second"));
  ASSERT_TRUE(session.events().wait_for("started first"));
  // Both calls have started before a gate opens, so they run side by side; a session that took one
  // call at a time would never start the second.
  ASSERT_TRUE(session.events().wait_for("started second"));
  session.tools().open("second");
  EXPECT_EQ(session.read_line(), wait_answer("2", "second"));
  // The session still reads while the first call waits.
  EXPECT_EQ(session.exchange(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  session.tools().open("first");
  EXPECT_EQ(session.read_line(), wait_answer("1", "first"));
}

TEST(McpSession, ACancelledNotificationCancelsTheNamedCallWhichThenGoesUnanswered) {
  SessionUnderTest session;
  session.initialize();
  session.send(tool_call("\"kept\"", "wait:kept"));
  session.send(tool_call("7", "wait:dropped"));
  ASSERT_TRUE(session.events().wait_for("started kept"));
  ASSERT_TRUE(session.events().wait_for("started dropped"));
  // The text id "7" names no call: the number 7 is another id.
  session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})" "\n");
  session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})" "\n");
  // Waits until the cancelled handler has got through its clean-up, so its answer, if the session
  // sent one, would turn up among the lines read below.
  ASSERT_TRUE(session.events().wait_for("ended dropped"));
  session.tools().open("kept");
  EXPECT_EQ(session.read_line(), wait_answer("\"kept\"", "kept"));
  // The ping's answer comes straight after the kept call's, so nothing was sent for id 7 in
  // between.
  EXPECT_EQ(session.exchange(R"({"jsonrpc":"2.0","id":8,"method":"ping"})"), R"({"jsonrpc":"2.0","id":8,"result":{}})");
  const std::vector<std::string> events = session.events().all();
  EXPECT_EQ(std::ranges::count(events, "cancelled kept"), 0);
}

TEST(McpSession, AStopWhileACallRunsReturnsOnlyAfterTheCallEnded) {
  SessionUnderTest session;
  session.initialize();
  session.send(tool_call("1", "wait:running"));
  // The stop must meet a call that is already running, or the events compared below would not all
  // occur.
  ASSERT_TRUE(session.events().wait_for("started running"));
  session.stop().stop();
  ASSERT_TRUE(session.wait_returned());
  // "ended running" before "returned" is the point: the session waits for the cancelled handler's
  // clean-up and does not leave it behind.
  EXPECT_EQ(session.events().all(),
            (std::vector<std::string>{"started running", "cancelled running", "ended running", "returned"}));
  // What the handler answered as it ended may still have gone out; then the output ends.
  std::optional<std::string> line = session.read_line();
  if (line) {
    EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"cancelled"}})");
    EXPECT_EQ(session.read_line(), std::nullopt);
  }
}

}  // namespace mcp_session_test
}  // namespace zelto::agent
