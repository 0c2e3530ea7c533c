// The refine cycle's delta gate and the conflict list.
//
// - BM_RefineAllSkippedCycle/N/KB: one edited seed and N neighbours, each with three
//   source files of KB kilobytes (the seed one such file), every neighbour's watermark
//   current: the cycle reads and hashes each neighbour's inputs and asks nothing. Time
//   should grow linearly in N x KB (time_per_neighbour_kb flat). lock_hold_ms_max is the
//   longest single hold; inputs_hold_ms_max that of the first step (markers, links and
//   seeds), gate_hold_ms_max and gate_hold_ms_mean those of one neighbour's gate.
// - BM_ListConflicts/R: R refine-conflict rows (each conflict in three versions), a
//   resolution for every third conflict, a correction for every sixth, and 100
//   delegations, 50 of them scoped. Doubling R should cost at most 2.3x.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench/bench_runtime.hpp"
#include "bench/timed_host.hpp"
#include "kl/d2/conflicts/conflicts.hpp"
#include "kl/d2/conflicts/refine_cycle.hpp"
#include "kl/d2/conflicts/refine_inputs.hpp"
#include "kl/d2/rows/source_texts.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace core = ovik_kl::core;
namespace json = boost::json;

/// About `bytes` bytes of prose that differs from file to file.
std::string source_prose(std::size_t file, std::size_t bytes) {
  std::string text;
  // The loop stops after the first line that reaches `bytes`, so the result is never shorter than
  // asked and overshoots by less than one line.
  text.reserve(bytes + 64);
  for (std::size_t line = 0; text.size() < bytes; ++line) {
    text += fmt::format("Note {} of file {}: the launch review moved the boards to week {}.\n", line, file,
                        (line * 7 + file) % 52);
  }
  return text;
}

// Builds a ledger in which the seed is edited and each neighbour's watermark matches its present
// inputs. The constructor's order matters: articles, override and marker go in first, because the
// watermark hashes are computed from the ledger's index as it then stands.
class RefineCorpus {
 public:
  RefineCorpus(std::size_t neighbours, std::size_t kilobytes)
      : ledger_({"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1", "MARKER_V1", "RELATEDNESS_V1",
                 "REFINE_SIGNAL_V1", "REFINE_CONFLICT_V1", "REFINE_WATERMARK_V1", "ABSTENTION_V1",
                 "ABSTENTION_RETRY_V1"}) {
    // A kilobyte is 1000 bytes here, so KB = 50 asks for 50,000 bytes per file.
    const std::size_t bytes = kilobytes * 1000;
    // Counts across articles, not within one: the seed's file gets 0, n0's files 1 to 3, n1's 4 to
    // 6.
    std::size_t file_number = 0;
    // Writes an article's source rows before the article row, collecting their names so that
    // `source_files` lists exactly the files that were stored.
    auto article = [&](const std::string& slug, std::size_t files) {
      json::array names;
      for (std::size_t f = 0; f < files; ++f) {
        const std::string file = fmt::format("{}-{}.md", slug, f);
        const std::string content = source_prose(file_number++, bytes);
        ledger_.put(d2::source_key(file), "source-fact",
                    json::object{{"file", file}, {"corpus_sha", "c"}, {"content", content}, {"sha256", "s"},
                                 {"bytes", content.size()}, {"lines", 1}});
        names.emplace_back(file);
      }
      ledger_.put("d2:article:" + slug, "article",
                  json::object{{"slug", slug}, {"title", "T"}, {"tldr", ""}, {"facts", json::array{}},
                               {"tags", json::array{}}, {"article", "prose"}, {"source_files", std::move(names)},
                               {"fact_count", 0}, {"grounded_fact_count", 0}, {"size_bytes", 0},
                               {"worker_provider", "p"}});
    };
    article("seed", 1);
    // This row is the edit that makes the article a seed with something to check against its
    // neighbours; no neighbour gets one.
    ledger_.put("d2:authored-override:seed:article", "authored-override",
                json::object{{"target_article", "seed"}, {"field", "article"}, {"value", "Edited."}});
    // The marker built from these refs is the only row naming the seed and the neighbours
    // together, as no relatedness row is written. An article left out of it would have no link to
    // the seed here.
    json::array refs{"seed"};
    for (std::size_t n = 0; n < neighbours; ++n) {
      const std::string slug = fmt::format("n{}", n);
      article(slug, 3);
      refs.emplace_back(slug);
    }
    ledger_.put("d2:marker:m1", "marker",
                json::object{{"slug", "m1"}, {"label", "m1"}, {"kind", "semantic"}, {"status", "core"},
                             {"contains", json::array{}}, {"cited_source", json::object{}},
                             {"article_refs", std::move(refs)}, {"worker_provider", "p"}});
    // Every neighbour was looked at with these inputs already.
    const std::vector<std::string> seeds{"seed"};
    // Keep these equal to the names given to `WorkerConfig::make` in the benchmark. They are an
    // input of `watermark_check`, so a watermark made under other names may not count as current.
    const d2::RefineWorkerNames names{"openai", "instant"};
    for (std::size_t n = 0; n < neighbours; ++n) {
      const std::string slug = fmt::format("n{}", n);
      // The hash comes from the library's own check, not from a copy of its formula, so the stored
      // watermark follows any change in how inputs are hashed.
      auto check = d2::watermark_check(runtime().log->index(), slug, seeds, names);
      if (!check) std::abort();
      ledger_.put(d2::refine_watermark_key(slug), "refine-watermark",
                  json::object{{"neighbor_article", slug}, {"input_hash", check->input_hash}, {"kind", "abstain"}});
    }
  }

