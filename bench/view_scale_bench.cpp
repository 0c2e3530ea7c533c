// The served view at two ledger sizes side by side, in a process of its own:
//   zelto_view_scale_bench [SMALL LARGE [THREADS]]   (defaults 100000 1000000; 0 threads: every CPU)
// For each size the engine's ledger is grown with the harbor corpus (a tenth of the rows
// from mails through the ingest door, the rest commitment claims) and then:
// - the first view (`Engine::held_view`), which indexes the whole ledger for the view replica (the
//   live surface's state is handed over) and builds the view with nothing kept, and the CPU
//   time it costs the process;
// - the view again with nothing new (median of 5), and after 100 more claim rows
//   each time (median of 5): the replica keeps what the new rows did not touch, and the
//   view shares the claim records they did not change with the views before it;
// - the whole view built afresh from the same state on one thread and on every thread
//   (median of 3), the reference the kept build is held against;
// - how long owner acts wait while another thread builds views back to back (p50, p99).
// Prints one JSON line per size and one with the ratios of the large size to the small.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_engine.hpp"
#include "bench/harbor_corpus.hpp"
#include "bench/sample_figures.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/load_threads.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace json = boost::json;
using ovik_kl::engine::Act;
using Clock = std::chrono::steady_clock;

using zelto_bench::median;
using zelto_bench::ms_since;

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

// User and system CPU time of the whole process so far.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& time) { return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One read of the view as the running program's readers make it (`Engine::held_view`):
// the time until the view of the ledger's position is in the caller's hands. The caller
// drops its handle after the clock stops, as a client does once it has used it.
// `Engine::view` would add a whole copy of the view, which no reader of the program makes.
double timed_view(ovik_kl::engine::Engine& engine) {
  const auto began = Clock::now();
  auto view = engine.held_view();
  const double took = ms_since(began);
  if (!view) {
    fmt::print(stderr, "view failed\n");
    std::abort();
  }
  return took;
}

json::object measure(std::size_t rows, unsigned threads) {
  zelto_bench::BenchEngine bench;
  auto& engine = bench.engine();
  std::uint64_t count = 0;
  std::size_t next_claim = rows;
  auto began = Clock::now();
  engine.engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
    zelto_bench::grow_harbor_ledger(runtime, bench.door(), rows);
    count = runtime.log->count();
  });
  const double grow_ms = ms_since(began);

  // The CPU the first view costs the process, what it leaves to the engine's own threads
  // (the heap's trim, the memo's copies let go) included: they are given a moment to end.
  const double cpu_before_ms = process_cpu_ms();
  const double first_view_ms = timed_view(engine);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double first_view_cpu_ms = process_cpu_ms() - cpu_before_ms;

  std::vector<double> steady;
  for (int i = 0; i < 5; ++i) steady.push_back(timed_view(engine));
  std::vector<double> after_appends;
  for (int i = 0; i < 5; ++i) {
    engine.engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
      for (int n = 0; n < 100; ++n) zelto_bench::write_harbor_claim(runtime, ++next_claim);
    });
    after_appends.push_back(timed_view(engine));
  }

  // The whole build from the live state under the engine lock, without the memo.
  auto full_build = [&](unsigned build_threads) {
    std::vector<double> samples;
    for (int i = 0; i < 3; ++i) {
      engine.engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
        runtime.surface->with_state([&](const d2::SurfaceState& state) {
          const auto start = Clock::now();
          d2::ServedView view =
              d2::build_served_projection(state, runtime, d2::ProjectionOptions{build_threads, nullptr});
          samples.push_back(ms_since(start));
          return view.claims.size();
        });
      });
    }
    return median(samples);
  };
  const double full_one_thread_ms = full_build(1);
  const double full_all_threads_ms = full_build(threads);

  // Owner acts, 1 ms apart, while views run back to back.
  std::atomic<bool> viewing = true;
  std::atomic<std::uint64_t> views = 0;
  std::thread viewer([&] {
    while (viewing) {
      timed_view(engine);
      ++views;
    }
  });
  while (views == 0) std::this_thread::yield();
  std::vector<double> waits;
  const auto acts_began = Clock::now();
  for (std::uint64_t n = 0; ms_since(acts_began) < 5000 || waits.size() < 200; ++n) {
    const auto start = Clock::now();
    auto acted = engine.act(std::move(Act("author-delegation").text("grantor", "owner").text(
                                          "grantee", "agent-" + std::to_string(n)))
                                .list("operations", {"create-object"}),
                            "owner");
    waits.push_back(ms_since(start));
    if (!acted) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  viewing = false;
  viewer.join();

  return json::object{{"rows", count},
                      {"grow_ms", grow_ms},
                      {"first_view_ms", first_view_ms},
                      {"first_view_cpu_ms", first_view_cpu_ms},
                      {"view_unchanged_ms", median(steady)},
                      {"view_after_100_rows_ms", median(after_appends)},
                      {"full_build_one_thread_ms", full_one_thread_ms},
                      {"full_build_all_threads_ms", full_all_threads_ms},
                      {"threads", ovik_kl::core::fsl::load_threads(threads)},
                      {"acts", static_cast<std::uint64_t>(waits.size())},
                      {"views_meanwhile", static_cast<std::uint64_t>(views.load())},
                      {"act_wait_p50_ms", percentile(waits, 0.5)},
                      {"act_wait_p99_ms", percentile(waits, 0.99)}};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t large = argc > 2 ? std::stoul(argv[2]) : 1000000;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::stoul(argv[3])) : 0;
  json::object a = measure(small, threads);
  fmt::print("{}\n", json::serialize(a));
  std::fflush(stdout);
  json::object b = measure(large, threads);
  fmt::print("{}\n", json::serialize(b));
  json::object ratios;
  for (const char* name : {"rows", "first_view_ms", "first_view_cpu_ms", "view_unchanged_ms", "view_after_100_rows_ms",
                           "full_build_one_thread_ms", "full_build_all_threads_ms", "act_wait_p99_ms"}) {
    ratios.emplace(name, b.at(name).to_number<double>() / std::max(1e-9, a.at(name).to_number<double>()));
  }
  ratios.emplace("large_full_one_thread_over_after_100_rows",
                 b.at("full_build_one_thread_ms").to_number<double>() /
                     std::max(1e-9, b.at("view_after_100_rows_ms").to_number<double>()));
  fmt::print("{}\n", json::serialize(json::object{{"ratios_large_over_small", ratios}}));
  return 0;
}
