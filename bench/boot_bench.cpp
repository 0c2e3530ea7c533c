// Opening a generated ledger the way boot does: read the file, parse and shape-check
// every line, index the rows, verify the whole hash chain. Run once per process so the
// peak RSS is the ledger's own. Besides the wall times it prints the load's CPU time,
// user and system apart (the system's share is mostly the zeroing of new pages): on a
// shared machine these vary less than the wall time.
//
//   zelto_boot_bench write ROWS FILE [MIX]   writes the generated ledger of ROWS rows to
//                                      FILE; MIX "standard" (the default) or "index-keys"
//                                      (every row with a nested object of index keys)
//   zelto_boot_bench load FILE         opens FILE, verifies it, prints one JSON line
//   zelto_boot_bench memory FILE       opens FILE and prints what its rows take in memory,
//                                      per row and by kind, beside the bytes of its lines

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>

#include "bench/ledger_corpus.hpp"
#include "kl/core/fsl/log.hpp"

namespace {

int write_ledger(std::size_t rows, const char* path, zelto_bench::LedgerMix mix) {
  auto corpus = zelto_bench::generate_ledger(rows, 20240501, mix);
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

// The bytes a loaded row's values take, by kind, in the packed layout rows are kept in:
// an object is a table of 16-byte members (key offset and value), with four bytes more a
// member past 16 members for its lookup order; an array a table of 16-byte values; a
// string its bytes (a `_prev_hash` shares the `_hash` text of the row before); a key its
// bytes after a four-byte length, once an arena for keys up to 64 bytes.
struct TreeBytes {
  double members = 0;        // object tables
  double keys = 0;           // key copies
  double elements = 0;       // array tables
  double string_bytes = 0;   // string texts
  double rows = 0;           // each row's value and view
  std::unordered_set<std::string> shared_keys;

  void add(ovik_kl::js::ValueView value) {
    if (value.is_object()) {
      add(value.get_object());
    } else if (value.is_array()) {
      elements += 16.0 * static_cast<double>(value.get_array().size());
      for (ovik_kl::js::ValueView element : value.get_array()) add(element);
    } else if (value.is_string()) {
      string_bytes += static_cast<double>(value.get_string().size());
    }
  }
  void add(ovik_kl::js::ObjectView object) {
    const double size = static_cast<double>(object.size());
    members += 16.0 * size + (object.size() > 16 ? 4.0 * size : 0.0);
    for (ovik_kl::js::MemberView member : object) {
      std::string_view key = member.key();
      if (key.size() > 64 || shared_keys.emplace(key).second) keys += 4.0 + static_cast<double>(key.size());
      if (key != "_prev_hash") add(member.value());
    }
  }
};

int show_memory(const char* path) {
  const double heap_before = static_cast<double>(::mallinfo2().uordblks + ::mallinfo2().hblkhd);
  auto opened = ovik_kl::core::fsl::FslLog::open_read_only(path);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  auto log = std::make_unique<ovik_kl::core::fsl::FslLog>(std::move(*opened));
  const struct mallinfo2 heap = ::mallinfo2();
  TreeBytes tree;
  for (const auto& row : log->rows()) {
    tree.rows += sizeof(ovik_kl::js::PackedValue) + sizeof(ovik_kl::core::fsl::StoredRow);
    tree.add(*row);
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const double bytes = static_cast<double>(in.tellg());
  const double rows = static_cast<double>(log->rows().size());
  // The heap holds the row list, the index and the chain checks; the rows themselves
  // live in arenas outside it.
  const double listed = static_cast<double>(heap.uordblks + heap.hblkhd) - heap_before;
  const double total = tree.members + tree.keys + tree.elements + tree.string_bytes + tree.rows + listed;
  std::printf(
      "{\"rows\":%.0f,\"line_bytes_per_row\":%.0f,\"per_row\":{\"object_tables\":%.0f,\"keys\":%.0f,"
      "\"array_tables\":%.0f,\"strings\":%.0f,\"row_objects\":%.0f,\"row_list_index_checks\":%.0f,"
      "\"total\":%.0f},\"total_over_file\":%.2f}\n",
      rows, bytes / rows, tree.members / rows, tree.keys / rows, tree.elements / rows, tree.string_bytes / rows,
      tree.rows / rows, listed / rows, total / rows, total / bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && (argc == 4 || argc == 5)) {
    auto mix = argc == 5 ? zelto_bench::ledger_mix_named(argv[4]) : zelto_bench::LedgerMix::standard;
    if (mix) return write_ledger(std::strtoull(argv[2], nullptr, 10), argv[3], *mix);
  }
  if (mode == "load" && argc == 3) return load_ledger(argv[2]);
  if (mode == "memory" && argc == 3) return show_memory(argv[2]);
  std::fprintf(stderr, "usage: zelto_boot_bench write ROWS FILE [standard|index-keys] | load FILE | memory FILE\n");
  return 2;
}
