// The contacts projection over generated ledgers written through the write gate (on a
// file that only counts its writes). "Mailbox" is 20k mails in 2k threads among 3k
// markers, a quarter of them ruled in. "Chain" and "Flat" are ledgers of one shape and
// size whose Network closure differs: in the chain every thread is admitted only by
// members of the thread sorted after it (one thread per sweep of a naive fixpoint), in
// the flat one by members of the thread sorted before it (one sweep). Re-testing only
// the threads of new members keeps the chain within a small factor of the flat ledger.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/in_memory_ops.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/intake/envelope.hpp"

namespace {

namespace fsl = ovik_kl::core::fsl;
namespace json = boost::json;

class BenchLedger {
 public:
  BenchLedger() {
    folder_ = (std::filesystem::temp_directory_path() / "zelto-bench-XXXXXX").string();
    if (::mkdtemp(folder_.data()) == nullptr) std::abort();
    auto opened = fsl::FslLog::open(folder_ + "/log.jsonl", std::make_shared<zelto_bench::InMemoryOps>());
    if (!opened) std::abort();
    log_ = std::make_unique<fsl::FslLog>(std::move(*opened));
    for (const char* symbol : {"IDENTITY_MARKER_V1", "PROSPECT_V1", "IDENTITY_MERGE_V1", "ARTIFACT_ADDRESSES_V1",
                               "ARTIFACT_ENVELOPE_V2", "NETWORK_MEMBERSHIP_V1"}) {
      log_->registry().insert(ovik_kl::core::schemas::find_schema_entry(symbol)->definition);
    }
  }
  ~BenchLedger() { std::filesystem::remove_all(folder_); }

  fsl::FslLog& log() { return *log_; }

  void put(const std::string& key, std::string_view kind, const json::object& payload, std::uint64_t version = 1) {
    fsl::Row row = fsl::stamped_row(key, kind, version, "bench", "2025-03-07T14:05:09.000Z", "bench",
                                    fsl::Epistemic::derived, payload.size());
    for (const auto& member : payload) row.emplace(member.key(), member.value());
    if (!ovik_kl::core::gate_write(*log_, std::move(row))) std::abort();
  }

  void marker(const std::string& slug, std::string_view kind, const std::string& handle) {
    put("d2:identity:" + slug, "identity-marker",
        json::object{{"slug", slug}, {"label", "Per " + slug}, {"kind", "identity"}, {"entity_kind", kind},
                     {"status", "core"}, {"contains", json::array{}}, {"cited_ref", "d2:artifact:0"},
                     {"cited_quote", slug}, {"cited_span", json::array{0, 1}}, {"refs", json::array{}},
                     {"worker_provider", "bench"}, {"handles", json::array{json::string(handle)}}});
  }

  void mail(const std::string& ref, const std::string& from, const std::vector<std::string>& to,
            const std::string& thread) {
    json::array addresses{json::object{{"header", "from"}, {"address", from}}};
    for (const std::string& address : to) addresses.push_back(json::object{{"header", "to"}, {"address", address}});
    put("d2:artifact-addresses:" + ref, "artifact-addresses", json::object{{"artifact_ref", ref}, {"addresses", addresses}});
    put(ovik_kl::d2::envelope_key(ref), ovik_kl::d2::kEnvelopeKind,
        json::object{{"artifact_ref", ref}, {"sent_at", "2025-03-07T14:05:09.000Z"}, {"thread_key", thread}},
        ovik_kl::d2::kEnvelopeVersion);
  }

