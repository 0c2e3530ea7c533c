// The knowledge layer's stop: the time from `stop_knowledge_layer` until the ledger lock
// is free again, with no background task and with 50 tasks that end as soon as they see
// the engine's stop signal. The stop should stay in milliseconds and grow at most
// linearly with the tasks. Each iteration opens the ledger again (not timed).

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "app/src/kl/kl_open.hpp"
#include "app/src/kl/kl_stop.hpp"
#include "app/src/kl/tests/support/kl_host.hpp"
#include "kl/engine/engine.hpp"

namespace {

namespace asio = boost::asio;
using zelto::kl::testing::KlHost;

void open_account(KlHost& host) {
  if (!host.runtime.block_on(zelto::kl::open_engine(host.app, host.account("a"))).has_value() ||
      host.settled() != "Open") {
    throw std::runtime_error("the ledger did not open");
  }
}

void spawn_cooperative_tasks(KlHost& host, int count) {
  auto engine = zelto::kl::kl_engine(host.state()).value();
  ovik_kl::engine::AsyncThreadScope scope(host.runtime.executor());
  for (int i = 0; i < count; ++i) {
    const bool spawned = engine->spawn_task([](std::shared_ptr<ovik_kl::engine::Engine> engine) -> asio::awaitable<void> {
      const auto stop = engine->stop_signal();
      engine.reset();  // a task holds no handle while it waits
      auto wait = stop.async_wait();
      (void)co_await std::move(wait);
    });
    if (!spawned) throw std::runtime_error("the engine refused a task");
  }
}

void BM_KlStopToLockRelease(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  KlHost host;
  for (auto _ : state) {
    open_account(host);
    spawn_cooperative_tasks(host, tasks);
    const auto started = std::chrono::steady_clock::now();
    auto stopped = host.runtime.block_on(zelto::kl::stop_knowledge_layer(host.app.state));
    const auto took = std::chrono::steady_clock::now() - started;
    if (!stopped) throw std::runtime_error(stopped.error());
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["tasks"] = tasks;
}
BENCHMARK(BM_KlStopToLockRelease)->Arg(0)->Arg(50)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
