// Number text both ways: Number::toString and StringToNumber, per call.

#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kl/js/number.hpp"

namespace {

using ovik_kl::js::append_js_number;
using ovik_kl::js::js_number_to_string;
using ovik_kl::js::js_string_to_number;

// Half arbitrary bit patterns (17-digit texts, wide exponents), half values as rows
// hold them (confidences, sizes, counts).
void report_per_op(benchmark::State& state, std::size_t ops) {
  // ops is the number of calls in one iteration. With 4,096 calls, 1,000 iterations and 0.4096 s,
  // time_per_op shows 100ns.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ops));
  state.counters["time_per_op"] = benchmark::Counter(
      static_cast<double>(ops), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The fixed seed and the static vector give all benchmarks here the same values.
const std::vector<double>& sample_doubles() {
  static const std::vector<double> values = [] {
    std::mt19937_64 rng(7);
    std::vector<double> v;
    while (v.size() < 4096) {
      // The kind follows the number of values kept, not of draws. A NaN or infinite bit pattern is
      // dropped and drawn again, so each kind fills exactly 2,048 places. The other kind runs from
      // 0 to 99.999: 12345 becomes 12.345.
      const double d = v.size() % 2 == 0 ? std::bit_cast<double>(rng()) : static_cast<double>(rng() % 100000) / 1000;
      if (std::isfinite(d)) v.push_back(d);
    }
    return v;
  }();
  return values;
}

void BM_js_number_to_string(benchmark::State& state) {
  const auto& values = sample_doubles();
  for (auto _ : state) {
    for (const double d : values) benchmark::DoNotOptimize(js_number_to_string(d));
  }
  report_per_op(state, values.size());
}
BENCHMARK(BM_js_number_to_string)->Name("number/js_number_to_string/values:4096");

void BM_append_js_number(benchmark::State& state) {
  const auto& values = sample_doubles();
  std::string out;
  // Reserved once and only cleared afterwards, so unlike the benchmark above this one leaves out
  // making a new string per number.
  out.reserve(64);
  for (auto _ : state) {
    for (const double d : values) {
      out.clear();
      append_js_number(out, d);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report_per_op(state, values.size());
}
BENCHMARK(BM_append_js_number)->Name("number/append_js_number/values:4096");

void BM_js_string_to_number(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const double d : sample_doubles()) texts.push_back(js_number_to_string(d));
  // These eight add cases that printed numbers lack, such as outer spaces, prefixes for other
  // bases and a text that yields NaN. They bring the count to the 4,104 written in the benchmark's
  // name, which must change with them.
  texts.insert(texts.end(), {" 42 ", "0x1F", "1e3", "-0", "Infinity", "abc", "0b101", ".5"});
  for (auto _ : state) {
    for (const auto& text : texts) benchmark::DoNotOptimize(js_string_to_number(text));
  }
  report_per_op(state, texts.size());
}
BENCHMARK(BM_js_string_to_number)->Name("number/js_string_to_number/texts:4104");

}  // namespace
