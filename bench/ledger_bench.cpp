// Parse, stringify and row-hash throughput over the generated ledger, over one short
// row and over one prompt row; and the timed run that bench/side-by-side compares with
// Node on the same file.

#include "bench/ledger_bench.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ledger_corpus.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace zelto_bench {

namespace {

namespace json = boost::json;
using ovik_kl::core::fsl::row_hash;
using ovik_kl::js::js_stringify_object;
using ovik_kl::js::parse_json_object;

// The rows are parsed from the lines in the same order, so both describe the same ledger. The
// benchmarks hold only a pointer to a Workload, which must therefore stay in place until the last
// of them has run.
struct Workload {
  std::vector<std::string> lines;
  std::vector<json::object> rows;
  std::size_t bytes = 0;
};

Workload workload_of(std::vector<std::string> lines) {
  Workload w;
  w.lines = std::move(lines);
  for (const auto& line : w.lines) {
    w.bytes += line.size();
    // The result is dereferenced without a test, so every line passed in must hold a JSON object,
    // as the generated lines do.
    w.rows.push_back(*parse_json_object(line));
  }
  return w;
}

void report(benchmark::State& state, const Workload& w) {
  // The counter multiplies the rows by the iterations, divides by the measured time and inverts
  // the result. With 100,000 rows, 10 iterations and 2 s, that is 500,000 rows per second, shown
  // as 2us per row.
  const auto rows = static_cast<double>(w.lines.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * w.lines.size()));
  // Shown in seconds with an SI prefix, such as 1.2us.
  state.counters["time_per_row"] =
      benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One iteration covers the whole workload, so the reported time is per ledger and only
// time_per_row compares across workloads. DoNotOptimize keeps the compiler from dropping a parse
// whose result nobody reads.
void parse_all(benchmark::State& state, const Workload* w) {
  for (auto _ : state) {
    for (const auto& line : w->lines) {
      auto row = parse_json_object(line);
      benchmark::DoNotOptimize(row);
    }
  }
  report(state, *w);
}

void stringify_all(benchmark::State& state, const Workload* w) {
  // Declared outside the loops so that its memory is reused: clear() empties the text but keeps
  // the buffer, and the timing shows the writing instead of repeated allocation.
  std::string out;
  for (auto _ : state) {
    for (const auto& row : w->rows) {
      out.clear();
      js_stringify_object(out, row);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, *w);
}

// Hashes rows that workload_of has already parsed, so no parsing is in this time;
// parse_and_hash_all measures the two together.
void hash_all(benchmark::State& state, const Workload* w) {
  for (auto _ : state) {
    for (const auto& row : w->rows) {
      auto hash = row_hash(row);
      benchmark::DoNotOptimize(hash);
    }
  }
  report(state, *w);
}

// What opening a ledger does with each line: read it, and hash it for the chain check.
void parse_and_hash_all(benchmark::State& state, const Workload* w) {
  for (auto _ : state) {
    for (const auto& line : w->lines) {
      auto row = parse_json_object(line);
      // Each line was parsed once when the Workload was built, so the result is used here without
      // a check.
      auto hash = row_hash(*row);
      benchmark::DoNotOptimize(hash);
    }
  }
  report(state, *w);
}

// Takes the first line in ledger order whose length lies between low and high, both included, and
// falls back to the first line if there is none. The corpus must not be empty, and the reference
// is valid only as long as the corpus.
const std::string& line_near(const LedgerCorpus& corpus, std::size_t low, std::size_t high) {
  const auto found = std::find_if(corpus.lines.begin(), corpus.lines.end(), [&](const std::string& line) {
    return line.size() >= low && line.size() <= high;
  });
  return found == corpus.lines.end() ? corpus.lines.front() : *found;
}

void register_set(const std::string& prefix, const Workload* w) {
  benchmark::RegisterBenchmark((prefix + "/parse").c_str(), parse_all, w)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((prefix + "/stringify").c_str(), stringify_all, w)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((prefix + "/row_hash").c_str(), hash_all, w)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((prefix + "/parse+row_hash").c_str(), parse_and_hash_all, w)
      ->Unit(benchmark::kMicrosecond);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Must run before RunSpecifiedBenchmarks. The workloads are static because the registered
// benchmarks use their addresses after this function has returned.
void register_ledger_benchmarks() {
  const LedgerCorpus& corpus = standard_ledger();
  static const Workload ledger = workload_of(corpus.lines);
  static const Workload short_row = workload_of({line_near(corpus, 450, 650)});
  // Only prompt rows reach this range: their two texts alone take at least 20,000 bytes, while the
  // prose of other rows stays in the hundreds.
  static const Workload prompt_row = workload_of({line_near(corpus, 15000, 40000)});
  register_set("ledger/rows:" + std::to_string(ledger.lines.size()) + "/bytes:" + std::to_string(ledger.bytes),
               &ledger);
  register_set("short_row/bytes:" + std::to_string(short_row.bytes), &short_row);
  register_set("prompt_row/bytes:" + std::to_string(prompt_row.bytes), &prompt_row);
}

int write_standard_ledger(const char* path) {
  std::ofstream file(path, std::ios::binary);
  for (const auto& line : standard_ledger().lines) file << line << '\n';
  // Closing flushes what is still buffered, so the one test after it catches a failed open, a
  // failed write and a disk that fills up at the last flush.
  file.close();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  return 0;
}

int run_side_by_side(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (std::string line; std::getline(file, line);) {
    // Empty lines count neither as rows nor as bytes, and the line feeds are left out of the byte
    // count too.
    if (line.empty()) continue;
    bytes += line.size();
    lines.push_back(std::move(line));
  }

  // Each pass reads every line, writes it again and hashes the text, exactly the work
  // timed on the Node side; the best of three passes counts.
  double best = 1e300;
  std::string chain;
  chain.reserve(lines.size() * 71);  // one row hash per line
  // Pass 0 is run but not counted. Passes of 0.9, 0.5, 0.4 and 0.6 s give a best of 0.4.
  for (int pass = 0; pass < 4; ++pass) {
    // Without this the hashes of all passes would pile up, and the printed digest would no longer
    // stand for one reading of the file.
    chain.clear();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& line : lines) {
      auto row = parse_json_object(line);
      // A bad line ends the run before anything goes to standard output, so a caller finds either
      // the complete JSON line there or nothing.
      if (!row) {
        std::fprintf(stderr, "unparseable line: %s\n", row.error().c_str());
        return 1;
      }
      chain += row_hash(*row);
    }
    const double seconds = seconds_since(start);
    if (pass > 0) best = std::min(best, seconds);  // the first pass warms caches and allocator
  }
  // The digest covers all row hashes joined in file order, so two engines print the same chain
  // only if they agree on every row.
  std::printf("{\"engine\":\"c++\",\"rows\":%zu,\"bytes\":%zu,\"seconds\":%.6f,\"chain\":\"%s\"}\n", lines.size(),
              bytes, best, ovik_kl::core::fsl::sha256_prefixed(chain).c_str());
  return 0;
}

}  // namespace zelto_bench
