// The staged read's data syncs on a real ledger file, in a process of its own: generated
// mails are ingested into a ledger under PARENT, then read by the real read services with
// a model that answers every stage at once. Only the read's own writes and data syncs
// are counted (through the ledger's FileOps), with the process CPU time and the wall
// time of the read alone, so a read that waits on the disk shows as a wall/CPU ratio
// above 1.
//   zelto_read_syncs_bench [MAILS [PARENT [ROUNDS]]]   (defaults 1000, /var/tmp, 3)
//   zelto_read_syncs_bench --rows MAILS FILE
// PARENT must be a folder on the disk to measure (not a memory file system). Prints one
// JSON line per round (syncs per mail, per read batch and stage, wall/CPU, and the data
// syncs by the schema of the first row each one made durable) and one with the medians.
// With --rows it writes the rows the read of MAILS mails wrote to FILE, one line each
// without hashes, write times and random ids (the engine tests' ledger lines), so that
// two builds' reads can be compared row for row.
//
// The mailbox: threads of four mails, four threads per correspondent; every mail names
// a new person (the identity stage marks her) and carries one promise of its sender (the
// claims stage states it; the joins stage judges it against the sender's earlier ones).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/process_cpu.hpp"
#include "bench/sample_figures.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/ledger_lines.hpp"
#include "kl/engine/tests/support/resume_read.hpp"
#include "kl/engine/tests/support/still_engine.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace asio = boost::asio;
namespace testing = ovik_kl::engine::testing;
using zelto_bench::CpuTimes;
using zelto_bench::process_cpu_times;

// The real file system, with the ledger's writes and data syncs counted while `counting`
// is on, and each data sync charged to the schema of the first row of what it made
// durable (the lines written since the sync before).
class CountedOps final : public ovik_kl::testing::ForwardingOps {
 public:
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    if (counting) {
      ++writes;
      if (first_schema.empty()) first_schema = schema_of(std::string_view(data, length));
    }
    return real().write(fd, data, length);
  }
  std::error_code data_sync(int fd) override {
    if (counting) {
      ++data_syncs;
      ++syncs_by_schema[first_schema.empty() ? std::string("?") : first_schema];
      first_schema.clear();
    }
    return real().data_sync(fd);
  }

  bool counting = false;
  std::uint64_t writes = 0;
  std::uint64_t data_syncs = 0;
  std::map<std::string, std::uint64_t> syncs_by_schema;

 private:
  static std::string schema_of(std::string_view line) {
    constexpr std::string_view kField = "\"_schema\":\"";
    const std::size_t at = line.find(kField);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + kField.size();
    return std::string(line.substr(start, line.find('"', start) - start));
  }

  std::string first_schema;
};

constexpr std::size_t kStages = 3;  // identity, claims, joins

struct SyncsRun {
  std::size_t mails = 0;
  std::size_t batches = 0;
  double cpu_s = 0;
  double system_s = 0;
  double wall_s = 0;
  std::uint64_t writes = 0;
  std::uint64_t data_syncs = 0;
  std::uint64_t rows = 0;  // written by the read
  std::map<std::string, std::uint64_t> syncs_by_schema;
  std::vector<std::string> row_lines;  // the read's rows as ledger lines
};

