// Appends through the write gate. "InMemory" sends the lines to a FileOps that only
// counts them (no write, no sync), so it measures the gate's checks, stringify, hash,
// indexing and bookkeeping per row; "RealFile" writes and syncs every row like the
// ledger does and reports the latency percentiles.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "bench/in_memory_ops.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/js/json.hpp"

namespace {

namespace fsl = ovik_kl::core::fsl;

// mkdtemp fills in the X's inside the pattern itself, so the string must be writable and holds the
// real folder name afterwards. Only the folder is made here; whoever opens the log must remove its
// parent folder.
std::string temp_ledger() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelto-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern + "/log.jsonl";
}

// Only the key depends on n, so distinct numbers give distinct keys, each at version 1. The quotes
// in the title need JSON escapes and the ë in the body takes more than one byte in UTF-8.
fsl::Row note(std::uint64_t n) {
  fsl::Row row;
  row["_schema"] = "note";
  row["_version"] = 1u;
  row["_actor"] = "owner";
  row["_created_at"] = "2024-01-15T10:00:00.000Z";
  row["_intent_id"] = "0f7c2e1a-5b3d-4c8e-9a6f-1d2e3f4a5b6c";
  row["_epistemic"] = "observed";
  row["_key"] = "d2:note:" + std::to_string(n);
  row["title"] = "Follow-up on the \"Q3\" budget review";
  row["body"] = "Thanks for the call. Please confirm the draft by Friday; Zoë will send the numbers.";
  row["refs"] = boost::json::array{"artifact:1", "artifact:2"};
  return row;
}

// The definition goes into this log's registry before the log is handed out, ahead of the first
// note row.
std::unique_ptr<fsl::FslLog> open_note_log(std::shared_ptr<fsl::FileOps> ops) {
  auto opened = fsl::FslLog::open(temp_ledger(), std::move(ops));
  if (!opened) std::abort();
  auto log = std::make_unique<fsl::FslLog>(std::move(*opened));
  log->registry().insert(ovik_kl::core::schemas::find_schema_entry("NOTE_V1")->definition);
  return log;
}

// One log serves the whole loop, so it grows as the iterations run, and the cost of building each
// row is timed too.
void BM_GateAppend_InMemory_NoteRow(benchmark::State& state) {
  auto log = open_note_log(std::make_shared<zelto_bench::InMemoryOps>());
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto written = ovik_kl::core::gate_write(*log, note(++n));
    benchmark::DoNotOptimize(written);
  }
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::filesystem::remove_all(std::filesystem::path(log->path()).parent_path());
}
BENCHMARK(BM_GateAppend_InMemory_NoteRow);

void BM_GateAppend_RealFile_Latency_1000Rows(benchmark::State& state) {
  for (auto _ : state) {
    auto log = open_note_log(fsl::posix_file_ops());
    std::vector<double> micros;
    micros.reserve(1000);
    for (std::uint64_t n = 1; n <= 1000; ++n) {
      auto start = std::chrono::steady_clock::now();
      // The row is built between the two clock reads, so each sample covers note as well as the
      // write.
      auto written = ovik_kl::core::gate_write(*log, note(n));
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      benchmark::DoNotOptimize(written);
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // Multiplying first keeps the integer index right: 1000 * 99 / 100 is 990, leaving nine larger
    // or equal samples above it.
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    std::filesystem::remove_all(std::filesystem::path(log->path()).parent_path());
  }
}
// Each pass overwrites the percentile counters, so a single iteration makes them describe the
// whole run. The reported time also includes opening the log, sorting and removing the folder.
BENCHMARK(BM_GateAppend_RealFile_Latency_1000Rows)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
