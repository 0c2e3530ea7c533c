#pragma once
// The timings the benchmarks print: milliseconds since a start on the steady clock, and
// the median of a run's samples (the upper of the two middle ones for an even count).

#include <algorithm>
#include <chrono>
#include <vector>

namespace zelto_bench {

inline double ms_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

}  // namespace zelto_bench