std::optional<SyncsRun> read_on_disk(std::size_t mails, const std::string& parent, bool keep_lines = false) {
  std::string folder = (std::filesystem::path(parent) / "zelto-read-syncs-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return std::nullopt;
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{folder};

  auto model = std::make_shared<testing::InstantReader>();
  auto ops = std::make_shared<CountedOps>();
  std::shared_ptr<ovik_kl::engine::Engine> engine;
  try {
    engine = testing::open_engine(folder, testing::still_boot_options(std::make_shared<d2::IngestDoor>(), ops, model));
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "the engine did not open: %s\n", error.what());
    return std::nullopt;
  }
  if (auto ingested = testing::ingest_resume_mailbox(*engine, mails, 100); !ingested) {
    std::fprintf(stderr, "the mailbox did not go in: %s\n", ingested.error().c_str());
    return std::nullopt;
  }
  std::uint64_t rows_before = 0;
  engine->engine_lock_run([&](ovik_kl::core::KlRuntime& held) { rows_before = held.log->count(); });

  SyncsRun run;
  run.mails = mails;
  asio::io_context io;
  ops->counting = true;
  const CpuTimes cpu_before = process_cpu_times();
  const auto wall_before = std::chrono::steady_clock::now();
  auto outcome = testing::run_staged_read(engine, io);
  const CpuTimes cpu_after = process_cpu_times();
  run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  ops->counting = false;
  run.cpu_s = (cpu_after.user - cpu_before.user) + (cpu_after.system - cpu_before.system);
  run.system_s = cpu_after.system - cpu_before.system;
  if (!outcome) {
    std::fprintf(stderr, "the read failed: %s\n", outcome.error().c_str());
    return std::nullopt;
  }
  run.batches = model->identity_calls();
  run.writes = ops->writes;
  run.data_syncs = ops->data_syncs;
  run.syncs_by_schema = ops->syncs_by_schema;
  engine->engine_lock_run([&](ovik_kl::core::KlRuntime& held) {
    run.rows = held.log->count() - rows_before;
    if (keep_lines) run.row_lines = testing::LedgerLines().lines(held.log->rows(), rows_before);
  });
  engine.reset();
  return run;
}

double syncs_per_batch_stage(const SyncsRun& run) {
  return run.batches == 0 ? 0 : static_cast<double>(run.data_syncs) / static_cast<double>(run.batches * kStages);
}

void print_run(const SyncsRun& run) {
  std::string by_schema;
  for (const auto& [schema, count] : run.syncs_by_schema)
    by_schema += fmt::format("{}\"{}\":{}", by_schema.empty() ? "" : ",", schema, count);
  std::printf(
      "{\"mails\":%zu,\"batches\":%zu,\"rows\":%llu,\"read_cpu_s\":%.3f,\"read_system_s\":%.3f,"
      "\"read_wall_s\":%.3f,\"wall_per_cpu\":%.3f,\"writes\":%llu,\"data_syncs\":%llu,\"syncs_per_mail\":%.3f,"
      "\"syncs_per_batch_stage\":%.3f,\"syncs_by_first_row\":{%s}}\n",
      run.mails, run.batches, static_cast<unsigned long long>(run.rows), run.cpu_s, run.system_s, run.wall_s,
      run.wall_s / run.cpu_s, static_cast<unsigned long long>(run.writes),
      static_cast<unsigned long long>(run.data_syncs), static_cast<double>(run.data_syncs) / static_cast<double>(run.mails),
      syncs_per_batch_stage(run), by_schema.c_str());
  std::fflush(stdout);
}

using zelto_bench::median;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--rows") {
    std::optional<SyncsRun> run = read_on_disk(std::strtoull(argv[2], nullptr, 10), "/var/tmp", true);
    std::FILE* out = run ? std::fopen(argv[3], "w") : nullptr;
    if (out == nullptr) return 1;
    for (const std::string& line : run->row_lines) std::fprintf(out, "%s\n", line.c_str());
    return std::fclose(out) == 0 ? 0 : 1;
  }
  if (argc > 4) {
    std::fprintf(stderr, "usage: zelto_read_syncs_bench [MAILS [PARENT [ROUNDS]]]\n");
    return 2;
  }
  const std::size_t mails = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::string parent = argc >= 3 ? argv[2] : "/var/tmp";
  const int rounds = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 3;
  std::vector<double> per_mail;
  std::vector<double> per_batch_stage;
  std::vector<double> wall_per_cpu;
  for (int round = 0; round < rounds; ++round) {
    std::optional<SyncsRun> run = read_on_disk(mails, parent);
    if (!run) {
      std::fprintf(stderr, "the read on %s could not run\n", parent.c_str());
      return 1;
    }
    print_run(*run);
    per_mail.push_back(static_cast<double>(run->data_syncs) / static_cast<double>(run->mails));
    per_batch_stage.push_back(syncs_per_batch_stage(*run));
    wall_per_cpu.push_back(run->wall_s / run->cpu_s);
  }
  std::printf("{\"mails\":%zu,\"rounds\":%d,\"syncs_per_mail\":%.3f,\"syncs_per_batch_stage\":%.3f,\"wall_per_cpu\":%.3f}\n",
              mails, rounds, median(per_mail), median(per_batch_stage), median(wall_per_cpu));
  return 0;
}
