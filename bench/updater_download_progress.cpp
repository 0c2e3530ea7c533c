// The package download's progress bookkeeping over 10,000 chunks of mixed sizes: the
// counter the chunk sink runs for every chunk, against a loop that only sums the chunk
// lengths (the least any download loop does). The counter must call back at most 101
// times, and its per-chunk cost should stay within 2x of the plain sum.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "app/src/updater/update_facility.hpp"

namespace {

constexpr std::size_t kChunks = 10'000;

// Sizes as a socket hands them over: mostly full reads, some short ones.
const std::vector<std::uint64_t>& chunk_lengths() {
  static const std::vector<std::uint64_t> lengths = [] {
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::uint64_t> size(1, 16384);
    std::vector<std::uint64_t> out;
    out.reserve(kChunks);
    for (std::size_t i = 0; i < kChunks; ++i) out.push_back(i % 4 == 0 ? size(random) : 16384);
    return out;
  }();
  return lengths;
}

std::uint64_t total_of(const std::vector<std::uint64_t>& lengths) {
  std::uint64_t total = 0;
  for (const std::uint64_t length : lengths) total += length;
  return total;
}

void BM_DownloadProgressCounter_10000Chunks(benchmark::State& state) {
  const auto& lengths = chunk_lengths();
  const std::uint64_t total = total_of(lengths);
  std::size_t callbacks = 0;
  for (auto _ : state) {
    zelto::updater::DownloadProgressCounter counter(total);
    callbacks = 0;
    for (const std::uint64_t length : lengths) {
      benchmark::DoNotOptimize(length);
      if (const auto percent = counter.add(length)) {
        ++callbacks;
        benchmark::DoNotOptimize(*percent);
      }
    }
    benchmark::DoNotOptimize(counter.received());
  }
  if (callbacks > 101) state.SkipWithError("more than 101 progress callbacks");
  state.counters["callbacks"] = static_cast<double>(callbacks);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunks));
}
BENCHMARK(BM_DownloadProgressCounter_10000Chunks);

void BM_SumChunkLengths_10000Chunks(benchmark::State& state) {
  const auto& lengths = chunk_lengths();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint64_t length : lengths) {
      benchmark::DoNotOptimize(length);
      sum += length;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunks));
}
BENCHMARK(BM_SumChunkLengths_10000Chunks);

}  // namespace
