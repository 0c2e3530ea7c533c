// The staged read's cost per mail against the size of the mailbox, in a process of its
// own: for each size, generated mails are ingested through the engine and then read by
// the real read services, with a model that answers every stage at once. The process
// CPU time of the read alone is divided by the mails read, so a read whose per-mail cost
// grows with the markers and claims already on file shows as a ratio above 1.
//   zelto_read_growth_bench [recurring | SMALL LARGE [PEOPLE]]
// Without arguments, both shapes below: 1,000 against 10,000 mails of four threads per
// person, and 400 against 4,000 mails of 6 recurring correspondents ("recurring" runs that
// one alone). The two sizes take turns for three rounds; prints one JSON line per run
// and one per shape, named with its sizes, with the ratios of the sizes' medians: CPU
// per mail and joins prompt bytes per call.
//
// The mailbox: threads of four mails, each thread written by one correspondent; every
// correspondent writes four threads, so the number of people grows with the mailbox
// while each person's own history stays the same length. With PEOPLE the threads go
// round that many correspondents instead, so each one's history grows with the mailbox. Every mail names one new
// person in its body (a marker the identity stage mints) and carries one promise of
// its sender (a commitment the claims stage states, which the joins stage then judges
// against the sender's earlier ones).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_engine.hpp"
#include "bench/growth_mailbox.hpp"
#include "kl/ai/model_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/engine/engine.hpp"
#include "kl/js/stringify.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace ai = ovik_kl::ai;
namespace asio = boost::asio;
namespace json = boost::json;

using zelto_bench::GrowthModel;
using zelto_bench::growth_mail;
using zelto_bench::growth_people;
using zelto_bench::StageBytes;

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct GrowthRun {
  std::size_t mails = 0;
  double read_cpu_s = 0;
  double read_wall_s = 0;
  StageBytes identity;
  StageBytes claims;
  StageBytes joins;
  std::size_t rows = 0;
};

double per_call(const StageBytes& stage) {
  return stage.calls == 0 ? 0 : static_cast<double>(stage.bytes) / static_cast<double>(stage.calls);
}

GrowthRun read_mailbox(std::size_t mails) {
  auto model = std::make_shared<GrowthModel>();
  zelto_bench::BenchEngine bench(model);
  const std::shared_ptr<ovik_kl::engine::Engine>& engine = bench.shared_engine();

  for (std::size_t start = 0; start < mails; start += 200) {
    d2::IngestBatch batch;
    batch.source = "gmail";
    batch.owner_handles = {"owner@example.com"};
    for (std::size_t n = start; n < std::min(mails, start + 200); ++n) batch.mails.push_back(growth_mail(n));
    if (!engine->ingest_batch(batch)) std::abort();
  }
  std::optional<ai::WorkerConfig> worker;
  engine->engine_lock_run([&](ovik_kl::core::KlRuntime& held) { worker = ai::make_worker(held); });
  if (!worker) std::abort();

  GrowthRun run;
  run.mails = mails;
  asio::io_context io;
  auto start = d2::start_read_operation(d2::make_read_operations());
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  auto finished = asio::co_spawn(io, start(engine, *worker, {}), asio::use_future);
  {
    ovik_kl::engine::AsyncThreadScope scope(io.get_executor());
    io.run();
  }
  run.read_cpu_s = process_cpu_seconds() - cpu_before;
  run.read_wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  auto outcome = finished.get();
  if (!outcome) {
    std::fprintf(stderr, "the read failed: %s\n", outcome.error().c_str());
    std::abort();
  }
  run.identity = model->identity();
  run.claims = model->claims();
  run.joins = model->joins();
  engine->engine_lock_run([&](ovik_kl::core::KlRuntime& held) { run.rows = held.log->count(); });
  return run;
}

void print_run(const GrowthRun& run) {
  std::printf(
      "{\"mails\":%zu,\"read_cpu_s\":%.3f,\"read_wall_s\":%.3f,\"cpu_ms_per_mail\":%.4f,\"rows\":%zu,"
      "\"identity_calls\":%zu,\"identity_prompt_bytes_per_call\":%.0f,"
      "\"claims_calls\":%zu,\"claims_prompt_bytes_per_call\":%.0f,"
      "\"joins_calls\":%zu,\"joins_prompt_bytes_per_call\":%.0f}\n",
      run.mails, run.read_cpu_s, run.read_wall_s, 1000 * run.read_cpu_s / static_cast<double>(run.mails), run.rows,
      run.identity.calls, per_call(run.identity), run.claims.calls, per_call(run.claims), run.joins.calls,
      per_call(run.joins));
  std::fflush(stdout);
}

// One mailbox shape at two sizes, taking turns for three rounds so that a busy moment of
// a shared machine does not land on one side only; the medians of each side are compared.
void compare_sizes(std::size_t small, std::size_t large, std::size_t people) {
  growth_people = people;
  constexpr int kRounds = 3;
  std::vector<double> small_per_mail;
  std::vector<double> large_per_mail;
  std::vector<double> small_joins_bytes;
  std::vector<double> large_joins_bytes;
  for (int round = 0; round < kRounds; ++round) {
    const GrowthRun first = read_mailbox(small);
    print_run(first);
    small_per_mail.push_back(first.read_cpu_s / static_cast<double>(first.mails));
    small_joins_bytes.push_back(per_call(first.joins));
    const GrowthRun second = read_mailbox(large);
    print_run(second);
    large_per_mail.push_back(second.read_cpu_s / static_cast<double>(second.mails));
    large_joins_bytes.push_back(per_call(second.joins));
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const std::string shape = people == 0 ? "4_threads_each" : fmt::format("{}_recurring", people);
  const double small_bytes = median(small_joins_bytes);
  std::printf(
      "{\"name\":\"read_growth/%s/%zu_vs_%zu\",\"rounds\":%d,\"cpu_per_mail_ratio\":%.3f,"
      "\"joins_prompt_bytes_ratio\":%.3f}\n",
      shape.c_str(), small, large, kRounds, median(large_per_mail) / median(small_per_mail),
      small_bytes == 0 ? 0.0 : median(large_joins_bytes) / small_bytes);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "recurring") {
    compare_sizes(400, 4000, 6);
    return 0;
  }
  if (argc != 1 && argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: zelto_read_growth_bench [recurring | SMALL LARGE [PEOPLE]]\n");
    return 2;
  }
  if (argc == 1) {
    // Both shapes: a mailbox whose people grow with it, and one of six recurring
    // correspondents whose histories grow with it.
    compare_sizes(1000, 10000, 0);
    compare_sizes(400, 4000, 6);
    return 0;
  }
  compare_sizes(std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10),
                argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 0);
  return 0;
}
