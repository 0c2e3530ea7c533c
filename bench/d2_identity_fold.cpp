// The identity work that opens and closes every staged read, against the ledger's size:
// each step runs whole under the engine lock, so its time is how long every other
// engine user waits behind the read.
//
// - The identity-marker fold over M markers stored in 4M identity-marker rows (every
//   marker rewritten three times) beside 10M entity-claim rows: 5 K markers, 20 K marker
//   rows and 50 K claims, and four times that. Target: linear in rows (4x the rows
//   within 5x the time).
// - The containment refresh over the same ledgers once it has settled: a run that finds
//   nothing changed must write no row ("written" counter 0) and stay linear.
// - The address repair with 200 shared mailboxes and 1 K engine merges against 100 and
//   500: the first repair of a ledger (voids and rebuilds) and a re-run over the
//   repaired ledger (writes nothing). Target: the larger within 3x of the smaller.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_runtime.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/follow_up/identity_pass.hpp"
#include "kl/d2/identity/address_evidence.hpp"
#include "kl/d2/identity/address_repair.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/read/marker_fold.hpp"
#include "kl/d2/rows/derived_rows.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace json = boost::json;

constexpr std::size_t kRowsPerMarker = 4;
constexpr std::size_t kClaimsPerMarker = 10;
constexpr std::size_t kMails = 2000;

using zelto_bench::capitalised;
using zelto_bench::letters;

void write(ovik_kl::core::KlRuntime& runtime, d2::RowDraft draft) {
  if (!d2::write_derived_row(runtime, std::move(draft))) std::abort();
}

json::array texts(const std::vector<std::string>& values) {
  json::array array;
  for (const std::string& value : values) array.emplace_back(value);
  return array;
}

json::object marker_payload(const std::string& slug, const std::string& label, std::string_view kind,
                            const std::vector<std::string>& refs, const std::vector<std::string>& handles) {
  json::object payload;
  payload["slug"] = slug;
  payload["label"] = label;
  payload["kind"] = "identity";
  payload["entity_kind"] = kind;
  payload["status"] = "core";
  payload["contains"] = json::array{};
  payload["cited_ref"] = refs.front();
  payload["cited_quote"] = label;
  payload["cited_span"] = json::array{0, label.size()};
  payload["refs"] = texts(refs);
  payload["worker_provider"] = "bench";
  payload["handles"] = texts(handles);
  payload["aliases"] = json::array{json::object{
      {"label", label}, {"cited_ref", refs.front()}, {"cited_quote", label}, {"refs", texts(refs)}}};
  return payload;
}

std::string mail_ref(std::size_t n) { return "d2:artifact:m" + std::to_string(n % kMails); }

// `markers` identity markers (one in ten an organisation), each written kRowsPerMarker
// times with a growing ref list, and kClaimsPerMarker entity claims per marker: member-of
// claims of people in organisations, attributes and commitments.
class FoldLedger {
 public:
  explicit FoldLedger(std::size_t markers) : markers_(markers) {
    ovik_kl::core::KlRuntime& rt = runtime();
    for (std::size_t round = 0; round < kRowsPerMarker; ++round) {
      for (std::size_t i = 0; i < markers; ++i) {
        const bool org = i % 10 == 0;
        const std::string slug = slug_of(i);
        const std::string label = org ? capitalised(letters(i)) + " Works"
                                      : capitalised(letters(i)) + " " + capitalised(letters(i + 7919));
        std::vector<std::string> refs;
        for (std::size_t r = 0; r <= round; ++r) refs.push_back(mail_ref(i * 3 + r));
        std::vector<std::string> handles{letters(i) + "@" + (org ? "works" : "people") + ".example"};
        d2::RowDraft draft =
            d2::identity_marker_draft(slug, marker_payload(slug, label, org ? "org" : "person", refs, handles),
                                      "d2-bench");
        write(rt, std::move(draft));
      }
    }
    for (std::size_t n = 0; n < markers * kClaimsPerMarker; ++n) {
      const std::size_t person = (n % markers) | 1;  // odd: never an organisation
      d2::ClaimFields claim;
      claim.subject_slug = slug_of(person % markers);
      claim.subject_label = claim.subject_slug;
      claim.holder = claim.subject_slug;
      claim.settledness = "committed";
      claim.attribution = "first-party";
      claim.confidence = 0.9;
      claim.cited_ref = mail_ref(n);
      claim.value = "Fact number " + std::to_string(n) + " of the bench ledger.";
      claim.cited_quote = claim.value;
      claim.cited_end = claim.value.size();
      claim.worker_provider = "bench";
      switch (n % 10) {
        case 0:
        case 1:
          claim.predicate_kind = "member-of";
          claim.object_slug = slug_of((n / 10 % (markers / 10)) * 10);
          break;
        case 2:
          claim.predicate_kind = "commits-to";
          claim.object_slug = slug_of((person + 2) % markers);
          break;
        default:
          claim.predicate_kind = "attribute";
          claim.attributes["name"] = "note";
          break;
      }
      write(rt, d2::claim_row_draft(claim, "d2-bench"));
    }
  }

  ovik_kl::core::KlRuntime& runtime() { return ledger_.runtime(); }
  double rows() { return static_cast<double>(runtime().log->count()); }

 private:
  static std::string slug_of(std::size_t i) { return "m-" + letters(i); }

  std::size_t markers_;
  zelto_bench::BenchDoor ledger_;
};

