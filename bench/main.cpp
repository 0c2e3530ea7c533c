// zelto_bench: Google Benchmark over the ledger's hot paths, plus two modes for
// bench/side-by-side:
//   zelto_bench --write-ledger FILE   writes the generated ledger of the benchmarks
//   zelto_bench --side-by-side FILE   times parse + stringify + SHA-256 of every line

#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/ledger_bench.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-ledger") == 0) return zelto_bench::write_standard_ledger(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--side-by-side") == 0) return zelto_bench::run_side_by_side(argv[2]);
  zelto_bench::register_ledger_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
