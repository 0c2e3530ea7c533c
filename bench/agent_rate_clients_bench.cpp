// The two per-call pieces of the agent server's tool prologue under contention: every
// thread is one connection with its own rate bucket, and all of them record their
// calls in the one shared client list. With 32 threads the list's lock is the shared
// resource, so the wall time per call over all threads (1 / items_per_second) is what
// one call holds it; compare it with the single thread's time per call.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "app/src/agent/agent_server.hpp"

namespace {

using zelto::agent::AgentServerContext;
using zelto::agent::RateBucket;

std::shared_ptr<AgentServerContext> shared_context() {
  static const std::shared_ptr<AgentServerContext> context =
      zelto::agent::new_agent_server(zelto::kl::KlApp{}, std::make_shared<std::atomic<bool>>(true), 1000);
  return context;
}

void BM_AgentPrologue_TakeAndRecord(benchmark::State& state) {
  const std::shared_ptr<AgentServerContext> context = shared_context();
  // Eight client names, so the lookup walks a list of realistic length.
  const std::string name = "client-" + std::to_string(state.thread_index() % 8);
  RateBucket bucket(std::chrono::steady_clock::now());
  std::int64_t refused = 0;
  for (auto _ : state) {
    const auto wait = zelto::agent::rate_limit_take(bucket, std::chrono::steady_clock::now());
    if (wait) ++refused;
    zelto::agent::record_client_call(*context, name, "1.0");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_AgentPrologue_TakeAndRecord)->Threads(1)->Threads(32)->UseRealTime()->Unit(benchmark::kNanosecond);

}  // namespace
