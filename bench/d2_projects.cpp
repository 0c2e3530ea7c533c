// Two reads of the project and commitment passes:
// - `role_repair_request` for one cited mail of 680 KB whose thread holds 10, 20 or 40
//   earlier mails of 8 KB: the reading budget leaves room for three of them, so the
//   request drops the rest from the front, one prompt rebuild per dropped mail. The
//   time per dropped mail must stay flat as the thread grows (linear in context mails,
//   no string copying beyond one rebuild per removal).
// - `joins_standing_view` for two people of one thread over the read-views ledger with
//   5k and 50k live claims: linear in the claims, so 50k within 12x of 5k.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_runtime.hpp"
#include "bench/views_ledger.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/follow_up/role_repair_requests.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/read/joins_standing_view.hpp"

namespace {

namespace d2 = ovik_kl::d2;

// ---- Role repair request ---------------------------------------------------------------

constexpr std::size_t kContextMailBytes = 8 << 10;
constexpr std::size_t kCitedMailBytes = 680'000;
constexpr std::size_t kContextMailsThatFit = 3;

std::string filler_mail(std::size_t n, std::size_t bytes) {
  std::string text = fmt::format("From: Person {0} <p{0}@x.io>\nSubject: Harbor crane {0}\n\n", n);
  while (text.size() < bytes) text += fmt::format("Line {} of the crane schedule for berth {}. ", text.size(), n);
  text.resize(bytes);
  return text;
}

struct RequestThread {
  zelto_bench::BenchRuntime bench;
  ovik_kl::core::OrderedTextMap<std::string> texts;
  std::vector<std::string> cited;
  std::vector<d2::CommitmentRoleCandidate> candidates;
};

std::unique_ptr<RequestThread> request_thread(std::size_t context_mails) {
  auto thread = std::make_unique<RequestThread>();
  std::vector<d2::EnvelopeItem> items;
  for (std::size_t n = 0; n <= context_mails; ++n) {
    const std::string ref = fmt::format("d2:artifact:m{:03}", n);
    d2::EnvelopeValues values;
    values.sent_at = fmt::format("2024-05-01T10:{:02}:{:02}.000Z", n / 60, n % 60);
    values.thread_key = "t1";
    items.push_back({ref, values});
    const bool is_cited = n == context_mails;
    thread->texts.put(ref, filler_mail(n, is_cited ? kCitedMailBytes : kContextMailBytes));
    if (is_cited) thread->cited.push_back(ref);
  }
  if (auto written = d2::write_envelope_rows(thread->bench.runtime(), items); !written) {
    zelto_bench::views_fail(written.error().display());
  }
  thread->candidates.push_back(
      {"c0", thread->cited.front(), "Send the crane schedule to the harbor office", {"the crane schedule"}});
  return thread;
}

void BM_RoleRepairRequest_Cited680KB_ContextMails8KB(benchmark::State& state) {
  const auto context_mails = static_cast<std::size_t>(state.range(0));
  const std::unique_ptr<RequestThread> thread = request_thread(context_mails);
  std::size_t shown = 0;
  for (auto _ : state) {
    std::vector<d2::RoleMail> mails =
        d2::role_repair_request(thread->bench.runtime(), thread->texts, thread->cited, thread->candidates);
    shown = mails.size();
    benchmark::DoNotOptimize(mails);
  }
  if (shown != kContextMailsThatFit + 1) {
    zelto_bench::views_fail(fmt::format("the request kept {} mails, not {}", shown, kContextMailsThatFit + 1));
  }
  const std::size_t dropped = context_mails - kContextMailsThatFit;
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["per_dropped"] = benchmark::Counter(static_cast<double>(state.iterations() * dropped),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RoleRepairRequest_Cited680KB_ContextMails8KB)->Arg(10)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond);

// ---- Joins standing view ---------------------------------------------------------------

void BM_JoinsStandingView_3kMarkers_20kEnvelopes(benchmark::State& state) {
  const auto claims = static_cast<std::size_t>(state.range(0));
  const std::unique_ptr<zelto_bench::ViewsLedger> ledger = zelto_bench::context_ledger(claims);
  d2::StandingInput input;
  input.people = {zelto_bench::context_person(0), zelto_bench::context_person(1)};
  input.mail_ref = "d2:artifact:m0";
  input.thread_key = "t0";
  std::size_t records = 0;
  for (auto _ : state) {
    std::vector<d2::StandingRecord> standing = d2::joins_standing_view(ledger->runtime(), input);
    records = standing.size();
    benchmark::DoNotOptimize(standing);
  }
  if (records == 0) zelto_bench::views_fail("the standing view is empty");
  state.counters["claims"] = static_cast<double>(claims);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_JoinsStandingView_3kMarkers_20kEnvelopes)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
