// The first sync of generated mails into a real ledger file against the same sync into
// memory, in turns, in a process of its own (it needs the knowledge modules only):
//   zelto_first_sync_bench MAILS PARENT [ROUNDS]
// PARENT is a folder on the disk to measure (not a memory file system); each run's
// ledger is made and removed under it. Prints one JSON line: the ingests' median CPU
// and wall times, their ratios, and the writes and data syncs per batch of mails.

#include <cstdio>
#include <cstdlib>

#include "bench/first_sync_mails.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: zelto_first_sync_bench MAILS PARENT [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc == 4 ? std::atoi(argv[3]) : 3;
  return zelto_bench::first_sync_disk_vs_memory(std::strtoull(argv[1], nullptr, 10), argv[2], rounds > 0 ? rounds : 3);
}
