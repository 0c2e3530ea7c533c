// The rulings half of the identity work: the evidence time of a mail, the owner's
// Network act and the retry counters of abstentions.
//
// - ParseMailDate: the Date: header of generated header blocks (1-20 lines, folded and
//   unfolded). Time per call should stay flat from 1k to 10k blocks (the patterns are
//   compiled once) and grow with the length of the block only.
// - NetworkAct vs ProjectContacts: one join or leave of a contact against the evidence
//   (it asks the projection for the evidence once) beside one projection of the same
//   ledger of 10k mails, 1.5k markers, in one run.
// - RetrySettled: the settled test over 10k subjects, read as the newest row under the
//   key (what a reader did before it checked the stored subject) and as the newest row
//   of the asked subject.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_runtime.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/identity/contact_handlers.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/text/mail_dates.hpp"

namespace {

namespace fsl = ovik_kl::core::fsl;
namespace json = boost::json;
namespace d2 = ovik_kl::d2;

std::uint64_t next_random(std::uint64_t& seed) {
  seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed >> 33;
}

// A header block of `lines` lines with the Date: line last, every third block folded
// over two lines; then a body.
std::string header_block(std::size_t lines, std::size_t n) {
  std::string block;
  for (std::size_t i = 1; i < lines; ++i) {
    block += "X-Header-" + std::to_string(i) + ": value " + std::to_string(n * 31 + i) + " of a generated header";
    block += i % 4 == 0 ? "\r\n\tcontinued on a folded line\r\n" : "\r\n";
  }
  const std::string day = std::to_string(1 + n % 28);
  block += "Date: Fri, " + day + (n % 3 == 0 ? " Mar\r\n 2025" : " Mar 2025") + " 14:05:09 +0100\r\n";
  block += "\r\nBody of the mail, which the header search never reads.\r\n";
  return block;
}

void run_dates(benchmark::State& state, const std::vector<std::string>& blocks) {
  std::size_t dated = 0;
  for (auto _ : state) {
    dated = 0;
    for (const std::string& block : blocks) dated += d2::parse_mail_date(block).has_value() ? 1 : 0;
  }
  if (dated != blocks.size()) state.SkipWithError("a generated date did not parse");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks.size()));
}

// Blocks of 1 to 20 lines, `calls` of them.
void BM_ParseMailDate_MixedBlocks(benchmark::State& state) {
  std::vector<std::string> blocks;
  std::uint64_t seed = 5;
  for (std::int64_t n = 0; n < state.range(0); ++n) {
    blocks.push_back(header_block(1 + next_random(seed) % 20, static_cast<std::size_t>(n)));
  }
  run_dates(state, blocks);
}
BENCHMARK(BM_ParseMailDate_MixedBlocks)->Arg(1000)->Arg(10000);

// 1k blocks of a fixed number of lines.
void BM_ParseMailDate_1kBlocksOfLines(benchmark::State& state) {
  std::vector<std::string> blocks;
  for (std::size_t n = 0; n < 1000; ++n) blocks.push_back(header_block(static_cast<std::size_t>(state.range(0)), n));
  run_dates(state, blocks);
}
BENCHMARK(BM_ParseMailDate_1kBlocksOfLines)->Arg(1)->Arg(5)->Arg(20);

class RulingLedger {
 public:
  RulingLedger() : ledger_({"IDENTITY_MARKER_V1", "PROSPECT_V1", "IDENTITY_MERGE_V1", "ARTIFACT_ADDRESSES_V1",
                               "ARTIFACT_ENVELOPE_V2", "NETWORK_MEMBERSHIP_V1", "ABSTENTION_V1",
                               "ABSTENTION_RETRY_V1"}) {}

  ovik_kl::core::KlRuntime& runtime() { return ledger_.runtime(); }
  fsl::FslLog& log() { return ledger_.log(); }

  void put(const std::string& key, std::string_view kind, const json::object& payload, std::uint64_t version = 1) {
    ledger_.put(key, kind, payload, version);
  }

 private:
  zelto_bench::SchemaLedger ledger_;
};

std::string person_handle(std::size_t person) { return "p" + std::to_string(person) + "@x.io"; }

