// The ingest door on a growing ledger (on a file that only counts its writes): a first
// sync of N generated mails of about 20 KB each, handed over in batches of 100. Reports
// mails per second and the cost of the first and the last ten batches: the whole batch
// runs under the engine lock, so the batch time is the lock's hold time, and a per-batch
// cost that grows with the ledger (an arrival index rebuilt from every envelope row, say)
// shows as late batches slower than early ones. It also reports how far the process's
// resident memory rose during the sync, at its peak, against the bytes of the ledger the
// sync wrote; each batch is made just before it is handed over, as a sync receives it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_runtime.hpp"
#include "bench/first_sync_mails.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/intake/created_objects.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/surface.hpp"

namespace {

namespace d2 = ovik_kl::d2;

using zelto_bench::BenchDoor;
using zelto_bench::first_sync_batch;
using zelto_bench::kBatchSize;
using zelto_bench::mail;

// A line of this process's status in bytes (Linux): "VmRSS" is the resident memory now,
// "VmHWM" its peak since the last reset.
double status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// Starts the peak anew from the memory the process holds now.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_IngestFirstSync(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  std::vector<double> batch_ms;
  double peak_bytes = 0;
  double ledger_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch_ms.clear();
    reset_peak_resident();
    const double resident_before = status_bytes("VmRSS");
    {
      BenchDoor bench;
      for (std::size_t start = 0; start < total; start += kBatchSize) {
        d2::IngestBatch batch = first_sync_batch(start, total);
        const std::size_t mails = batch.mails.size();
        state.ResumeTiming();
        auto began = std::chrono::steady_clock::now();
        auto receipt = d2::ingest_batch(bench.runtime(), bench.door(), std::move(batch));
        if (!receipt || receipt->accepted != mails) std::abort();
        batch_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        state.PauseTiming();
      }
      peak_bytes = status_bytes("VmHWM") - resident_before;
      ledger_bytes = static_cast<double>(bench.ledger_bytes());
    }
    state.ResumeTiming();
  }
  auto mean = [](auto begin, auto end) {
    double sum = 0;
    for (auto it = begin; it != end; ++it) sum += *it;
    return sum / static_cast<double>(std::distance(begin, end));
  };
  const std::size_t window = std::min<std::size_t>(10, batch_ms.size());
  state.counters["mails_per_s"] =
      benchmark::Counter(static_cast<double>(total * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["first10_batch_ms"] = mean(batch_ms.begin(), batch_ms.begin() + static_cast<std::ptrdiff_t>(window));
  state.counters["last10_batch_ms"] = mean(batch_ms.end() - static_cast<std::ptrdiff_t>(window), batch_ms.end());
  state.counters["max_batch_ms"] = *std::max_element(batch_ms.begin(), batch_ms.end());
  state.counters["ledger_mb"] = ledger_bytes / 1e6;
  state.counters["peak_rise_mb"] = peak_bytes / 1e6;
  state.counters["peak_over_ledger"] = peak_bytes / ledger_bytes;
}
BENCHMARK(BM_IngestFirstSync)->Arg(1000)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

/// The same batch of 100 mails handed over again on a ledger of N mails: every mail is a
/// known message, so this is the per-batch cost a resumed sync pays.
void BM_IngestRepeatBatch(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  BenchDoor bench;
  d2::IngestBatch last;
  for (std::size_t start = 0; start < total; start += kBatchSize) {
    d2::IngestBatch batch;
    batch.source = "gmail";
    for (std::size_t n = start; n < std::min(total, start + kBatchSize); ++n) batch.mails.push_back(mail(n));
    if (!d2::ingest_batch(bench.runtime(), bench.door(), batch)) std::abort();
    last = std::move(batch);
  }
  for (auto _ : state) {
    auto receipt = d2::ingest_batch(bench.runtime(), bench.door(), last);
    if (!receipt || receipt->duplicates != last.mails.size()) std::abort();
  }
}
BENCHMARK(BM_IngestRepeatBatch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
