// The relay in this process over a real socket pair, with client streams that epoll
// refuses (a regular file, the null device) and so go through the blocking threads.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/src/agent/stdio_relay.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::agent {
namespace stdio_relay_test {

namespace asio = boost::asio;
using ovik_kl::testing::TempDir;

// The program's end: echoes what arrives, then, at the end of its input, sends "bye\n"
// and closes.
void echo_then_close(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Zero means the peer has ended its sending side, and a read error leaves the loop the same
    // way, so the farewell below is attempted in both cases.
    if (got <= 0) break;
    // A stream socket may take fewer bytes than offered, so the rest of the chunk is offered again
    // from `done`.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(fd, buffer + done, static_cast<std::size_t>(got - done));
      if (put <= 0) break;
      done += put;
    }
  }
  (void)!::write(fd, "bye\n", 4);
  ::close(fd);
}

TEST(StdioRelay, StreamsThatEpollRefusesAreRelayedThroughBlockingThreads) {
  std::string lines;
  // Each line is 40 bytes plus the digits of its id, 130890 bytes in all, so the echo needs at
  // least 32 reads of its 4096-byte buffer.
  for (int i = 0; i < 3000; ++i) lines += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  struct Case {
    std::string name;
    std::string input;  // empty: the null device
  };
  for (const Case& c : std::vector<Case>{{"regular files", lines}, {"the null device", ""}}) {
    TempDir dir;
    ovik_kl::testing::write_file(dir.file("in"), c.input);
    // epoll_ctl refuses both kinds of input with EPERM. The output is a regular file in both
    // cases.
    const int input = ::open(c.input.empty() ? "/dev/null" : dir.file("in").c_str(), O_RDONLY | O_CLOEXEC);
    const int output = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(input, 0);
    ASSERT_GE(output, 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::thread program(echo_then_close, pair[1]);

    asio::io_context context(2);
    // The workers start before the relay is spawned; without this guard run() could find no work
    // and return at once.
    auto keep = asio::make_work_guard(context);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&context] { context.run(); });
    std::mutex mutex;
    std::vector<std::string> said;
    // Either worker may call this, hence the lock.
    BridgeMessage say = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      said.emplace_back(line);
    };
    std::promise<RelayOutcome> done;
    asio::co_spawn(context, stdio_bridge_relay(pair[0], RelayStreams{input, output}, say),
                   [&done](std::exception_ptr fault, RelayOutcome outcome) {
                     if (fault) {
                       done.set_exception(fault);
                     } else {
                       done.set_value(outcome);
                     }
                   });
    // Blocks until the relay completes, and rethrows here whatever it threw.
    const RelayOutcome outcome = done.get_future().get();
    // The guard must go before the joins, or run() would never return. Once the workers are
    // joined, `said` can be read without the lock.
    keep.reset();
    for (auto& worker : workers) worker.join();
    program.join();
    ::close(input);
    ::close(output);

    EXPECT_EQ(outcome, RelayOutcome(RelayEnded{0})) << c.name;
    EXPECT_EQ(said, std::vector<std::string>{"zelto: the host closed the session"}) << c.name;
    // The farewell is sent only after input has ended, so finding it here shows that output still
    // flows after that; with the null device it is the whole file.
    EXPECT_EQ(ovik_kl::testing::read_file(dir.file("out")), c.input + "bye\n") << c.name;
  }
}

}  // namespace stdio_relay_test
}  // namespace zelto::agent