  core::KlRuntime& runtime() { return ledger_.runtime(); }

 private:
  zelto_bench::SchemaLedger ledger_;
};

void BM_RefineAllSkippedCycle(benchmark::State& state) {
  const auto neighbours = static_cast<std::size_t>(state.range(0));
  const auto kilobytes = static_cast<std::size_t>(state.range(1));
  // Declared before the host, which is built on its runtime, so the ledger is destroyed after this
  // function's hold on the host is gone.
  RefineCorpus corpus(neighbours, kilobytes);
  auto host = std::make_shared<zelto_bench::TimedHost>(corpus.runtime());
  auto model = std::make_shared<zelto_bench::InstantModel>(R"({"facts":[],"conflicts":[]})");
  const ovik_kl::ai::WorkerConfig worker = ovik_kl::ai::WorkerConfig::make("openai", "instant", model);
  // Taken once the corpus is complete, so any row a cycle appends shows up as a difference after
  // the loop.
  const std::size_t rows = corpus.runtime().log->count();
  std::size_t skipped = 0;
  host->keep_each();
  // The first hold reads the cycle's inputs; each later one is one neighbour's gate.
  double inputs_hold = 0;
  double gate_hold_max = 0;
  double gate_hold_sum = 0;
  std::size_t gates = 0;
  for (auto _ : state) {
    // A fresh context per iteration, because `run()` leaves a context stopped once its work is
    // done and a reused one would need a restart.
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, d2::refine_cycle(host, worker), boost::asio::use_future);
    // Drives the coroutine to its end on this thread. It must come before `get()`, which would
    // otherwise wait for ever; an exception from the cycle is rethrown there.
    io.run();
    auto report = future.get();
    if (!report) std::abort();
    skipped = report->skipped.size();
    const std::vector<double> holds = host->take_each();
    if (holds.empty()) std::abort();
    inputs_hold = std::max(inputs_hold, holds.front());
    // Starts at 1 to leave out the inputs hold. Maximum, sum and count run over all iterations, so
    // the mean is per gate and not per cycle.
    for (std::size_t i = 1; i < holds.size(); ++i) {
      gate_hold_max = std::max(gate_hold_max, holds[i]);
      gate_hold_sum += holds[i];
      ++gates;
    }
  }
  // `skipped` is the last iteration's count, while the model calls and the row count add up over
  // the whole run, so a call or append in an earlier iteration is caught too.
  if (skipped != neighbours || model->calls() != 0 || corpus.runtime().log->count() != rows) {
    state.SkipWithError("every neighbour is skipped, with no call and no row");
  }
  const double units = static_cast<double>(neighbours * kilobytes);
  // Iteration-invariant rate plus invert gives seconds per unit: at N = 200 and KB = 50 there are
  // 10,000 units, so a 20 ms cycle reports 2 microseconds. With three files per neighbour, one
  // unit covers about 3 KB of source.
  state.counters["time_per_neighbour_kb"] =
      benchmark::Counter(units, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["lock_hold_ms_max"] = host->longest_ms();
  state.counters["inputs_hold_ms_max"] = inputs_hold;
  state.counters["gate_hold_ms_max"] = gate_hold_max;
  state.counters["gate_hold_ms_mean"] = gates == 0 ? 0 : gate_hold_sum / static_cast<double>(gates);
}
BENCHMARK(BM_RefineAllSkippedCycle)
    ->ArgNames({"N", "KB"})
    ->Args({50, 50})
    ->Args({100, 50})
    ->Args({200, 50})
    ->Args({200, 25})
    ->Unit(benchmark::kMillisecond);

