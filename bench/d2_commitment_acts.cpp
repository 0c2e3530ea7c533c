// One owner act on a commitment ("d2.close-commitment" through the dispatcher: trace row,
// guard, the commitment set folded afresh, the closure row) on ledgers of 10^4 and 10^5
// rows. The act folds the whole commitment set every time, so its cost follows the
// commitment claims; the rest of the ledger (mail rows) must not count, since every
// read goes through the index by row kind:
// - a tenth of the rows are commitment claims: grows with the claims (10x rows, about
//   10x time);
// - 1000 commitment claims, the rest mail rows: about flat (10^5 within 2x of 10^4).
// Each iteration closes a commitment not closed before, so every act writes its row.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_runtime.hpp"
#include "bench/harbor_corpus.hpp"
#include "kl/core/dispatcher.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/commitments/commitment_set.hpp"
#include "kl/d2/served/surface.hpp"

namespace {

namespace fsl = ovik_kl::core::fsl;
namespace d2 = ovik_kl::d2;

constexpr int kActs = 200;

[[noreturn]] void fail(std::string_view why) {
  fmt::print(stderr, "d2_commitment_acts: {}\n", why);
  std::abort();
}

void append(ovik_kl::core::KlRuntime& runtime, fsl::Row row) {
  auto written = ovik_kl::core::gate_write(*runtime.log, std::move(row));
  if (!written) fail(written.error().display());
}

void write_commitment_claim(ovik_kl::core::KlRuntime& runtime, std::size_t n) {
  fsl::Row row = zelto_bench::harbor_claim_row(runtime, n);
  row["attributes"] = boost::json::object{{"counterparty_text", fmt::format("Client {}", n % 40)}};
  row["value"] = fmt::format("send the harbor numbers, part {}", n);
  row["cited_ref"] = fmt::format("d2:artifact:bench:{}", n);
  row["asserted_at"] = "2024-05-01T10:00:00.000Z";
  row["terms"] = boost::json::array{"harbor numbers"};
  append(runtime, std::move(row));
}

void write_mail_row(ovik_kl::core::KlRuntime& runtime, std::size_t n) {
  fsl::Row row = fsl::stamped_row(fmt::format("d2:artifact:mail:{}", n), "artifact", 1,
                                  runtime.dispatcher.actor_id(), "2024-05-01T10:00:00.000Z", "bench-mail",
                                  fsl::Epistemic::observed);
  row["prospect_ref"] = "d2:prospect:gmail";
  row["raw_content"] = fmt::format("Mail {}: the harbor rollout moves on; please confirm the numbers by Friday.", n);
  row["label"] = fmt::format("Harbor report {}", n);
  append(runtime, std::move(row));
}

/// Fills the ledger to `rows` rows holding `claims` commitment claims (spread evenly
/// among the mail rows) and answers the commitments' group ids.
std::vector<std::string> grow(ovik_kl::core::KlRuntime& runtime, std::size_t rows, std::size_t claims) {
  const std::size_t start = runtime.log->count();
  const std::size_t fill = rows > start ? rows - start : 0;
  std::size_t written_claims = 0;
  for (std::size_t n = 0; n < fill; ++n) {
    if (written_claims < claims && n * claims >= written_claims * fill) {
      write_commitment_claim(runtime, written_claims++);
    } else {
      write_mail_row(runtime, n);
    }
  }
  std::vector<std::string> groups;
  const d2::CommitmentSet commitments = d2::build_commitments(*runtime.log);
  for (const auto& [id, commitment] : commitments.entries()) groups.push_back(id);
  if (groups.size() < static_cast<std::size_t>(kActs)) fail(fmt::format("only {} commitments", groups.size()));
  return groups;
}

void run_close_acts(benchmark::State& state, std::size_t claims) {
  ovik_kl::core::BootOptions options;
  options.attach_surface = d2::surface_attach();
  zelto_bench::BenchRuntime bench(std::move(options));
  ovik_kl::core::KlRuntime& runtime = bench.runtime();
  const std::vector<std::string> groups = grow(runtime, static_cast<std::size_t>(state.range(0)), claims);
  ovik_kl::core::DispatchOptions owner;
  owner.requester = "owner";
  std::size_t next = 0;
  for (auto _ : state) {
    boost::json::object payload{{"group_id", groups[next++]}};
    auto receipt = ovik_kl::core::dispatch_intent(runtime, "d2.close-commitment", std::move(payload), owner);
    if (!receipt) fail(receipt.error());
    if (!receipt->outcome.is_answered()) fail(receipt->outcome.message());
    benchmark::DoNotOptimize(receipt);
  }
  state.counters["rows"] = static_cast<double>(state.range(0));
  state.counters["claims"] = static_cast<double>(claims);
}

void BM_CommitmentAct_Close_ClaimsATenth(benchmark::State& state) {
  run_close_acts(state, static_cast<std::size_t>(state.range(0)) / 10);
}
BENCHMARK(BM_CommitmentAct_Close_ClaimsATenth)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(kActs)
    ->Unit(benchmark::kMillisecond);

void BM_CommitmentAct_Close_1000Claims(benchmark::State& state) { run_close_acts(state, 1000); }
BENCHMARK(BM_CommitmentAct_Close_1000Claims)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(kActs)
    ->Unit(benchmark::kMillisecond);

}  // namespace