 private:
  std::string folder_;
  std::unique_ptr<fsl::FslLog> log_;
};

std::string handle(std::size_t person) { return "p" + std::to_string(person) + "@x.io"; }

std::unique_ptr<BenchLedger> mailbox_ledger() {
  auto ledger = std::make_unique<BenchLedger>();
  ledger->put("d2:prospect:mailbox", "prospect", json::object{{"name", "mailbox"}, {"handles", json::array{"me@own.io"}}});
  constexpr std::size_t kMarkers = 3000, kThreads = 2000, kMails = 20000;
  ledger->marker("me", "person", "me@own.io");
  for (std::size_t i = 0; i < kMarkers; ++i) ledger->marker("p" + std::to_string(i), i % 10 == 0 ? "org" : "person", handle(i));
  std::uint64_t seed = 11;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33);
  };
  for (std::size_t m = 0; m < kMails; ++m) {
    std::size_t thread = m % kThreads;
    std::vector<std::string> to;
    for (std::size_t r = 0, n = 2 + next() % 3; r < n; ++r) to.push_back(handle((thread * 7 + next() % 12) % kMarkers));
    std::string from =
        (m / kThreads) % 2 == 0 && thread % 2 == 0 ? "me@own.io" : handle((thread * 7 + next() % 12) % kMarkers);
    ledger->mail("d2:artifact:" + std::to_string(m), from, to, "t" + std::to_string(thread));
  }
  // Every fourth marker ruled in: threads of twelve then often have the support they need.
  for (std::size_t i = 0; i < kMarkers; i += 4) {
    std::string slug = "p" + std::to_string(i);
    ledger->put("d2:network:" + slug, "network-membership", json::object{{"slug", slug}, {"member", true}});
  }
  return ledger;
}

// Thread j shares three participants with thread j+1 (chain) or j-1 (flat); the end of
// the chain is seeded with three rulings.
std::unique_ptr<BenchLedger> closure_ledger(bool chain) {
  constexpr std::size_t kThreads = 300, kFresh = 9, kShared = 3;
  auto ledger = std::make_unique<BenchLedger>();
  ledger->put("d2:prospect:mailbox", "prospect", json::object{{"name", "mailbox"}, {"handles", json::array{"me@own.io"}}});
  const std::size_t people = kThreads * kFresh + kShared;
  for (std::size_t i = 0; i < people; ++i) ledger->marker("p" + std::to_string(i), "person", handle(i));
  auto group = [&](std::size_t j) {
    std::vector<std::string> to;
    for (std::size_t i = 0; i < kFresh + kShared; ++i) to.push_back(handle(j * kFresh + i));
    return to;
  };
  // Thread keys sort in the order of j ("t0000" ... "t0299"); group j overlaps group j+1.
  for (std::size_t j = 0; j < kThreads; ++j) {
    char key[16];
    std::snprintf(key, sizeof key, "t%04zu", chain ? j : kThreads - 1 - j);
    ledger->mail("d2:artifact:" + std::to_string(j), "me@own.io", group(j), key);
  }
  const std::size_t seeded = (kThreads - 1) * kFresh + kFresh;  // the last group's own tail
  for (std::size_t i = seeded; i < seeded + kShared; ++i) {
    std::string slug = "p" + std::to_string(i);
    ledger->put("d2:network:" + slug, "network-membership", json::object{{"slug", slug}, {"member", true}});
  }
  return ledger;
}

void run_projection(benchmark::State& state, BenchLedger& ledger) {
  std::size_t in_network = 0;
  for (auto _ : state) {
    auto contacts = ovik_kl::d2::project_contacts(ledger.log(), "");
    in_network = 0;
    for (const auto& [slug, contact] : contacts.entries()) in_network += contact.in_network ? 1 : 0;
    benchmark::DoNotOptimize(contacts);
  }
  state.counters["in_network"] = static_cast<double>(in_network);
}

void BM_ProjectContacts_Mailbox20kMails3kMarkers(benchmark::State& state) {
  static auto ledger = mailbox_ledger();
  run_projection(state, *ledger);
}
BENCHMARK(BM_ProjectContacts_Mailbox20kMails3kMarkers)->Unit(benchmark::kMillisecond);

void BM_ProjectContacts_Closure300Threads_Chain(benchmark::State& state) {
  static auto ledger = closure_ledger(true);
  run_projection(state, *ledger);
}
BENCHMARK(BM_ProjectContacts_Closure300Threads_Chain)->Unit(benchmark::kMillisecond);

void BM_ProjectContacts_Closure300Threads_Flat(benchmark::State& state) {
  static auto ledger = closure_ledger(false);
  run_projection(state, *ledger);
}
BENCHMARK(BM_ProjectContacts_Closure300Threads_Flat)->Unit(benchmark::kMillisecond);

}  // namespace
