// The derived-row writer's skip rule on a growing ledger: a pass hands the writer many
// drafts whose rows are already stored. The cost of a skipped draft must stay flat as
// the ledger grows (one index lookup of the key's newest row, never a scan).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/bench_runtime.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/registry.hpp"
#include "kl/d2/rows/derived_rows.hpp"

namespace {

namespace core = ovik_kl::core;
namespace d2 = ovik_kl::d2;

// A runtime with the loose "probe" row kind registered.
class ProbeLedger : public zelto_bench::BenchRuntime {
 public:
  ProbeLedger() : BenchRuntime({}, 1705312800000) {
    core::schemas::WriteContext context{runtime().dispatcher.actor_id(), "bench-reg", runtime().clock,
                                        core::fsl::Epistemic::observed};
    if (!core::write_with_schema(*runtime().log, {"probe", 1, "experimental", true, {}}, context)) std::abort();
  }
};

d2::RowDraft draft(std::size_t n) {
  boost::json::object fields;
  fields["artifact_ref"] = "d2:artifact:" + std::to_string(n);
  fields["bulk"] = n % 3 == 0;
  fields["signals"] = boost::json::array{"caller-class"};
  fields["evidence"] = "a line of evidence from the mail";
  return d2::RowDraft("d2:probe:" + std::to_string(n), "probe", "d2-probe-stage", core::fsl::Epistemic::derived)
      .with_fields(std::move(fields));
}

// A ledger of `rows` probe rows; then passes of drafts of which nine in ten are stored
// already (skipped) and one in ten is new. Reports the time per draft.
void BM_DerivedDraftsMostlySkipped(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  ProbeLedger ledger;
  for (std::size_t n = 0; n < rows; ++n) {
    if (!d2::write_derived_row(ledger.runtime(), draft(n))) std::abort();
  }
  std::size_t fresh = rows;
  std::size_t old = 0;
  for (auto _ : state) {
    const bool skipped = (old + fresh) % 10 != 0;
    std::size_t n = skipped ? (old++ % rows) : fresh++;
    if (!d2::write_derived_row(ledger.runtime(), draft(n))) std::abort();
  }
  state.counters["ledger_rows"] = static_cast<double>(ledger.runtime().log->count());
}
BENCHMARK(BM_DerivedDraftsMostlySkipped)->Arg(10000)->Arg(100000)->Iterations(100000);

}  // namespace
