// `normalize_words` over 1 MB of mixed-script text (Latin with accents, Greek, CJK,
// emoji, digits and punctuation), against a plain ICU root lower-casing of the same
// input (`js_to_lower_case`, the normaliser's own first step). The whole normaliser
// must stay within 3x of the lower-casing alone, measured in the same run.

#include <benchmark/benchmark.h>

#include <string>

#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/text.hpp"

namespace {

constexpr std::size_t kInputBytes = 1 << 20;

const std::string& mixed_script_text() {
  static const std::string text = [] {
    const char* pieces[] = {
        "Café Ölund ships the Q3 2025 launch plans — v2.1-beta! ",
        "Η ομάδα στέλνει τις ΑΝΑΦΟΡΕΣ την Παρασκευή. ",
        "東京の倉庫は来週の出荷を確認しました。 ",
        "Harbor rollout 🚀 status: 50% of the specs processes done 🎉 ",
        "İstanbul ve ÇAĞLAYAN ofisleri; Ærøskøbing's NAÏVE façade, ",
        "서울 팀은 일정을 공유합니다 (2024-05-01). ",
    };
    std::string out;
    out.reserve(kInputBytes + 128);
    for (std::size_t n = 0; out.size() < kInputBytes; ++n) out += pieces[n % std::size(pieces)];
    return out;
  }();
  return text;
}

void BM_NormalizeWords1MB(benchmark::State& state) {
  const std::string& text = mixed_script_text();
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::d2::normalize_words(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NormalizeWords1MB)->Unit(benchmark::kMillisecond);

void BM_IcuRootLowerCase1MB(benchmark::State& state) {
  const std::string& text = mixed_script_text();
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::js::js_to_lower_case(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_IcuRootLowerCase1MB)->Unit(benchmark::kMillisecond);

}  // namespace
