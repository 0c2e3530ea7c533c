// Due-date phrases as the commitment builder reads them, one per commitment claim:
// `parse_due_date` over a mix of the phrase shapes mail uses. The cost per phrase must
// stay flat from 1k to 10k phrases and within a few times one first match of the
// day-then-month pattern alone, run here over the same phrases: every pattern is
// compiled once per process, never per call.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kl/d2/commitments/due_dates.hpp"
#include "kl/patterns/patterns.hpp"

namespace {

namespace d2 = ovik_kl::d2;

constexpr std::string_view kDueReference = "2025-03-05T10:00:00.000Z";

std::vector<std::string> due_phrases(std::size_t count) {
  static constexpr std::array<std::string_view, 16> kShapes = {
      "by Friday",       "next monday",  "end of the month", "12th March",  "2025-04-01",     "tomorrow",
      "due on the 5th march", "March 12, 2026", "this wednesday", "by the end of week", "2025/13/01", "asap",
      "4 march",         "feb 29",       "sometime soon",    "today"};
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t n = 0; n < count; ++n) out.emplace_back(kShapes[n % kShapes.size()]);
  return out;
}

void BM_DueDatePhrases(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> phrases = due_phrases(count);
  std::size_t dated = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < phrases.size(); ++n) {
      auto date = d2::parse_due_date(phrases[n], kDueReference, n % 4 == 0);
      dated += date.has_value();
      benchmark::DoNotOptimize(date);
    }
  }
  benchmark::DoNotOptimize(dated);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DueDatePhrases)->Arg(1'000)->Arg(10'000);

// The yardstick: one first match of the day-then-month pattern per phrase.
void BM_DueDayMonthPatternAlone(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string> phrases = due_phrases(count);
  std::size_t matched = 0;
  for (auto _ : state) {
    for (const std::string& phrase : phrases) {
      auto match = d2::DUE_DAY_MONTH_RE->first_match(phrase);
      matched += match.has_value();
      benchmark::DoNotOptimize(match);
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DueDayMonthPatternAlone)->Arg(1'000)->Arg(10'000);

}  // namespace
