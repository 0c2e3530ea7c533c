// The tray's refresh under load: 1,000 requests per iteration, from 1 or 4 threads, the
// snapshot changing every 10th request (100 distinct snapshots), against a poster that
// queues and a thread that plays the main thread and runs the applies. The time is that
// of the requests alone. Reported per iteration: the posts made, the icon calls of the
// applies and the distinct snapshots; the posts must never exceed the distinct
// snapshots, and the time per request with 4 threads should stay within 2x of 1 thread.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/src/tray/tests/support/fake_tray.hpp"
#include "app/src/tray/tray_state.hpp"

namespace {

using zelto::tray::TrayState;
using zelto::tray::testing::FakePoster;
using zelto::tray::testing::FakeTray;

constexpr int kRequests = 1000;
constexpr int kChangeEvery = 10;

void BM_TrayRefresh_1000Requests(benchmark::State& bench) {
  const int threads = static_cast<int>(bench.range(0));
  double posts = 0;
  double applied = 0;
  for (auto _ : bench) {
    auto icon = std::make_shared<FakeTray>();
    FakePoster poster;
    auto state = zelto::tray::testing::fake_tray_state(icon, poster);
    std::atomic<int> next{0};
    std::atomic<bool> done{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};

    // Only the requests are timed: the threads are made first and spin until the start,
    // so a thread woken late on a busy machine does not count as the tray's cost.
    auto wait_for_start = [&] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    };
    std::thread main_thread([&] {
      wait_for_start();
      while (!done.load(std::memory_order_acquire)) {
        poster.run_all();
        std::this_thread::yield();
      }
      poster.run_all();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        wait_for_start();
        for (;;) {
          const int n = next.fetch_add(1, std::memory_order_relaxed);
          if (n >= kRequests) return;
          if (n % kChangeEvery == 0) state->tooltip.exchange(fmt::format("Zelto \u2014 reading {} of {}", n, kRequests));
          zelto::tray::tray_request_refresh(state);
        }
      });
    }
    while (ready.load() < threads + 1) std::this_thread::yield();
    const auto began = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (auto& worker : workers) worker.join();
    const auto ended = std::chrono::steady_clock::now();
    done.store(true, std::memory_order_release);
    main_thread.join();
    bench.SetIterationTime(std::chrono::duration<double>(ended - began).count());

    posts += static_cast<double>(poster.posts());
    applied += static_cast<double>(icon->calls.size());
    if (poster.posts() > static_cast<std::size_t>(kRequests / kChangeEvery)) {
      bench.SkipWithError("more posts than distinct snapshots");
    }
  }
  const double iterations = static_cast<double>(bench.iterations());
  bench.counters["posts"] = posts / iterations;
  bench.counters["applied"] = applied / iterations;
  bench.counters["distinct"] = kRequests / kChangeEvery;
  bench.SetItemsProcessed(bench.iterations() * kRequests);
}
BENCHMARK(BM_TrayRefresh_1000Requests)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
