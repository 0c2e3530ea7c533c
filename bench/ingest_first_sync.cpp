/*
 * Runs a first sync of generated mails into a newly booted ledger and reports its CPU time, wall
 * time and file calls, or checks that two synced ledgers match. Both measuring entry points pass a
 * file layer to `first_sync`, which boots, calls back so the caller can note the boot's own
 * counts, then ingests batch by batch. One makes a single run on disk and leaves its folder in
 * place; the other alternates disk and memory runs and prints medians. The comparison takes two
 * folders, masks what is random in each, and compares log lines, then served views. Results go to
 * stdout as one JSON line.
 */
#include "bench/first_sync_mails.hpp"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/in_memory_ops.hpp"
#include "bench/process_cpu.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/js/stringify.hpp"

namespace zelto_bench {

namespace {

// Counts only CPU time of the calling thread, so time spent blocked on the disk is left out. A
// difference means something only when both readings come from the same thread.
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
    // Counted before the call, so a failed or short write counts as well. The counters are plain
    // fields: calls must not overlap across threads.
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

// `system_seconds` is contained in `cpu_seconds`, so user time is their difference and the two
// must not be added.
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
  // A fixed clock gives every run the same time, so two ledgers can be compared without masking
  // times.
  options.clock = [] { return ovik_kl::js::EpochMs{1714564800000}; };
  // Hook, status and the ingest calls below must all use this one door.
  options.follow_up_hook = door;
  options.follow_up_state = door->shared_status();
  options.attach_surface = ovik_kl::d2::surface_attach();
  options.file_ops = std::move(ops);
  auto booted = ovik_kl::core::boot(folder, options, false);
  if (!booted) {
    std::fprintf(stderr, "zelto_bench: the ledger in %s did not boot\n", folder.c_str());
    return std::nullopt;
  }
  // Runs after the boot and before the first batch: the only point where a caller can read its
  // counters with the boot in them and nothing of the ingest.
  after_boot();
  SyncRun run;
  const std::uint64_t rows_before = (*booted)->log->count();
  const auto wall_start = std::chrono::steady_clock::now();
  const CpuTimes cpu_start = process_cpu_times();
  // The last batch may be short: with batches of 100, 250 mails start at 0, 100 and 200 and give
  // three batches. Each batch is generated inside the timed loop, so that work is in the figures
  // of disk and memory runs alike.
  for (std::size_t start = 0; start < mails; start += kBatchSize) {
    auto receipt = ovik_kl::d2::ingest_batch(**booted, *door, first_sync_batch(start, mails));
    if (!receipt) {
      // `start` is the first mail of the batch that failed, not necessarily the mail at fault.
      std::fprintf(stderr, "zelto_bench: the sync stopped at mail %zu: %s\n", start, receipt.error().c_str());
      return std::nullopt;
    }
    ++run.batches;
  }
  const CpuTimes cpu_end = process_cpu_times();
  // The readings are running totals, hence the differences: user 1.0 to 3.0 and system 0.2 to 0.5
  // give 2.3 CPU seconds, 0.3 of them system.
  run.cpu_seconds = cpu_end.user + cpu_end.system - cpu_start.user - cpu_start.system;
  run.system_seconds = cpu_end.system - cpu_start.system;
  run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  run.rows = (*booted)->log->count() - rows_before;
  return run;
}

// Takes a copy because it sorts. The values must not be empty. {3, 1, 2} gives 2; {4, 1, 3, 2}
// gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size() / 2;
  return values.size() % 2 == 1 ? values[m] : (values[m - 1] + values[m]) / 2;
}

