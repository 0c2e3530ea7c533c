// zelto_bench: Google Benchmark over the ledger's hot paths, plus two modes for
// bench/side-by-side:
//   zelto_bench --write-ledger FILE   writes the generated ledger of the benchmarks
//   zelto_bench --side-by-side FILE   times parse + stringify + SHA-256 of every line
// and one that leaves a ledger as the program writes it, for zelto_boot_bench to load:
//   zelto_bench --write-first-sync MAILS FOLDER   a first sync of MAILS generated mails,
// printing its CPU (user, system), data syncs and rows with the machine's load

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "bench/first_sync_mails.hpp"
#include "bench/ledger_bench.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-ledger") == 0) return zelto_bench::write_standard_ledger(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--side-by-side") == 0) return zelto_bench::run_side_by_side(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--write-first-sync") == 0) {
    return zelto_bench::write_first_sync(std::strtoull(argv[2], nullptr, 10), argv[3]);
  }
  zelto_bench::register_ledger_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
