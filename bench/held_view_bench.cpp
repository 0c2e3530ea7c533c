// The held served view at one ledger size, in a process of its own:
//   zelto_held_view_bench [ROWS [CALLS]]   (defaults 100000 15)
// The engine's ledger is grown with the harbor corpus (its writes only counted: the count
// is the ledger file's bytes). Then, side by side in one run:
// - memory: the process's resident bytes idle after the growth, after a view made from
//   the live runtime and dropped (as the command-line tool reads), with the view replica
//   alone, after one read as reads were made before views were held (the view made over
//   the replica and dropped), and idle with the view held, each over the ledger's bytes;
// - per read (p50 of CALLS, wall and CPU time): the read built from a projection made for
//   it over the view replica ("fresh", how every read was answered before) beside the
//   read from the held view ("held"): the whole view, a search, one mail's source, and
//   the view after 100 new rows;
// - searches per second from the held view with 1 and with 8 threads at once.
// Prints one JSON line with the machine's load beside the figures.
//   zelto_held_view_bench --ledger FOLDER
// opens a kept ledger folder instead (the agent host bench's, say) and prints only the
// memory: resident bytes once open, with the view replica caught up and with the view
// held, each over the ledger file's bytes, and the count of what the view holds. It ends
// with the view held, so a heap profiler's "leaked" figures are what holding it costs.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/harbor_corpus.hpp"
#include "bench/in_memory_ops.hpp"
#include "bench/process_cpu.hpp"
#include "bench/sample_figures.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/still_engine.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

using zelto_bench::median;
using zelto_bench::ms_since;

/// Resident bytes once freed memory went back to the system.
double resident_bytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

/// p50 wall time of `calls` calls and their mean CPU time (every thread of the process).
Timing timed(int calls, const std::function<void()>& call) {
  std::vector<double> walls;
  const zelto_bench::CpuTimes before = zelto_bench::process_cpu_times();
  for (int i = 0; i < calls; ++i) {
    const auto began = Clock::now();
    call();
    walls.push_back(ms_since(began));
  }
  const zelto_bench::CpuTimes after = zelto_bench::process_cpu_times();
  const double cpu = (after.user + after.system - before.user - before.system) * 1000 / calls;
  return Timing{median(walls), cpu};
}

json::object pair_json(const Timing& fresh, const Timing& held) {
  return json::object{{"fresh_p50_ms", fresh.wall_ms},
                      {"held_p50_ms", held.wall_ms},
                      {"fresh_cpu_ms", fresh.cpu_ms},
                      {"held_cpu_ms", held.cpu_ms},
                      {"fresh_over_held_cpu", fresh.cpu_ms / std::max(1e-6, held.cpu_ms)}};
}

template <class Answer>
void must(const std::expected<Answer, ovik_kl::engine::EngineError>& answer) {
  if (!answer) {
    fmt::print(stderr, "held view bench: {}\n", answer.error().display());
    std::abort();
  }
}

