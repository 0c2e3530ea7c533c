// The ledger steps of a follow-up pass against the ledger's size: each runs whole under
// the engine lock, so its time is how long every other engine user (a view, an act, the
// next ingest) may wait behind the pass. Model calls never run under the lock, so these
// steps are all a concurrent reader can be kept waiting for.
//
// The ledger holds N mails ingested through the door (about six rows a mail); the
// counters report the rows, so the per-row cost can be read off across the sizes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_runtime.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/follow_up/follow_up_phases.hpp"
#include "kl/d2/follow_up/ingest_backlog.hpp"
#include "kl/d2/identity/pending_identity_pass.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/surface.hpp"

namespace {

namespace d2 = ovik_kl::d2;

constexpr std::size_t kBatchSize = 200;

// A runtime with the surface attached, the door as its hook, and `mails` mails ingested.
class FollowUpLedger {
 public:
  explicit FollowUpLedger(std::size_t mails) {
    for (std::size_t start = 0; start < mails; start += kBatchSize) {
      d2::IngestBatch batch;
      batch.source = "gmail";
      batch.owner_handles = {"owner@example.com"};
      for (std::size_t n = start; n < std::min(mails, start + kBatchSize); ++n) batch.mails.push_back(mail(n));
      auto receipt = d2::ingest_batch(ledger_.runtime(), ledger_.door(), batch);
      if (!receipt) std::abort();
    }
  }

  ovik_kl::core::KlRuntime& runtime() { return ledger_.runtime(); }
  d2::IngestDoor& door() { return ledger_.door(); }
  double rows() { return static_cast<double>(runtime().log->count()); }

 private:
  static d2::IngestMail mail(std::size_t n) {
    const std::string person = "p" + std::to_string(n % 300) + "@example.com";
    std::string text = "From: Person " + std::to_string(n % 300) + " <" + person +
                       ">\nTo: owner@example.com\nSubject: Report " + std::to_string(n) + "\n\n";
    for (int line = 0; line < 8; ++line) text += "The harbor rollout moves on; please confirm the numbers by Friday.\n";
    d2::EnvelopeValues values;
    values.sent_at = "2024-05-01T10:00:00Z";
    values.thread_key = "t" + std::to_string(n / 4);
    values.source = d2::MailSource{"gmail", "m" + std::to_string(n), "th" + std::to_string(n / 4)};
    values.participants = std::vector<d2::Participant>{{person, d2::AddressHeader::from},
                                                       {"owner@example.com", d2::AddressHeader::to}};
    return d2::make_ingest_mail("mail", std::nullopt, std::move(text), std::move(values));
  }

  zelto_bench::BenchDoor ledger_;
};

FollowUpLedger& ledger_of(std::size_t mails) {
  // One ledger per size for the whole run: building it is the ingest benchmark's work.
  static std::map<std::size_t, std::unique_ptr<FollowUpLedger>> ledgers;
  auto& slot = ledgers[mails];
  if (!slot) slot = std::make_unique<FollowUpLedger>(mails);
  return *slot;
}

// The links phase's first step: the project-link index over every claim-project link.
void BM_FollowUpLinkIndex(benchmark::State& state) {
  FollowUpLedger& ledger = ledger_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(d2::default_project_link_index(ledger.runtime()));
  state.counters["rows"] = ledger.rows();
}

// What the read takes as unread: every artifact without a current identity pass.
void BM_FollowUpUnreadMails(benchmark::State& state) {
  FollowUpLedger& ledger = ledger_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(d2::unread_mails(ledger.runtime()));
  state.counters["rows"] = ledger.rows();
}

// `Engine::pending_follow_ups` at start-up: the unread list, the searched and seeded
// projects, and the records-behind test.
void BM_FollowUpBacklog(benchmark::State& state) {
  FollowUpLedger& ledger = ledger_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(d2::ingest_backlog(ledger.runtime(), ledger.door()));
  state.counters["rows"] = ledger.rows();
}

// About 10^4 and 10^5 rows.
BENCHMARK(BM_FollowUpLinkIndex)->Arg(1700)->Arg(17000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FollowUpUnreadMails)->Arg(1700)->Arg(17000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FollowUpBacklog)->Arg(1700)->Arg(17000)->Unit(benchmark::kMillisecond);

}  // namespace
