// Quote grounding on single mails of 20 KB and 100 KB: a quote found early, one found
// late and a 200-unit quote that is missing; and the normal form's throughput. All of
// it should be linear in the source's length.

#include <benchmark/benchmark.h>

#include <string>

#include "kl/d2/rows/grounding.hpp"

namespace {

// Mail-like text: mixed case, typographic quotes and dashes, no-break spaces, an
// accented word and line breaks, so every branch of the fold is taken.
std::string mail_text(std::size_t bytes) {
  static const std::string paragraph =
      "Hi Zo\u00EB,\n\nThanks for the \u201Cquarterly\u201D review \u2013 the numbers look good.\u00A0 "
      "Please CONFIRM the draft by Friday\u2026 and send it to the *whole* team.\r\n";
  std::string text;
  while (text.size() < bytes) text += paragraph;
  return text;
}

const std::string kEarly = "thanks for the \"quarterly\" review - the numbers";
const std::string kLate = "the launch plan for the spring release is approved";

std::string source_with_late_quote(std::size_t bytes) {
  return mail_text(bytes) + "In short: The Launch Plan for the spring release is approved.";
}

std::string missing_quote() {
  std::string quote;
  while (quote.size() < 200) quote += "words that never appear ";
  return quote.substr(0, 200);
}

void BM_GroundQuote_EarlyHit(benchmark::State& state) {
  const std::string source = source_with_late_quote(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::d2::ground_quote(source, kEarly));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_GroundQuote_EarlyHit)->Arg(20 << 10)->Arg(100 << 10);

void BM_GroundQuote_LateHit(benchmark::State& state) {
  const std::string source = source_with_late_quote(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::d2::ground_quote(source, kLate));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_GroundQuote_LateHit)->Arg(20 << 10)->Arg(100 << 10);

void BM_GroundQuote_Miss200(benchmark::State& state) {
  const std::string source = mail_text(static_cast<std::size_t>(state.range(0)));
  const std::string quote = missing_quote();
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::d2::ground_quote(source, quote));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_GroundQuote_Miss200)->Arg(20 << 10)->Arg(100 << 10);

void BM_NormalizeForGrounding(benchmark::State& state) {
  const std::string source = mail_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::d2::normalize_for_grounding(source));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_NormalizeForGrounding)->Arg(20 << 10)->Arg(100 << 10);

}  // namespace
