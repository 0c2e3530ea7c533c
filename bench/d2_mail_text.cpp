// Mail text over one long mail: the whole normalisation (line breaks, head split, the
// readable-line test per body line, tidying), and a bare pattern scan. Both must stay
// linear in the mail's size: 10x the input within 12x the time. The normalisation runs
// side by side with the pattern pipeline it replaced
// (kl/d2/text/tests/mail_text_reference.hpp), on the mixed long thread and on the plain
// 20 KB mail of the ingest benchmark, so one run prints both times.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kl/d2/text/mail_text.hpp"
#include "kl/d2/text/tests/mail_text_reference.hpp"
#include "kl/patterns/patterns.hpp"

namespace {

namespace d2 = ovik_kl::d2;

// A CRLF mail of about `bytes` bytes: a folded header block, then a body that mixes
// prose, quoted replies, links with and without words, long tokens, non-Latin text and
// runs of blank lines, as a long thread does.
std::string mail_of(std::size_t bytes) {
  std::string mail =
      "From: Mira Castell <mira@example.org>\r\nTo: Dax Orr <dax@example.org>,\r\n  Ann Lee <ann@example.org>\r\n"
      "Subject: Re: Q3 plan\r\nDate: Fri, 7 Mar 2025 14:05:09 +0100\r\n\r\n";
  const std::string lines[] = {
      "Thanks for the update, I will send the signed order form by Friday.\r\n",
      "> On Thu, Dax wrote: could you  share\tthe\u00a0numbers?\r\n",
      "https://example.com/track/" + std::string(220, 'x') + "\r\n",
      "Please read the notes at https://example.com/notes before the review.\r\n",
      std::string(240, 'q') + "\r\n",
      "\u65e5\u672c\u8a9e\u306e\u30e1\u30e2\u3002\r\n",
      "\r\n\r\n\r\n",
  };
  std::size_t n = 0;
  while (mail.size() < bytes) mail += lines[n++ % std::size(lines)];
  return mail;
}

// The shape of bench/ingest_bench.cpp's mails: a short head and numbered paragraphs,
// line feeds only, about `bytes` bytes.
std::string ingest_mail_of(std::size_t bytes) {
  std::string text =
      "From: Person 7 <p7@example.com>\nTo: owner@example.com\nCc: team@example.com\nSubject: Report 7\n\n";
  while (text.size() < bytes) {
    text += "Paragraph for mail 7: the harbor rollout moves on; please confirm the numbers by Friday and send the "
            "draft.\n";
  }
  return text;
}

using Normalizer = std::string (*)(std::string_view);

void normalize_loop(benchmark::State& state, Normalizer normalize, std::string (*make)(std::size_t)) {
  const std::string mail = make(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(normalize(mail));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mail.size()));
}

void BM_NormalizeMailText(benchmark::State& state) { normalize_loop(state, d2::normalize_mail_text, mail_of); }
void BM_NormalizeMailTextPatterns(benchmark::State& state) {
  normalize_loop(state, d2::mail_text_reference::normalize_mail_text, mail_of);
}
void BM_NormalizeIngestMail(benchmark::State& state) {
  normalize_loop(state, d2::normalize_mail_text, ingest_mail_of);
}
void BM_NormalizeIngestMailPatterns(benchmark::State& state) {
  normalize_loop(state, d2::mail_text_reference::normalize_mail_text, ingest_mail_of);
}
BENCHMARK(BM_NormalizeMailText)->Arg(50)->Arg(500)->Name("normalize_mail_text/KB")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalizeMailTextPatterns)
    ->Arg(50)
    ->Arg(500)
    ->Name("normalize_mail_text_patterns/KB")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalizeIngestMail)->Arg(20)->Name("normalize_mail_text_ingest_mail/KB")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalizeIngestMailPatterns)
    ->Arg(20)
    ->Name("normalize_mail_text_patterns_ingest_mail/KB")
    ->Unit(benchmark::kMicrosecond);

// Every commitment cue over the whole mail: the scan a coverage check makes.
void BM_PatternSearch(benchmark::State& state) {
  const std::string mail = mail_of(static_cast<std::size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& cue : d2::COMMITMENT_CUES) found += cue->all_matches(mail).size();
    found += d2::URL_RE->all_matches(mail).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * mail.size() * (d2::COMMITMENT_CUES.size() + 1)));
}
BENCHMARK(BM_PatternSearch)->Arg(50)->Arg(500)->Name("pattern_search_7_patterns/KB")->Unit(benchmark::kMicrosecond);

}  // namespace