// A text as two runs of the same first sync share it: every random id (a version-4
// UUID) becomes its place among the ids this mask met first, "uuid#1", ..., and the
// values of `_hash` and `_prev_hash`, which chain those ids in, become "#". What is left
// is the rows' bytes, order and every other field; the hashes themselves are checked by
// the load of each ledger.
class RunMask {
 public:
  // Keeps its numbering between calls, so each ledger needs its own mask and its lines must be
  // passed in file order. An id linking two rows then gets the same number in both.
  std::string operator()(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
      if (is_uuid_at(text, at)) {
        // The size is read before the insert, so a new id gets the next number from 1, and a known
        // id keeps its own: ids A, B, A become uuid#1, uuid#2, uuid#1.
        auto [place, added] = ids_.try_emplace(std::string(text.substr(at, kUuid)), ids_.size() + 1);
        out += "uuid#" + std::to_string(place->second);
        at += kUuid;
        continue;
      }
      if (std::size_t hash = hash_value_at(text, at); hash > 0) {
        out.append(text.substr(at, hash));
        out += '#';
        // Skips the member and the hash text but not the closing quote, which the next pass
        // copies, so the result reads `"_hash":"#"`.
        at += hash + kHashText;
        continue;
      }
      out += text[at++];
    }
    return out;
  }

 private:
  static constexpr std::size_t kUuid = 36;
  static constexpr std::size_t kHashText = 71;  // "sha256:" and 64 hex digits

  static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
  static bool is_uuid_at(std::string_view text, std::size_t at) {
    // The length test must come first, as it keeps the fixed offsets in range; `at` is below the
    // size here, so the subtraction cannot wrap.
    if (text.size() - at < kUuid || text[at + 8] != '-' || text[at + 13] != '-' || text[at + 18] != '-' ||
        text[at + 23] != '-' || text[at + 14] != '4') {
      return false;
    }
    const char variant = text[at + 19];
    if (variant != '8' && variant != '9' && variant != 'a' && variant != 'b') return false;
    for (std::size_t i = 0; i < kUuid; ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23 && !is_hex(text[at + i])) return false;
    }
    return true;
  }
  // The length of `"_hash":"` or `"_prev_hash":"` at `at` when a hash text follows it.
  static std::size_t hash_value_at(std::string_view text, std::size_t at) {
    // The opening quote is part of each pattern, so `"_hash"` cannot match inside `"_prev_hash"`.
    // A match returns 9 or 14, and 0 means none.
    for (std::string_view member : {std::string_view("\"_hash\":\""), std::string_view("\"_prev_hash\":\"")}) {
      // The member is compared first: once it matches, the second `substr` starts within the text
      // and cannot throw. The 64 characters after the prefix are only required to be there, not
      // checked as hex. A member with another value, such as null, stays unmasked and is compared
      // as it is.
      if (text.substr(at, member.size()) == member && text.substr(at + member.size(), 7) == "sha256:" &&
          text.size() - at >= member.size() + kHashText) {
        return member.size();
      }
    }
    return 0;
  }

  std::unordered_map<std::string, std::size_t> ids_;
};

// The whole served view of the ledger in `folder`, as its text; the load checks every
// row's hash and link. Nothing when the ledger does not load.
std::optional<std::string> served_view_text(const std::string& folder) {
  ovik_kl::core::BootOptions options;
  options.clock = [] { return ovik_kl::js::EpochMs{1714564800000}; };
  options.attach_surface = ovik_kl::d2::surface_attach();
  auto booted = ovik_kl::core::boot(folder, options, true);
  if (!booted) {
    std::fprintf(stderr, "zelto_first_sync_bench: the ledger in %s did not load\n", folder.c_str());
    return std::nullopt;
  }
  ovik_kl::core::KlRuntime& runtime = **booted;
  // The view is built and turned into text inside the callback, so what leaves it is a string that
  // does not depend on the state or the runtime.
  return runtime.surface->with_state([&](const ovik_kl::d2::SurfaceState& state) {
    const ovik_kl::d2::ServedView view = ovik_kl::d2::build_served_projection(state, runtime);
    return ovik_kl::js::js_stringify(ovik_kl::d2::served_view_json(view));
  });
}

}  // namespace

// Returns 0 when lines and views match, 1 when either differs, and 2 when a log cannot be opened
// or a ledger does not load.
int same_first_sync(const char* folder_a, const char* folder_b) {
  const std::string a_path = (std::filesystem::path(folder_a) / "log.jsonl").string();
  const std::string b_path = (std::filesystem::path(folder_b) / "log.jsonl").string();
  std::ifstream a_file(a_path, std::ios::binary);
  std::ifstream b_file(b_path, std::ios::binary);
  if (!a_file || !b_file) {
    std::fprintf(stderr, "zelto_first_sync_bench: cannot read %s or %s\n", a_path.c_str(), b_path.c_str());
    return 2;
  }
  RunMask a_mask, b_mask;
  std::string a_line, b_line;
  std::uint64_t rows = 0;
  bool lines_same = true;
  while (true) {
    const bool a_more = static_cast<bool>(std::getline(a_file, a_line));
    const bool b_more = static_cast<bool>(std::getline(b_file, b_line));
    if (!a_more && !b_more) break;
    ++rows;
    if (a_more != b_more || a_mask(a_line) != b_mask(b_line)) {
      // Prints the rows unmasked, cut to 400 bytes, so ids and hashes may look different here
      // without being the cause. After this stop `rows` is the number of the differing line, not
      // the length of the log.
      std::fprintf(stderr, "zelto_first_sync_bench: line %llu differs:\n%.400s\n%.400s\n",
                   static_cast<unsigned long long>(rows), a_line.c_str(), b_line.c_str());
      lines_same = false;
      break;
    }
  }
  // The views are compared even when the lines differ, so the report carries both answers.
  std::optional<std::string> a_view = served_view_text(folder_a);
  std::optional<std::string> b_view = served_view_text(folder_b);
  if (!a_view || !b_view) return 2;
  // Fresh masks number from 1 again; the line masks may have drifted apart if the loop stopped at
  // a difference.
  RunMask a_view_mask, b_view_mask;
  const bool views_same = a_view_mask(*a_view) == b_view_mask(*b_view);
  std::printf("{\"rows\":%llu,\"a_bytes\":%llu,\"b_bytes\":%llu,\"lines_same\":%s,\"view_bytes\":[%zu,%zu],"
              "\"views_same\":%s}\n",
              static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(std::filesystem::file_size(a_path)),
              static_cast<unsigned long long>(std::filesystem::file_size(b_path)), lines_same ? "true" : "false",
              a_view->size(), b_view->size(), views_same ? "true" : "false");
  return lines_same && views_same ? 0 : 1;
}