// Holds a ledger of conflicts at mixed stages: open, resolved, and resolved then corrected.
// Resolutions and corrections find their conflict by its key, so the key format must be the same
// in both loops.
class ConflictCorpus {
 public:
  explicit ConflictCorpus(std::size_t rows)
      : ledger_({"REFINE_CONFLICT_V1", "CONFLICT_RESOLUTION_V1", "CONFLICT_CORRECTION_V1", "DELEGATION_V1",
                 "AUTHORED_OVERRIDE_V1"}) {
    // Integer division: 5000 rows give 1666 conflicts, hence 4998 conflict rows.
    const std::size_t conflicts = rows / 3;
    for (std::size_t k = 0; k < 100; ++k) {
      json::object grant{{"grantor", "owner"},
                         {"grantee", fmt::format("agent-{}", k)},
                         {"operations", json::array{"resolve-conflict"}}};
      // Odd agents are scoped, and agent-1's scope `d2:authored-override:n1` is a prefix of the
      // claim key used by n1's conflicts.
      if (k % 2 == 1) grant.emplace("scope", fmt::format("d2:authored-override:n{}", k));
      ledger_.put(fmt::format("d2:delegation:agent-{}", k), "delegation", grant);
    }
    // Versions are written a round at a time, so a conflict's rows lie far apart.
    for (std::size_t version = 0; version < 3; ++version) {
      for (std::size_t c = 0; c < conflicts; ++c) {
        // The key leaves out the version, so the three rounds write three rows under one key.
        // Neighbours repeat every 977 conflicts: c = 977 is n0 again, told apart from c = 0 by its
        // hex suffix 0000000003d1.
        ledger_.put(fmt::format("d2:refine:conflict:n{}:{:012x}", c % 977, c), "refine-conflict",
                    json::object{{"neighbor_article", fmt::format("n{}", c % 977)},
                                 {"seed_article", "seed"},
                                 {"authored_claim", fmt::format("The launch is on day {} (v{})", c, version)},
                                 {"authored_claim_key", fmt::format("d2:authored-override:n{}:claim", c % 977)},
                                 {"authored_claim_actor", "owner"},
                                 {"contradicting_quote", "the launch moved"},
                                 {"contradicting_source", "seed.md"},
                                 {"routed_to", "owner"},
                                 {"depth", 1},
                                 {"rationale", "r"},
                                 {"worker_provider", "p"}});
      }
    }
    for (std::size_t c = 0; c < conflicts; c += 3) {
      const std::string ref = fmt::format("d2:refine:conflict:n{}:{:012x}", c % 977, c);
      ledger_.put(d2::conflict_resolution_key(ref), "conflict-resolution",
                  json::object{{"conflict_ref", ref},
                               {"authored_claim_key", fmt::format("d2:authored-override:n{}:claim", c % 977)},
                               {"disposition", c % 2 == 0 ? "supersede-claim" : "uphold-claim"},
                               {"requester", "owner"}});
      // c moves in threes, so this picks the even ones, the same that got `supersede-claim`: 0, 6
      // and 12 are corrected, while 3 and 9 stay upheld.
      if (c % 6 == 0) {
        ledger_.put(d2::conflict_correction_key(ref), "conflict-correction",
                    json::object{{"conflict_ref", ref}, {"requester", "owner"}});
      }
    }
  }
  const core::fsl::FslLog& log() { return *ledger_.runtime().log; }

 private:
  zelto_bench::SchemaLedger ledger_;
};

void BM_ListConflicts(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  ConflictCorpus corpus(rows);
  std::size_t listed = 0;
  for (auto _ : state) {
    const std::vector<d2::ConflictRecord> records = d2::list_conflicts(corpus.log());
    listed = records.size();
    benchmark::DoNotOptimize(records.data());
  }
  state.counters["conflict_rows"] = static_cast<double>(rows);
  state.counters["listed"] = static_cast<double>(listed);
  // Items are conflict rows, so the reported rate stays level across sizes when listing is linear.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
// Each size doubles the one before, so neighbouring results give the growth ratio directly.
BENCHMARK(BM_ListConflicts)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
