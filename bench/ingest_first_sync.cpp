#include "bench/first_sync_mails.hpp"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/in_memory_ops.hpp"
#include "bench/process_cpu.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/served/surface.hpp"

namespace zelto_bench {

namespace {

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The real file system, with its writes and data syncs counted and the CPU time they
// take on the calling thread summed.
class CountedOps final : public ovik_kl::testing::ForwardingOps {
 public:
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    ++writes;
    const double start = thread_cpu_seconds();
    auto written = real().write(fd, data, length);
    write_cpu += thread_cpu_seconds() - start;
    return written;
  }
  std::error_code data_sync(int fd) override {
    ++data_syncs;
    const double start = thread_cpu_seconds();
    std::error_code synced = real().data_sync(fd);
    sync_cpu += thread_cpu_seconds() - start;
    return synced;
  }
  std::uint64_t writes = 0;
  std::uint64_t data_syncs = 0;
  double write_cpu = 0;
  double sync_cpu = 0;
};

struct SyncRun {
  double cpu_seconds = 0;     // the ingest's, after the boot
  double system_seconds = 0;  // the part of it spent in the kernel
  double wall_seconds = 0;
  std::uint64_t batches = 0;
  std::uint64_t rows = 0;   // appended by the ingest
};

// Boots a ledger in `folder` through `ops` and syncs `mails` generated mails into it; the
// times and counts are the ingest's alone. Nothing on failure.
std::optional<SyncRun> first_sync(std::size_t mails, const std::string& folder,
                                  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops,
                                  const std::function<void()>& after_boot) {
  auto door = std::make_shared<ovik_kl::d2::IngestDoor>();
  ovik_kl::core::BootOptions options;
  options.empty_start = true;
  options.clock = [] { return ovik_kl::js::EpochMs{1714564800000}; };
  options.follow_up_hook = door;
  options.follow_up_state = door->shared_status();
  options.attach_surface = ovik_kl::d2::surface_attach();
  options.file_ops = std::move(ops);
  auto booted = ovik_kl::core::boot(folder, options, false);
  if (!booted) {
    std::fprintf(stderr, "zelto_bench: the ledger in %s did not boot\n", folder.c_str());
    return std::nullopt;
  }
  after_boot();
  SyncRun run;
  const std::uint64_t rows_before = (*booted)->log->count();
  const auto wall_start = std::chrono::steady_clock::now();
  const CpuTimes cpu_start = process_cpu_times();
  for (std::size_t start = 0; start < mails; start += kBatchSize) {
    auto receipt = ovik_kl::d2::ingest_batch(**booted, *door, first_sync_batch(start, mails));
    if (!receipt) {
      std::fprintf(stderr, "zelto_bench: the sync stopped at mail %zu: %s\n", start, receipt.error().c_str());
      return std::nullopt;
    }
    ++run.batches;
  }
  const CpuTimes cpu_end = process_cpu_times();
  run.cpu_seconds = cpu_end.user + cpu_end.system - cpu_start.user - cpu_start.system;
  run.system_seconds = cpu_end.system - cpu_start.system;
  run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  run.rows = (*booted)->log->count() - rows_before;
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size() / 2;
  return values.size() % 2 == 1 ? values[m] : (values[m - 1] + values[m]) / 2;
}

}  // namespace

int write_first_sync(std::size_t mails, const char* folder) {
  auto run = first_sync(mails, folder, ovik_kl::core::fsl::posix_file_ops(), [] {});
  return run ? 0 : 1;
}

// The same first sync into a real file and into memory, in turns, in one process.
int first_sync_disk_vs_memory(std::size_t mails, const char* parent, int rounds) {
  std::vector<double> disk_cpu, memory_cpu, disk_system, memory_system, disk_wall, memory_wall, syncs_per_batch,
      writes_per_batch, write_cpu, sync_cpu;
  SyncRun shape;
  std::uint64_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (bool disk : {true, false}) {
      const std::string folder =
          (std::filesystem::path(parent) / ("first-sync-" + std::to_string(round) + (disk ? "-disk" : "-memory")))
              .string();
      std::filesystem::remove_all(folder);
      std::shared_ptr<ovik_kl::core::fsl::FileOps> ops;
      auto counted = std::make_shared<CountedOps>();
      auto memory = std::make_shared<InMemoryOps>();
      if (disk) {
        ops = counted;
      } else {
        ops = memory;
      }
      // The boot's own appends are not the ingest's.
      std::uint64_t syncs_at_boot = 0;
      std::uint64_t writes_at_boot = 0;
      auto run = first_sync(mails, folder, ops, [&] {
        syncs_at_boot = counted->data_syncs;
        writes_at_boot = counted->writes;
      });
      if (!run) return 1;
      shape = *run;
      if (disk) {
        disk_cpu.push_back(run->cpu_seconds);
        disk_system.push_back(run->system_seconds);
        disk_wall.push_back(run->wall_seconds);
        syncs_per_batch.push_back(static_cast<double>(counted->data_syncs - syncs_at_boot) /
                                  static_cast<double>(run->batches));
        write_cpu.push_back(counted->write_cpu);
        sync_cpu.push_back(counted->sync_cpu);
        writes_per_batch.push_back(static_cast<double>(counted->writes - writes_at_boot) /
                                   static_cast<double>(run->batches));
        bytes = std::filesystem::file_size(std::filesystem::path(folder) / "log.jsonl");
      } else {
        memory_cpu.push_back(run->cpu_seconds);
        memory_system.push_back(run->system_seconds);
        memory_wall.push_back(run->wall_seconds);
      }
      std::filesystem::remove_all(folder);
    }
  }
  std::printf(
      "{\"mails\":%zu,\"batches\":%llu,\"rows\":%llu,\"ledger_bytes\":%llu,\"rounds\":%d,"
      "\"disk_cpu_seconds\":%.3f,\"memory_cpu_seconds\":%.3f,\"cpu_ratio\":%.3f,"
      "\"disk_system_seconds\":%.3f,\"memory_system_seconds\":%.3f,"
      "\"disk_write_cpu_seconds\":%.3f,\"disk_data_sync_cpu_seconds\":%.3f,"
      "\"disk_wall_seconds\":%.3f,\"memory_wall_seconds\":%.3f,\"wall_ratio\":%.3f,"
      "\"data_syncs_per_batch\":%.2f,\"writes_per_batch\":%.2f,\"rows_per_batch\":%.1f}\n",
      mails, static_cast<unsigned long long>(shape.batches), static_cast<unsigned long long>(shape.rows),
      static_cast<unsigned long long>(bytes), rounds, median(disk_cpu), median(memory_cpu),
      median(disk_cpu) / median(memory_cpu), median(disk_system), median(memory_system), median(write_cpu),
      median(sync_cpu), median(disk_wall), median(memory_wall),
      median(disk_wall) / median(memory_wall), median(syncs_per_batch), median(writes_per_batch),
      static_cast<double>(shape.rows) / static_cast<double>(shape.batches));
  return 0;
}

}  // namespace zelto_bench