int write_first_sync(std::size_t mails, const char* folder) {
  auto counted = std::make_shared<CountedOps>();
  std::uint64_t syncs_at_boot = 0;
  const double load_before = load_average();
  // The callback notes the syncs made by the boot, which are subtracted in the report. `counted`
  // stays shared with the ledger's options, so its totals can be read after the run.
  auto run = first_sync(mails, folder, counted, [&] { syncs_at_boot = counted->data_syncs; });
  if (!run) return 1;
  const double user = run->cpu_seconds - run->system_seconds;
  std::printf(
      "{\"mails\":%zu,\"batches\":%llu,\"rows\":%llu,\"data_syncs\":%llu,\"user_seconds\":%.3f,"
      "\"system_seconds\":%.3f,\"cpu_seconds\":%.3f,\"wall_seconds\":%.3f,\"load\":[%.2f,%.2f]}\n",
      mails, static_cast<unsigned long long>(run->batches), static_cast<unsigned long long>(run->rows),
      static_cast<unsigned long long>(counted->data_syncs - syncs_at_boot), user, run->system_seconds,
      run->cpu_seconds, run->wall_seconds, load_before, load_average());
  return 0;
}

// The same first sync into a real file and into memory, in turns, in one process.
int first_sync_disk_vs_memory(std::size_t mails, const char* parent, int rounds) {
  std::vector<double> disk_cpu, memory_cpu, disk_system, memory_system, disk_wall, memory_wall, syncs_per_batch,
      writes_per_batch, write_cpu, sync_cpu;
  SyncRun shape;
  std::uint64_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // Disk and memory take turns within each round, so a slow change in the machine's load falls
    // on both.
    for (bool disk : {true, false}) {
      const std::string folder =
          (std::filesystem::path(parent) / ("first-sync-" + std::to_string(round) + (disk ? "-disk" : "-memory")))
              .string();
      // A run that fails returns before the removal at the end of the loop, so a folder may be
      // left from an earlier call.
      std::filesystem::remove_all(folder);
      std::shared_ptr<ovik_kl::core::fsl::FileOps> ops;
      // New objects for each run start the counts at zero. In a memory run `counted` is not used
      // and the callback reads zeros.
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
      // Overwritten by each run, so the report shows the batches and rows of one sync, not a sum.
      shape = *run;
      if (disk) {
        disk_cpu.push_back(run->cpu_seconds);
        disk_system.push_back(run->system_seconds);
        disk_wall.push_back(run->wall_seconds);
        // With 26 syncs, one of them at boot, and 25 batches this is 1.00. It needs at least one
        // batch, so `mails` must be above zero.
        syncs_per_batch.push_back(static_cast<double>(counted->data_syncs - syncs_at_boot) /
                                  static_cast<double>(run->batches));
        write_cpu.push_back(counted->write_cpu);
        sync_cpu.push_back(counted->sync_cpu);
        writes_per_batch.push_back(static_cast<double>(counted->writes - writes_at_boot) /
                                   static_cast<double>(run->batches));
        // Must be read before the folder is removed, and only for disk: the memory layer keeps a
        // length and writes no rows to the file.
        bytes = std::filesystem::file_size(std::filesystem::path(folder) / "log.jsonl");
      } else {
        memory_cpu.push_back(run->cpu_seconds);
        memory_system.push_back(run->system_seconds);
        memory_wall.push_back(run->wall_seconds);
      }
      std::filesystem::remove_all(folder);
    }
  }
  // Each column's median is taken on its own, and the ratios divide those medians: disk 2, 3, 10
  // and memory 1, 2, 4 give 3 / 2 = 1.5. `rounds` must be at least 1, or there is nothing to take
  // a median of.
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
