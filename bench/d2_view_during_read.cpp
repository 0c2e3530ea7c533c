// What a reader of the served view waits for while a staged read is under way. The read
// holds the engine lock only for its builds and applies; every model call (here a fake
// provider that takes 20 ms to answer) runs outside it, so a view must never wait for a
// call. The benchmark times `Engine::view` while one read of `mails` mails runs on an
// Asio thread of its own and reports the slowest view seen, and whether the read was
// still running when the timing ended (it should be: the views overlapped the read).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/in_memory_ops.hpp"
#include "kl/ai/model_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/ai/worker.hpp"
#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/still_engine.hpp"
#include "kl/js/stringify.hpp"
#include "kl/runtime/runtime.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace ai = ovik_kl::ai;
namespace asio = boost::asio;

// Answers every stage after a fixed delay with an answer that asks for nothing more.
class SlowProvider final : public ai::ModelClient {
 public:
  std::string name() const override { return "openai"; }
  std::string model() const override { return "slow-model"; }
  bool is_openai_compatible() const override { return true; }
  asio::awaitable<ai::RawCallResult> call(boost::json::value request) const override {
    const bool identity = ovik_kl::js::js_stringify(request).find("IDENTITY MARKERS") != std::string::npos;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    co_return ai::raw_response_record(
        200, ai::testing::chat_answer(identity ? R"({"markers":[],"merges":[]})" : R"({"claims":[]})"));
  }
};

void BM_ViewDuringRead(benchmark::State& state) {
  const auto mails = static_cast<std::size_t>(state.range(0));
  std::string folder = (std::filesystem::temp_directory_path() / "zelto-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) std::abort();
  auto model = std::make_shared<SlowProvider>();
  auto engine = ovik_kl::engine::testing::open_engine(
      folder, ovik_kl::engine::testing::still_boot_options(std::make_shared<d2::IngestDoor>(),
                                                           std::make_shared<zelto_bench::InMemoryOps>(), model));

  d2::IngestBatch batch;
  batch.source = "gmail";
  batch.owner_handles = {"owner@example.com"};
  for (std::size_t n = 0; n < mails; ++n) {
    std::string text = "From: Person " + std::to_string(n % 50) + " <p" + std::to_string(n % 50) +
                       "@example.com>\nTo: owner@example.com\nSubject: Report " + std::to_string(n) +
                       "\n\nThe harbor rollout moves on; please confirm the numbers by Friday.\n";
    batch.mails.push_back(d2::make_ingest_mail("mail", "Report " + std::to_string(n), std::move(text), {}));
  }
  if (!engine->ingest_batch(batch)) std::abort();
  std::optional<ai::WorkerConfig> worker;
  engine->engine_lock_run([&](ovik_kl::core::KlRuntime& held) { worker = ai::make_worker(held); });
  if (!worker) std::abort();

  asio::io_context io;
  std::atomic<bool> reading = true;
  auto start = d2::start_read_operation(d2::make_read_operations());
  auto finished = asio::co_spawn(io, start(engine, *worker, {}), asio::use_future);
  std::thread driver([&] {
    ovik_kl::engine::AsyncThreadScope scope(io.get_executor());
    io.run();
    reading = false;
  });

  double slowest_ms = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto view = engine->view();
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (!view) std::abort();
    slowest_ms = std::max(slowest_ms, took);
    benchmark::DoNotOptimize(view);
  }
  state.counters["slowest_view_ms"] = slowest_ms;
  state.counters["read_still_running"] = reading ? 1 : 0;
  driver.join();
  if (!finished.get()) std::abort();
  engine.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ViewDuringRead)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
