// Opening a generated ledger the way boot does: read the file, parse and shape-check
// every line, index the rows, verify the whole hash chain. Run once per process so the
// peak RSS is the ledger's own. Besides the wall times it prints the load's CPU time,
// user and system apart (the system's share is mostly the zeroing of new pages): on a
// shared machine these vary less than the wall time.
//
//   zelto_boot_bench write ROWS FILE   writes the generated ledger of ROWS rows to FILE
//   zelto_boot_bench load FILE         opens FILE, verifies it, prints one JSON line

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/ledger_corpus.hpp"
#include "kl/core/fsl/log.hpp"

namespace {

int write_ledger(std::size_t rows, const char* path) {
  auto corpus = zelto_bench::generate_ledger(rows);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string& line : corpus.lines) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.put('\n');
  }
  return out ? 0 : 1;
}

double cpu_seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

int load_ledger(const char* path) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  auto opened = ovik_kl::core::fsl::FslLog::open_read_only(path);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  auto read = clock::now();
  auto log = std::make_unique<ovik_kl::core::fsl::FslLog>(std::move(*opened));
  auto parsed = clock::now();
  auto verified = log->verify_chain();
  auto done = clock::now();
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);  // the load's CPU time and peak memory, before the free
  log.reset();  // what an exit that frees the ledger costs
  auto freed = clock::now();
  if (!verified) {
    std::fprintf(stderr, "chain broken at %llu: %s\n", static_cast<unsigned long long>(verified.error().index),
                 verified.error().reason.c_str());
    return 1;
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  double bytes = static_cast<double>(in.tellg());
  double seconds = std::chrono::duration<double>(done - start).count();
  std::printf(
      "{\"rows\":%llu,\"bytes\":%.0f,\"seconds\":%.3f,\"parse_index_seconds\":%.3f,\"index_seconds\":%.3f,"
      "\"verify_seconds\":%.3f,\"free_seconds\":%.3f,"
      "\"user_seconds\":%.3f,\"system_seconds\":%.3f,\"mb_per_s\":%.1f,\"peak_rss_mb\":%.1f,\"rss_over_file\":%.2f}\n",
      static_cast<unsigned long long>(*verified), bytes, seconds,
      std::chrono::duration<double>(parsed - start).count(), std::chrono::duration<double>(parsed - read).count(),
      std::chrono::duration<double>(done - parsed).count(), std::chrono::duration<double>(freed - done).count(),
      cpu_seconds(usage.ru_utime), cpu_seconds(usage.ru_stime), bytes / 1e6 / seconds, usage.ru_maxrss / 1024.0,
      usage.ru_maxrss * 1024.0 / bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 4) return write_ledger(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if (mode == "load" && argc == 3) return load_ledger(argv[2]);
  std::fprintf(stderr, "usage: zelto_boot_bench write ROWS FILE | load FILE\n");
  return 2;
}