/// Searches per second from the held view over two seconds, `threads` readers at once.
double reads_per_second(ovik_kl::engine::Engine& engine, const std::string& query, unsigned threads) {
  std::atomic<std::uint64_t> reads = 0;
  std::atomic<bool> going = true;
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < threads; ++t) {
    readers.emplace_back([&] {
      while (going) {
        must(engine.search(query));
        ++reads;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  going = false;
  for (std::thread& reader : readers) reader.join();
  return static_cast<double>(reads.load()) / 2;
}

/// The `--ledger` mode: the memory of a kept ledger's held view.
int kept_ledger_main(const std::filesystem::path& folder) {
  const double ledger_bytes = static_cast<double>(std::filesystem::file_size(folder / "log.jsonl"));
  auto engine = ovik_kl::engine::testing::open_engine(
      folder, ovik_kl::engine::testing::still_boot_options(std::make_shared<d2::IngestDoor>(),
                                                           std::make_shared<ovik_kl::engine::testing::UnsyncedOps>(),
                                                           nullptr));
  const double open_bytes = resident_bytes();
  must(engine->view_replica_run([](ovik_kl::core::KlRuntime&) {}));
  const double replica_bytes = resident_bytes();
  const auto began = Clock::now();
  auto held = engine->held_view();
  must(held);
  const double held_ms = ms_since(began);
  const double held_bytes = resident_bytes();
  const struct mallinfo2 heap = ::mallinfo2();
  const d2::ServedView& view = (*held)->view.view;
  std::size_t record_claims = 0;
  for (const d2::SurfaceRecord& record : view.records) record_claims += record.claims.size();
  json::object out{{"ledger", folder.string()},
                   {"ledger_bytes", ledger_bytes},
                   {"load", zelto_bench::load_averages_text()},
                   {"open_over_ledger", open_bytes / ledger_bytes},
                   {"replica_over_ledger", replica_bytes / ledger_bytes},
                   {"held_over_ledger", held_bytes / ledger_bytes},
                   {"held_adds_over_ledger", (held_bytes - replica_bytes) / ledger_bytes},
                   {"first_held_view_ms", held_ms},
                   {"heap_in_use_over_ledger", static_cast<double>(heap.uordblks + heap.hblkhd) / ledger_bytes},
                   {"heap_free_kept_over_ledger", static_cast<double>(heap.fordblks) / ledger_bytes},
                   {"claims", view.claims.size()},
                   {"records", view.records.size()},
                   {"record_claims", record_claims},
                   {"commitments", view.commitments.size()},
                   {"prospects", view.prospects.size()}};
  fmt::print("{}\n", json::serialize(out));
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--ledger") return kept_ledger_main(argv[2]);
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100000;
  const int calls = argc > 2 ? std::stoi(argv[2]) : 15;
  std::string folder = (std::filesystem::temp_directory_path() / "zelto-held-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) std::abort();
  auto ops = std::make_shared<zelto_bench::InMemoryOps>();
  auto door = std::make_shared<d2::IngestDoor>();
  auto engine_handle =
      ovik_kl::engine::testing::open_engine(folder, ovik_kl::engine::testing::still_boot_options(door, ops, nullptr));
  ovik_kl::engine::Engine& engine = *engine_handle;

  std::size_t next_claim = rows;
  engine.engine_lock_run(
      [&](ovik_kl::core::KlRuntime& runtime) { zelto_bench::grow_harbor_ledger(runtime, *door, rows); });
  const double ledger_bytes = static_cast<double>(ops->written());
  const double idle_bytes = resident_bytes();

  // A view made from the live runtime and dropped, as the command-line tool reads: what
  // the live surface keeps of a build (its memo) without a replica.
  must(engine.view_in_place(d2::ServedParts::all()));
  const double in_place_read_bytes = resident_bytes();
  // The view replica alone, caught up and holding no view.
  must(engine.view_replica_run([](ovik_kl::core::KlRuntime&) {}));
  const double replica_bytes = resident_bytes();
  // A read as it was made before: the replica caught up, a view made and dropped.
  auto fresh_view = [&] {
    must(engine.view_replica_run([](ovik_kl::core::KlRuntime& replica) { must(d2::served_view(replica)); }));
  };
  const auto first_began = Clock::now();
  fresh_view();
  const double first_fresh_ms = ms_since(first_began);
  const double after_fresh_read_bytes = resident_bytes();
  const auto held_began = Clock::now();
  must(engine.held_view());
  const double first_held_ms = ms_since(held_began);
  const double held_bytes = resident_bytes();

  std::string mail;
  {
    auto held = engine.held_view();
    must(held);
    for (const auto& prospect : (*held)->view.view.prospects) {
      for (const auto& artifact : prospect.artifacts) mail = artifact.id;
    }
  }
  const std::string query = "Harbor report 1";
  auto fresh_search = [&] {
    must(engine.view_replica_run(
        [&](ovik_kl::core::KlRuntime& replica) { must(d2::served_search(replica, query, std::nullopt)); }));
  };
  auto fresh_source = [&] {
    must(engine.view_replica_run(
        [&](ovik_kl::core::KlRuntime& replica) { must(d2::served_source(replica, mail)); }));
  };
  const Timing view_fresh = timed(calls, fresh_view);
  const Timing view_held = timed(calls, [&] { must(engine.held_view()); });
  const Timing search_fresh = timed(calls, fresh_search);
  const Timing search_held = timed(calls, [&] { must(engine.search(query)); });
  const Timing source_fresh = timed(calls, fresh_source);
  const Timing source_held = timed(calls, [&] { must(engine.source(mail)); });
  auto hundred_rows = [&] {
    engine.engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
      for (int n = 0; n < 100; ++n) zelto_bench::write_harbor_claim(runtime, ++next_claim);
    });
  };
  const Timing after_rows_fresh = timed(calls, [&] {
    hundred_rows();
    fresh_view();
  });
  const Timing after_rows_held = timed(calls, [&] {
    hundred_rows();
    must(engine.held_view());
  });
  const double one_reader = reads_per_second(engine, query, 1);
  const double eight_readers = reads_per_second(engine, query, 8);

  json::object out{{"rows", engine.shared_slot()},
                   {"ledger_bytes", ledger_bytes},
                   {"cpus", std::thread::hardware_concurrency()},
                   {"load_before", zelto_bench::load_averages_text()},
                   {"idle_over_ledger", idle_bytes / ledger_bytes},
                   {"after_in_place_read_over_ledger", in_place_read_bytes / ledger_bytes},
                   {"replica_alone_over_ledger", replica_bytes / ledger_bytes},
                   {"after_fresh_read_over_ledger", after_fresh_read_bytes / ledger_bytes},
                   {"view_held_over_ledger", held_bytes / ledger_bytes},
                   {"held_view_adds_over_ledger", (held_bytes - after_fresh_read_bytes) / ledger_bytes},
                   {"first_fresh_view_ms", first_fresh_ms},
                   {"first_held_view_ms", first_held_ms},
                   {"view", pair_json(view_fresh, view_held)},
                   {"search", pair_json(search_fresh, search_held)},
                   {"source", pair_json(source_fresh, source_held)},
                   {"view_after_100_rows", pair_json(after_rows_fresh, after_rows_held)},
                   {"held_searches_per_s_1_thread", one_reader},
                   {"held_searches_per_s_8_threads", eight_readers},
                   {"eight_over_one", eight_readers / std::max(1e-9, one_reader)},
                   {"load_after", zelto_bench::load_averages_text()}};
  fmt::print("{}\n", json::serialize(out));
  engine_handle.reset();
  std::filesystem::remove_all(folder);
  return 0;
}