FoldLedger& fold_ledger(std::size_t markers) {
  // One ledger per size for the whole run: building it is not what is measured.
  static std::map<std::size_t, std::unique_ptr<FoldLedger>> ledgers;
  auto& slot = ledgers[markers];
  if (!slot) slot = std::make_unique<FoldLedger>(markers);
  return *slot;
}

void BM_IdentityMarkerFold(benchmark::State& state) {
  FoldLedger& ledger = fold_ledger(static_cast<std::size_t>(state.range(0)));
  // The first fold may record what the fold rules join; the read starts from then on.
  if (!d2::identity_marker_fold(ledger.runtime(), "bench", {}, {})) std::abort();
  const double before = ledger.rows();
  for (auto _ : state) {
    auto start = d2::identity_marker_fold(ledger.runtime(), "bench", {}, {});
    if (!start) std::abort();
    benchmark::DoNotOptimize(start->index.markers.size());
  }
  state.counters["rows"] = ledger.rows();
  state.counters["written"] = ledger.rows() - before;
}

void BM_ContainmentRefresh(benchmark::State& state) {
  FoldLedger& ledger = fold_ledger(static_cast<std::size_t>(state.range(0)));
  // The first refresh gives every organisation its members; the measured runs find them.
  if (!d2::refresh_identity_containment(ledger.runtime(), "bench")) std::abort();
  const double before = ledger.rows();
  for (auto _ : state) {
    if (!d2::refresh_identity_containment(ledger.runtime(), "bench")) std::abort();
  }
  state.counters["rows"] = ledger.rows();
  state.counters["written"] = ledger.rows() - before;
}

BENCHMARK(BM_IdentityMarkerFold)
    ->ArgName("markers")
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ContainmentRefresh)
    ->ArgName("markers")
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Shared mailboxes: each carries kPeoplePerMailbox different people, every one a person
// marker holding the mailbox, tied to the first by an engine (handle rule) merge; each
// person writes one mail from the mailbox.
constexpr std::size_t kPeoplePerMailbox = 6;

struct RepairLedger {
  zelto_bench::BenchDoor ledger;
  d2::IdentityAddressEvidence evidence;
};

std::unique_ptr<RepairLedger> repair_ledger(std::size_t mailboxes) {
  auto built = std::make_unique<RepairLedger>();
  ovik_kl::core::KlRuntime& rt = built->ledger.runtime();
  std::vector<d2::EvidenceMail> mails;
  for (std::size_t box = 0; box < mailboxes; ++box) {
    const std::string address = "desk-" + letters(box) + "@shared.example";
    for (std::size_t p = 0; p < kPeoplePerMailbox; ++p) {
      const std::size_t who = box * kPeoplePerMailbox + p;
      const std::string name = capitalised(letters(who + 1000)) + " " + capitalised(letters(who + 50000));
      const std::string ref = "d2:artifact:r" + std::to_string(who);
      const std::string slug = "p-" + letters(who);
      write(rt, d2::identity_marker_draft(slug, marker_payload(slug, name, "person", {ref}, {address}), "d2-bench"));
      if (p != 0) {
        d2::RowDraft merge("d2:identity-merge:" + slug, "identity-merge", "d2-bench", ovik_kl::core::fsl::Epistemic::inferred);
        merge.force = true;
        merge.payload["synonym_slug"] = slug;
        merge.payload["master_slug"] = "p-" + letters(box * kPeoplePerMailbox);
        merge.payload["rationale"] = "bench";
        merge.payload["evidence"] = "handle";
        merge.payload["rule"] = "handle-join";
        write(rt, std::move(merge));
      }
      mails.emplace_back(ref, "From: " + name + " <" + address + ">\nTo: Owner <owner@example.com>\nSubject: plan " +
                                  std::to_string(who) + "\n\nSee you.\n");
    }
  }
  built->evidence = d2::identity_address_evidence(mails);
  return built;
}

void BM_AddressRepairFirst(benchmark::State& state) {
  const auto mailboxes = static_cast<std::size_t>(state.range(0));
  double written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<RepairLedger> built = repair_ledger(mailboxes);
    const double before = static_cast<double>(built->ledger.runtime().log->count());
    state.ResumeTiming();
    auto repaired = d2::identity_address_repair(built->ledger.runtime(), built->evidence);
    if (!repaired) std::abort();
    state.PauseTiming();
    written = static_cast<double>(built->ledger.runtime().log->count()) - before;
    built.reset();
    state.ResumeTiming();
  }
  state.counters["merges"] = static_cast<double>(mailboxes * (kPeoplePerMailbox - 1));
  state.counters["written"] = written;
}

void BM_AddressRepairRerun(benchmark::State& state) {
  const auto mailboxes = static_cast<std::size_t>(state.range(0));
  std::unique_ptr<RepairLedger> built = repair_ledger(mailboxes);
  if (!d2::identity_address_repair(built->ledger.runtime(), built->evidence)) std::abort();
  const double before = static_cast<double>(built->ledger.runtime().log->count());
  for (auto _ : state) {
    auto repaired = d2::identity_address_repair(built->ledger.runtime(), built->evidence);
    if (!repaired) std::abort();
    benchmark::DoNotOptimize(repaired->claim_keys.size());
  }
  state.counters["merges"] = static_cast<double>(mailboxes * (kPeoplePerMailbox - 1));
  state.counters["written"] = static_cast<double>(built->ledger.runtime().log->count()) - before;
}

BENCHMARK(BM_AddressRepairFirst)->ArgName("mailboxes")->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddressRepairRerun)->ArgName("mailboxes")->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
