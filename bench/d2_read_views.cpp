// The views of the staged read over generated ledgers written through the write gate
// (on a file that only counts its writes):
// - the claims-read context over 3k identity markers, 20k envelopes and 5k or 50k live
//   claims (a tenth of them filed under one of 20 projects): linear in the claims, so
//   50k within 12x of 5k;
// - the commitment-sentence scan of a 4-mail, 80 KB batch against 200 quotes, beside
//   the grounding normal form of the same mails: within 2x of it (the quote side is
//   built once and no pattern is compiled per call);
// - the ground-group plan over 2k Network markers, and the plan with its writer on a
//   ledger that already holds every group: the writer writes nothing, and plan plus
//   writer stays within 2x of the plan alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/views_ledger.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/commitments/commitment_sentences.hpp"
#include "kl/d2/identity/ground_groups.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/read/claims_read_context.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/served/surface.hpp"

namespace {

namespace fsl = ovik_kl::core::fsl;
namespace json = boost::json;
namespace d2 = ovik_kl::d2;

[[noreturn]] void fail(std::string_view why) {
  fmt::print(stderr, "d2_read_views: {}\n", why);
  std::abort();
}

using zelto_bench::context_ledger;
using zelto_bench::ViewsLedger;

void BM_ClaimsReadContext_3kMarkers_20kEnvelopes(benchmark::State& state) {
  const auto claims = static_cast<std::size_t>(state.range(0));
  const std::unique_ptr<ViewsLedger> ledger = context_ledger(claims);
  const d2::ProjectLabelOf labels = [](std::string_view slug) { return std::string(slug); };
  std::size_t facts = 0;
  for (auto _ : state) {
    d2::ClaimsReadContext context = d2::build_claims_read_context(ledger->runtime(), labels);
    facts = context.subject_facts.size();
    benchmark::DoNotOptimize(context);
  }
  if (facts == 0) fail("the context holds no subject facts");
  state.counters["claims"] = static_cast<double>(claims);
}
BENCHMARK(BM_ClaimsReadContext_3kMarkers_20kEnvelopes)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// ---- Commitment sentences ------------------------------------------------------------

constexpr std::size_t kBatchMails = 4;
constexpr std::size_t kMailBytes = 20 << 10;
constexpr std::size_t kQuotes = 200;

std::string batch_sentence(std::size_t mail, std::size_t n) {
  switch (n % 4) {
    case 0:
      return fmt::format("Thanks for the update on lot {}-{}, we will send the contract on Friday.", mail, n);
    case 1:
      return fmt::format("The harbor crane {} was moved to berth {} during the night shift.", n, mail);
    case 2:
      return fmt::format("Could you confirm the \u201Cberth {}\u201D numbers for week {} by noon?", n, mail);
    default:
      return fmt::format("Caf\u00E9 notes {}: the team agreed\u2014again\u2014on the new rota.\n", n);
  }
}

std::vector<d2::PromptMail> sentence_batch() {
  std::vector<d2::PromptMail> mails;
  for (std::size_t mail = 0; mail < kBatchMails; ++mail) {
    std::string text = fmt::format("From: Person {0} <p{0}@x.io>\nSubject: Harbor week {0}\n\n", mail);
    for (std::size_t n = 0; text.size() < kMailBytes; ++n) {
      text += batch_sentence(mail, n);
      text += ' ';
    }
    mails.push_back({fmt::format("d2:artifact:m{}", mail), std::move(text)});
  }
  return mails;
}

// Half of the quotes cover sentences of the batch, the rest quote nothing in it; so the
// scan reaches its eight uncovered sentences late in the batch.
std::vector<std::string> batch_quotes() {
  std::vector<std::string> quotes;
  for (std::size_t n = 0; n < kQuotes; ++n) {
    if (n % 2 == 0) {
      quotes.push_back(batch_sentence(n % kBatchMails, (n / 2) * 4));
    } else {
      quotes.push_back(fmt::format("the vendor shipped {} crates of spare parts to the yard", n));
    }
  }
  return quotes;
}

void BM_CommitmentSentences_4Mails80KB_200Quotes(benchmark::State& state) {
  const std::vector<d2::PromptMail> mails = sentence_batch();
  const std::vector<std::string> quotes = batch_quotes();
  std::size_t bytes = 0;
  for (const d2::PromptMail& mail : mails) bytes += mail.text.size();
  for (auto _ : state) benchmark::DoNotOptimize(d2::commitment_sentences(mails, quotes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CommitmentSentences_4Mails80KB_200Quotes)->Unit(benchmark::kMicrosecond);

void BM_NormalizeForGrounding_4Mails80KB(benchmark::State& state) {
  const std::vector<d2::PromptMail> mails = sentence_batch();
  std::size_t bytes = 0;
  for (const d2::PromptMail& mail : mails) bytes += mail.text.size();
  for (auto _ : state) {
    for (const d2::PromptMail& mail : mails) benchmark::DoNotOptimize(d2::normalize_for_grounding(mail.text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NormalizeForGrounding_4Mails80KB)->Unit(benchmark::kMicrosecond);

// ---- Ground groups --------------------------------------------------------------------

constexpr std::size_t kNetworkMarkers = 2000;
constexpr std::string_view kGroupIntent = "d2-s3-recognition-0001";

// Markers in clusters of five that share a mail, each also seen in one mail of its own;
// every marker is in the owner's Network by ruling. All groups are written before the
// benchmark, pass after pass, until a pass writes nothing.
std::unique_ptr<ViewsLedger> grouped_ledger() {
  auto ledger = std::make_unique<ViewsLedger>();
  for (std::size_t n = 0; n < kNetworkMarkers; ++n) {
    const std::string slug = fmt::format("contact-{:04}", n);
    ledger->marker(slug, "person", json::array{json::string(fmt::format("c{}@x.io", n))},
                   json::array{json::string(fmt::format("gmail:Shared/{}", n / 5)),
                               json::string(fmt::format("gmail:Own/{}", n))});
    ledger->put("d2:network:" + slug, "network-membership",
                json::object{{"slug", slug}, {"member", true}, {"rationale", "owner says so"}});
  }
  for (int pass = 0;; ++pass) {
    if (pass > 100) fail("the ground groups never settle");
    const std::uint64_t before = ledger->runtime().log->count();
    const d2::GroundGroupPlan plan = d2::plan_ground_groups(*ledger->runtime().log);
    if (auto written = d2::ground_groups(ledger->runtime(), kGroupIntent, plan); !written)
      fail(written.error().display());
    if (ledger->runtime().log->count() == before) break;
  }
  return ledger;
}

void BM_GroundGroups_Plan_2kNetworkMarkers(benchmark::State& state) {
  const std::unique_ptr<ViewsLedger> ledger = grouped_ledger();
  for (auto _ : state) benchmark::DoNotOptimize(d2::plan_ground_groups(*ledger->runtime().log));
}
BENCHMARK(BM_GroundGroups_Plan_2kNetworkMarkers)->Unit(benchmark::kMillisecond);

void BM_GroundGroups_PlanAndWriteUnchanged_2kNetworkMarkers(benchmark::State& state) {
  const std::unique_ptr<ViewsLedger> ledger = grouped_ledger();
  const std::uint64_t before = ledger->runtime().log->count();
  for (auto _ : state) {
    const d2::GroundGroupPlan plan = d2::plan_ground_groups(*ledger->runtime().log);
    if (auto written = d2::ground_groups(ledger->runtime(), kGroupIntent, plan); !written)
      fail(written.error().display());
  }
  const std::uint64_t rows_written = ledger->runtime().log->count() - before;
  if (rows_written != 0) fail(fmt::format("an unchanged ledger got {} ground-group rows", rows_written));
  state.counters["rows_written"] = static_cast<double>(rows_written);
}
BENCHMARK(BM_GroundGroups_PlanAndWriteUnchanged_2kNetworkMarkers)->Unit(benchmark::kMillisecond);

}  // namespace