// 10k mails in 1k threads among 1.5k markers; the owner writes in every other thread.
// Marker "p1" is never written to by the owner, so the evidence leaves it out.
std::unique_ptr<RulingLedger> network_ledger() {
  auto ledger = std::make_unique<RulingLedger>();
  ledger->put("d2:prospect:mailbox", "prospect",
              json::object{{"name", "mailbox"}, {"handles", json::array{"me@own.io"}}});
  constexpr std::size_t kMarkers = 1500, kThreads = 1000, kMails = 10000;
  auto marker = [&](const std::string& slug, std::string_view kind, const std::string& handle) {
    ledger->put("d2:identity:" + slug, "identity-marker",
                json::object{{"slug", slug}, {"label", "Per " + slug}, {"kind", "identity"}, {"entity_kind", kind},
                             {"status", "core"}, {"contains", json::array{}}, {"cited_ref", "d2:artifact:0"},
                             {"cited_quote", slug}, {"cited_span", json::array{0, 1}}, {"refs", json::array{}},
                             {"worker_provider", "bench"}, {"handles", json::array{json::string(handle)}}});
  };
  marker("me", "person", "me@own.io");
  for (std::size_t i = 0; i < kMarkers; ++i) {
    marker("p" + std::to_string(i), i % 10 == 0 ? "org" : "person", person_handle(i));
  }
  // Participants of a thread come from a window of twelve markers past p1.
  std::uint64_t seed = 11;
  auto participant = [&](std::size_t thread) {
    return person_handle(2 + (thread * 7 + next_random(seed) % 12) % (kMarkers - 2));
  };
  for (std::size_t m = 0; m < kMails; ++m) {
    const std::size_t thread = m % kThreads;
    const std::string ref = "d2:artifact:" + std::to_string(m);
    json::array addresses;
    const bool owner = thread % 2 == 0 && m < kThreads;
    addresses.push_back(json::object{{"header", "from"}, {"address", owner ? "me@own.io" : participant(thread)}});
    for (std::size_t r = 0, n = 2 + next_random(seed) % 3; r < n; ++r) {
      addresses.push_back(json::object{{"header", "to"}, {"address", participant(thread)}});
    }
    ledger->put("d2:artifact-addresses:" + ref, "artifact-addresses",
                json::object{{"artifact_ref", ref}, {"addresses", addresses}});
    ledger->put(d2::envelope_key(ref), d2::kEnvelopeKind,
                json::object{{"artifact_ref", ref},
                             {"sent_at", "2025-03-07T14:05:09.000Z"},
                             {"thread_key", "t" + std::to_string(thread)}},
                d2::kEnvelopeVersion);
  }
  return ledger;
}

RulingLedger& shared_network_ledger() {
  static auto ledger = network_ledger();
  return *ledger;
}

void BM_ProjectContacts_10kMails1500Markers(benchmark::State& state) {
  RulingLedger& ledger = shared_network_ledger();
  for (auto _ : state) benchmark::DoNotOptimize(d2::project_contacts(ledger.log(), ""));
}
BENCHMARK(BM_ProjectContacts_10kMails1500Markers)->Unit(benchmark::kMillisecond);

// Join then leave against the evidence: each act writes one row (a ruling, then the
// voided row that returns the contact to the evidence).
void BM_NetworkAct_JoinOrLeave_10kMails1500Markers(benchmark::State& state) {
  RulingLedger& ledger = shared_network_ledger();
  ovik_kl::core::KlRuntime& runtime = ledger.runtime();
  ovik_kl::core::HandlerContext context{runtime.dispatcher.actor_id(), runtime.clock, runtime, *runtime.log};
  ovik_kl::core::Intent intent;
  intent.intent_id = "bench-network-act";
  intent.payload = json::object{{"slug", "p1"}, {"rationale", "bench"}};
  bool join = true;
  for (auto _ : state) {
    auto outcome = d2::contact_membership_handler(join ? d2::NetworkMembership::join : d2::NetworkMembership::leave,
                                                  intent, context);
    if (!outcome.is_answered()) state.SkipWithError("the act was not answered");
    join = !join;
  }
}
BENCHMARK(BM_NetworkAct_JoinOrLeave_10kMails1500Markers)->Unit(benchmark::kMillisecond);

// 10k subjects "identity:<ref>", each refused three times: three retry rows under each
// key, the newest one the subject's own (the common case, where the subject check costs
// one comparison).
std::unique_ptr<RulingLedger> retry_ledger(std::vector<std::string>& subjects) {
  auto ledger = std::make_unique<RulingLedger>();
  for (std::size_t i = 0; i < 10000; ++i) {
    subjects.push_back("identity:d2:artifact:r" + std::to_string(i));
    d2::Abstention refusal{d2::AbstentionStage::recognition, d2::AbstentionReason::ungrounded, subjects.back(),
                           "d", "p", std::nullopt};
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!d2::record_abstention(ledger->runtime(), "bench", refusal, true)) std::abort();
    }
  }
  return ledger;
}

struct RetryFixture {
  std::vector<std::string> subjects;
  std::unique_ptr<RulingLedger> ledger = retry_ledger(subjects);
};

RetryFixture& shared_retry_fixture() {
  static RetryFixture fixture;
  return fixture;
}

void BM_RetrySettled_NewestRowUnderTheKey_10kSubjects(benchmark::State& state) {
  RetryFixture& fixture = shared_retry_fixture();
  const fsl::FslIndex& index = fixture.ledger->log().index();
  std::size_t settled = 0;
  for (auto _ : state) {
    settled = 0;
    for (const std::string& subject : fixture.subjects) {
      fsl::SharedRow newest =
          fsl::latest_row_by_key(index, d2::abstention_retry_key(d2::AbstentionStage::recognition, subject));
      settled += newest && fsl::row_field_is_true(*newest, "settled") ? 1 : 0;
    }
  }
  state.counters["settled"] = static_cast<double>(settled);
}
BENCHMARK(BM_RetrySettled_NewestRowUnderTheKey_10kSubjects)->Unit(benchmark::kMicrosecond);

void BM_RetrySettled_NewestRowOfTheSubject_10kSubjects(benchmark::State& state) {
  RetryFixture& fixture = shared_retry_fixture();
  std::size_t settled = 0;
  for (auto _ : state) {
    settled = 0;
    for (const std::string& subject : fixture.subjects) {
      settled += d2::abstention_retry_settled(fixture.ledger->runtime(), d2::AbstentionStage::recognition, subject);
    }
  }
  state.counters["settled"] = static_cast<double>(settled);
}
BENCHMARK(BM_RetrySettled_NewestRowOfTheSubject_10kSubjects)->Unit(benchmark::kMicrosecond);

}  // namespace
