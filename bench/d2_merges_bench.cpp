// The identity merge map and the merge groups over 1k and 10k merge rulings made of
// long chains with a cycle closing every fifth chain: both should grow linearly (10k
// within 12x of 1k).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

#include "bench/in_memory_ops.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/identity/identity_merges.hpp"

namespace {

namespace fsl = ovik_kl::core::fsl;

// Rulings per chain. A chain needs one more marker than this, because each ruling joins two
// neighbouring links.
constexpr std::size_t kChainLength = 20;

// `mkdtemp` creates the directory and writes its real name over the XXXXXX in `pattern`, so the
// returned path must be built after the call.
std::string temp_ledger() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelto-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern + "/log.jsonl";
}

// A refused row aborts the run, so a benchmark can't time a ledger with fewer rulings than its
// argument states.
void append(fsl::FslLog& log, fsl::Row row) {
  if (!ovik_kl::core::gate_write(log, std::move(row))) std::abort();
}

fsl::Row base(std::string key, std::string_view schema) {
  return fsl::stamped_row(key, schema, 1, "bench", "2025-03-07T14:05:09.000Z", "d2-identity-fold",
                          fsl::Epistemic::inferred);
}

std::string slug(std::size_t chain, std::size_t link) {
  return "person-" + std::to_string(chain) + "-" + std::to_string(link);
}

// Owns the log and its temporary directory, which is deleted with all its contents when the
// benchmark function returns.
struct MergeLedger {
  std::unique_ptr<fsl::FslLog> log;
  std::filesystem::path dir;
  ~MergeLedger() { std::filesystem::remove_all(dir); }
};

// Builds rulings / 20 whole chains and drops any remainder: 1000 rulings give 50 chains with 1050
// markers, and fewer than 20 give an empty ledger.
std::unique_ptr<MergeLedger> merge_ledger(std::size_t rulings) {
  auto opened = fsl::FslLog::open(temp_ledger(), std::make_shared<zelto_bench::InMemoryOps>());
  if (!opened) std::abort();
  auto ledger = std::make_unique<MergeLedger>();
  ledger->log = std::make_unique<fsl::FslLog>(std::move(*opened));
  ledger->dir = std::filesystem::path(ledger->log->path()).parent_path();
  for (auto symbol : {"IDENTITY_MERGE_V1", "IDENTITY_MARKER_V1"}) {
    ledger->log->registry().insert(ovik_kl::core::schemas::find_schema_entry(symbol)->definition);
  }
  fsl::FslLog& log = *ledger->log;
  const std::size_t chains = rulings / kChainLength;
  for (std::size_t c = 0; c < chains; ++c) {
    // Runs to `kChainLength` inclusive, as link 20 is the master in the last ruling of an open
    // chain and needs a marker too.
    for (std::size_t i = 0; i <= kChainLength; ++i) {
      fsl::Row marker = base("d2:identity:" + slug(c, i), "identity-marker");
      marker["slug"] = slug(c, i);
      marker["label"] = slug(c, i);
      marker["kind"] = "identity";
      marker["entity_kind"] = "person";
      marker["status"] = "core";
      marker["contains"] = boost::json::array{};
      marker["cited_ref"] = "artifact:1";
      marker["cited_quote"] = "quote";
      // The span 0 to 5 matches the five characters of "quote".
      marker["cited_span"] = boost::json::array{0, 5};
      marker["refs"] = boost::json::array{"artifact:1"};
      marker["worker_provider"] = "bench";
      append(log, std::move(marker));
    }
    for (std::size_t i = 0; i < kChainLength; ++i) {
      // Every fifth chain closes into a cycle with its last ruling.
      std::size_t master = (i + 1 == kChainLength && c % 5 == 0) ? 0 : i + 1;
      // Keyed by the synonym, which occurs once per chain, so no ruling shares a key with another.
      fsl::Row merge = base("d2:identity-merge:" + slug(c, i), "identity-merge");
      merge["synonym_slug"] = slug(c, i);
      merge["master_slug"] = slug(c, master);
      merge["rationale"] = "bench";
      append(log, std::move(merge));
    }
  }
  return ledger;
}

void BM_LoadIdentityMerges(benchmark::State& state) {
  auto ledger = merge_ledger(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto merges = ovik_kl::d2::load_identity_merges(*ledger->log);
    benchmark::DoNotOptimize(merges);
  }
  // Both sizes are multiples of 20, so the argument equals the number of merge rows written and
  // the fitted curve is per ruling.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoadIdentityMerges)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

// Builds its own ledger before the loop, so only the grouping is timed.
void BM_IdentityMergeRoots(benchmark::State& state) {
  auto ledger = merge_ledger(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto groups = ovik_kl::d2::identity_merge_roots(*ledger->log);
    benchmark::DoNotOptimize(groups);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_IdentityMergeRoots)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

