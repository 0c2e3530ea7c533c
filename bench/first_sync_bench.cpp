// The first sync of generated mails into a real ledger file against the same sync into
// memory, in turns, in a process of its own (it needs the knowledge modules only):
//   zelto_first_sync_bench MAILS PARENT [ROUNDS]
// PARENT is a folder on the disk to measure (not a memory file system); each run's
// ledger is made and removed under it. Prints one JSON line: the ingests' median CPU
// and wall times, their ratios, and the writes and data syncs per batch of mails. Two
// more modes leave a ledger and compare two:
//   zelto_first_sync_bench --write MAILS FOLDER   the first sync of zelto_bench --write-first-sync
//   zelto_first_sync_bench --same FOLDER_A FOLDER_B   the two ledgers and their views the
//                                                      same but for each run's random ids

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/first_sync_mails.hpp"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--write") == 0) {
    return zelto_bench::write_first_sync(std::strtoull(argv[2], nullptr, 10), argv[3]);
  }
  if (argc == 4 && std::strcmp(argv[1], "--same") == 0) return zelto_bench::same_first_sync(argv[2], argv[3]);
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: zelto_first_sync_bench MAILS PARENT [ROUNDS] | --write MAILS FOLDER | --same FOLDER_A "
                 "FOLDER_B\n");
    return 2;
  }
  const int rounds = argc == 4 ? std::atoi(argv[3]) : 3;
  return zelto_bench::first_sync_disk_vs_memory(std::strtoull(argv[1], nullptr, 10), argv[2], rounds > 0 ? rounds : 3);
}
