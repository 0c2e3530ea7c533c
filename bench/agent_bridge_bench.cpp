// The bridge's relay against a direct copy, in the same run: eight 1 MiB JSON lines go
// from the client's input pipe to the socket, are echoed by the program's end, and come
// back to the client's output pipe. BM_BridgeRelay runs the real relay on a two-thread
// runtime; BM_DirectCopy replaces it by two blocking threads copying pipe to socket and
// socket to pipe with the relay's 8192-byte buffer. Compare their bytes_per_second.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/src/agent/stdio_relay.hpp"

namespace {

namespace asio = boost::asio;
using zelto::agent::kRelayBufferSize;
using zelto::agent::RelayOutcome;
using zelto::agent::RelayStreams;

constexpr std::size_t kLineBytes = 1 << 20;
constexpr int kLines = 8;

const std::string& json_lines() {
  static const std::string lines = [] {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"text":")";
    const std::string tail = "\"}}\n";
    std::string line = head + std::string(kLineBytes - head.size() - tail.size(), 'x') + tail;
    std::string all;
    for (int i = 0; i < kLines; ++i) all += line;
    return all;
  }();
  return lines;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) return;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

// Copies `from` to `to` until `from` ends.
void copy(int from, int to) {
  char buffer[kRelayBufferSize];
  for (ssize_t got; (got = ::read(from, buffer, sizeof buffer)) > 0;) write_all(to, buffer, static_cast<std::size_t>(got));
}

// The program's end: echoes until its input ends, then closes.
void echo(int fd) {
  copy(fd, fd);
  ::close(fd);
}

struct Session {
  int in[2];
  int out[2];
  int sockets[2];
  Session() {
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) std::abort();
  }
};

// Writes the lines into the input, reads them all back from the output.
void drive(Session& session) {
  const std::string& lines = json_lines();
  std::thread writer([&] {
    write_all(session.in[1], lines.data(), lines.size());
    ::close(session.in[1]);
  });
  std::vector<char> buffer(1 << 16);
  std::size_t seen = 0;
  while (seen < lines.size()) {
    const ssize_t got = ::read(session.out[0], buffer.data(), buffer.size());
    if (got <= 0) break;
    seen += static_cast<std::size_t>(got);
  }
  writer.join();
  if (seen != lines.size()) std::abort();
}

void BM_BridgeRelay_1MiB_lines(benchmark::State& state) {
  asio::io_context context(2);
  auto keep = asio::make_work_guard(context);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&context] { context.run(); });
  for (auto _ : state) {
    Session session;
    std::thread program(echo, session.sockets[1]);
    std::promise<void> done;
    asio::co_spawn(context,
                   zelto::agent::stdio_bridge_relay(session.sockets[0], RelayStreams{session.in[0], session.out[1]},
                                                    [](std::string_view) {}),
                   [&done](std::exception_ptr, RelayOutcome) { done.set_value(); });
    drive(session);
    done.get_future().get();
    program.join();
    for (int fd : {session.in[0], session.out[0], session.out[1]}) ::close(fd);
  }
  keep.reset();
  for (auto& worker : workers) worker.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_lines().size()));
}
BENCHMARK(BM_BridgeRelay_1MiB_lines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectCopy_1MiB_lines(benchmark::State& state) {
  for (auto _ : state) {
    Session session;
    std::thread program(echo, session.sockets[1]);
    std::thread up([&] {
      copy(session.in[0], session.sockets[0]);
      ::shutdown(session.sockets[0], SHUT_WR);
    });
    std::thread down([&] { copy(session.sockets[0], session.out[1]); });
    drive(session);
    up.join();
    down.join();
    program.join();
    for (int fd : {session.in[0], session.out[0], session.out[1], session.sockets[0]}) ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json_lines().size()));
}
BENCHMARK(BM_DirectCopy_1MiB_lines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
