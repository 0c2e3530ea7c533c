// Transport overhead of one provider exchange: a POST through the HTTP platform (curl
// driven by Asio, one connection pool per platform) to the loopback fake provider, which
// answers at once. Reports p50 and p99 per exchange; the server's own work is included
// but it answers without delay, so the figure is essentially the client's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"

namespace {

namespace asio = boost::asio;
using zelto::runner::HttpPlatform;

void BM_ProviderExchangeOverLoopback(benchmark::State& state) {
  zelto::testing::FakeHttpServer server;
  server.set_default_answer({.status = 200,
                             .headers = {{"content-type", "application/json"}},
                             .body = R"({"choices":[{"message":{"content":"{}"},"finish_reason":"stop"}]})"});
  HttpPlatform platform = HttpPlatform::new_shared(server.url("/"));
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  asio::io_context io;
  std::vector<double> micros;
  for (auto _ : state) {
    zelto::runner::HttpRequest request;
    request.url = server.url("/v1/chat/completions");
    request.method = "POST";
    request.headers = {{"content-type", "application/json"}};
    request.body = body;
    const auto started = std::chrono::steady_clock::now();
    auto done = asio::co_spawn(io, platform.fetch(std::move(request)), asio::use_future);
    io.restart();
    io.run();
    auto result = done.get();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    if (!result || result->status != 200) std::abort();
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_ProviderExchangeOverLoopback)->Arg(1 << 10)->Arg(100 << 10)->Iterations(500)->UseRealTime();

}  // namespace
