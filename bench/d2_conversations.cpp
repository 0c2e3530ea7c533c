// Conversations over generated mailboxes written through the write gate (on a file that
// only counts its writes), two mails per thread:
// - "Mixed": subjects drawn from one per ten threads, participants from a pool of three
//   per ten threads, so subject groups are small;
// - "OneSubject": every thread under the same subject ("Weekly report") from the same
//   sender, so the one subject group is the whole mailbox.
// The join is also timed against the pairwise rule it must agree with (every pair of a
// subject group compared): that one grows with the square of a group, the join with the
// participant entries. The "Reads" benchmarks time the ledger reads the grouping starts
// from (picked envelopes, artifact rows, the thread records), to tell their share.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "bench/in_memory_ops.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/read/conversations.hpp"
#include "kl/d2/read/read_preparation.hpp"

namespace {

namespace fsl = ovik_kl::core::fsl;
namespace json = boost::json;
using ovik_kl::d2::ConversationThread;

// Builds ledgers of generated mail in a temporary folder and times conversation grouping, the join
// alone and the underlying reads over them. The ledger class writes each mail as an artifact row
// plus an envelope row; the mailbox builder fills it and a process-wide cache hands the same
// ledger to every benchmark of that shape and size. Because ledgers are shared, benchmark bodies
// must only read them. Fetching the ledger comes before the timed loop, so building is never
// measured. The join benchmarks first check their result against the library's join and abort on a
// difference.
class ConversationLedger {
 public:
  ConversationLedger() {
    folder_ = (std::filesystem::temp_directory_path() / "zelto-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of `folder_`,
    // which afterwards holds the real folder name used for the log path and for removal.
    if (::mkdtemp(folder_.data()) == nullptr) std::abort();
    auto opened = fsl::FslLog::open(folder_ + "/log.jsonl", std::make_shared<zelto_bench::InMemoryOps>());
    if (!opened) std::abort();
    log_ = std::make_unique<fsl::FslLog>(std::move(*opened));
    for (const char* symbol : {"IDENTITY_MARKER_V1", "PROSPECT_V1", "ARTIFACT_V1", "ARTIFACT_ENVELOPE_V2"}) {
      // The looked-up entry is dereferenced directly, so every symbol in the list must name an
      // existing definition.
      log_->registry().insert(ovik_kl::core::schemas::find_schema_entry(symbol)->definition);
    }
    put("d2:prospect:mailbox", "prospect", json::object{{"name", "mailbox"}, {"handles", json::array{"me@own.io"}}});
  }
  // Members are destroyed after this body runs, so the folder goes while `log_` still exists.
  ~ConversationLedger() { std::filesystem::remove_all(folder_); }

  fsl::FslLog& log() { return *log_; }

  // One mail becomes two rows linked by `ref`. The subject is stored only in the header lines of
  // the artifact's raw text, while time, thread and participants are stored only in the envelope.
  void mail(const std::string& ref, const std::string& thread, const std::string& sent_at, const std::string& subject,
            const std::vector<std::string>& handles) {
    put(ref, "artifact",
        json::object{{"prospect_ref", "d2:prospect:mailbox"},
                     {"raw_content", "From: x\nSubject: " + subject + "\n\nBody of " + ref}});
    // The mailbox's own handle, the one in the prospect row, is a participant of every mail;
    // `handles` adds the senders.
    json::array participants{json::object{{"handle", "me@own.io"}, {"role", "to"}}};
    for (const std::string& handle : handles) participants.push_back(json::object{{"handle", handle}, {"role", "from"}});
    put(ovik_kl::d2::envelope_key(ref), ovik_kl::d2::kEnvelopeKind,
        json::object{{"artifact_ref", ref}, {"sent_at", sent_at}, {"participants", participants}, {"thread_key", thread}},
        ovik_kl::d2::kEnvelopeVersion);
  }

 private:
  void put(const std::string& key, std::string_view kind, const json::object& payload, std::uint64_t version = 1) {
    fsl::Row row = fsl::stamped_row(key, kind, version, "bench", "2025-03-07T14:05:09.000Z", "bench",
                                    fsl::Epistemic::derived, payload.size());
    for (const auto& member : payload) row.emplace(member.key(), member.value());
    // A refused row ends the process, so no benchmark runs over a partly filled ledger.
    if (!ovik_kl::core::gate_write(*log_, std::move(row))) std::abort();
  }

  std::string folder_;
  std::unique_ptr<fsl::FslLog> log_;
};

std::string sent_at(std::size_t n) {
  // Distinct, increasing texts; some threads share a day, none the whole text.
  char text[40];
  // Each modulus keeps its field within two digits and a valid calendar range; days stop at 28 so
  // that every month has them. For n = 150 the fields are month 1, day 1 + 1, hour 21 and minute
  // 30, giving "2025-01-02T21:30:00.000Z".
  std::snprintf(text, sizeof text, "2025-%02zu-%02zuT%02zu:%02zu:00.000Z", 1 + n / 4000 % 12, 1 + n / 150 % 28,
                n / 7 % 24, n % 60);
  return text;
}

enum class Shape { mixed, one_subject };

std::unique_ptr<ConversationLedger> build_mailbox(Shape shape, std::size_t threads) {
  auto ledger = std::make_unique<ConversationLedger>();
  // The added one keeps the modulus above zero for tiny mailboxes. With 1000 threads there are 301
  // possible handles and, below, 101 possible subjects, so about ten threads fall to a subject.
  const std::size_t pool = threads * 3 / 10 + 1;
  // A fixed seed gives the same mailbox on every run, so timings stay comparable. It must not be
  // zero, since the shifts and xors below would then yield zero forever.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (std::size_t t = 0; t < threads; ++t) {
    const std::string thread = "thread-" + std::to_string(t);
    std::string subject = shape == Shape::mixed ? "Topic " + std::to_string(next() % (threads / 10 + 1)) : "Weekly report";
    std::vector<std::string> handles;
    if (shape == Shape::mixed) {
      // Elements of a braced list are evaluated left to right, so the draws keep a fixed order.
      // Both may pick the same handle.
      handles = {"p" + std::to_string(next() % pool) + "@x.io", "p" + std::to_string(next() % pool) + "@x.io"};
    } else {
      handles = {"boss@x.io"};
    }
    ledger->mail("d2:artifact:" + std::to_string(t) + "a", thread, sent_at(t), subject, handles);
    // The reply keeps the thread key and participants, and its time equals that of the next
    // thread's first mail.
    ledger->mail("d2:artifact:" + std::to_string(t) + "b", thread, sent_at(t + 1), "Re: " + subject, handles);
  }
  return ledger;
}

ConversationLedger& mailbox(Shape shape, std::size_t threads) {
  // The library may call a benchmark function several times while it settles on an iteration
  // count, and several benchmarks use the same mailbox. Keeping ledgers here until the process
  // exits means each is built once, and the returned reference stays valid.
  static std::map<std::pair<Shape, std::size_t>, std::unique_ptr<ConversationLedger>> built;
  auto& slot = built[{shape, threads}];
  if (!slot) slot = build_mailbox(shape, threads);
  return *slot;
}

/// The rule as stated: every pair of a subject group, in order, through a hash probe per
/// participant.
std::vector<std::size_t> pairwise_join(const std::vector<ConversationThread>& threads) {
  // A union-find forest over thread indexes: a node that is its own parent is a root, and every
  // thread starts as one.
  std::vector<std::size_t> parent(threads.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto root = [&](std::size_t node) {
    while (parent[node] != node) {
      // Pointing the node at its grandparent shortens the path for later lookups without changing
      // the root.
      parent[node] = parent[parent[node]];
      node = parent[node];
    }
    return node;
  };
  ovik_kl::core::OrderedTextMap<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // Threads without a subject enter no group, so they are never joined and end as their own
    // root.
    if (!threads[i].subject.empty()) groups.slot(threads[i].subject).push_back(i);
  }
  for (const auto& [subject, group] : groups.entries()) {
    for (std::size_t x = 0; x < group.size(); ++x) {
      // Pairs already under one root are still probed, so the work follows the number of pairs:
      // 499,500 for a group of 1,000 threads and 49,995,000 for 10,000.
      for (std::size_t y = x + 1; y < group.size(); ++y) {
        const std::size_t a = group[x];
        const std::size_t b = group[y];
        bool shares = false;
        for (const std::string& participant : threads[a].participants.texts()) {
          if (threads[b].participants.contains(participant)) {
            shares = true;
            break;
          }
        }
        if (!shares) continue;
        const std::size_t ra = root(a);
        const std::size_t rb = root(b);
        if (ra == rb) continue;
        // The root with the earlier first mail survives, and on equal times `ra` does. The choice
        // matters beyond grouping, because `join_over` compares root indexes element by element,
        // so the same groups under other roots would count as a difference.
        if (threads[ra].first_sent > threads[rb].first_sent) {
          parent[ra] = rb;
        } else {
          parent[rb] = ra;
        }
      }
    }
  }
  std::vector<std::size_t> roots(threads.size());
  // Parents may still point at inner nodes after the last union, so each thread is resolved to its
  // final root here. Joining is transitive: if A shares someone with B, and B with C, all three
  // get one root even when A and C share nobody.
  for (std::size_t i = 0; i < roots.size(); ++i) roots[i] = root(i);
  return roots;
}

void conversations_over(benchmark::State& state, Shape shape) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  ConversationLedger& ledger = mailbox(shape, threads);
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::d2::conversations(ledger.log()));
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_Conversations_Mixed(benchmark::State& state) { conversations_over(state, Shape::mixed); }
void BM_Conversations_OneSubject(benchmark::State& state) { conversations_over(state, Shape::one_subject); }
BENCHMARK(BM_Conversations_Mixed)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conversations_OneSubject)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

template <class Join>
void join_over(benchmark::State& state, Join join) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  // The records are read once, outside the loop, so only the join is timed.
  const std::vector<ConversationThread> records =
      ovik_kl::d2::conversation_threads(mailbox(Shape::one_subject, threads).log());
  // Runs untimed before measuring. For the pairwise rule this compares two separate
  // implementations on the very records about to be timed.
  if (join(records) != ovik_kl::d2::join_conversation_threads(records)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(join(records));
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_ConversationJoin_OneSubject_Pairwise(benchmark::State& state) { join_over(state, pairwise_join); }
void BM_ConversationJoin_OneSubject(benchmark::State& state) {
  join_over(state, [](const std::vector<ConversationThread>& records) {
    return ovik_kl::d2::join_conversation_threads(records);
  });
}
// Ten times the threads means about a hundred times the pairs for the pairwise rule, which is what
// sets its growth apart from the join's.
BENCHMARK(BM_ConversationJoin_OneSubject_Pairwise)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationJoin_OneSubject)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ConversationReads_Envelopes(benchmark::State& state) {
  ConversationLedger& ledger = mailbox(Shape::mixed, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::d2::envelopes_by_artifact(ledger.log().index()));
}
void BM_ConversationReads_Artifacts(benchmark::State& state) {
  ConversationLedger& ledger = mailbox(Shape::mixed, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::d2::artifact_rows(ledger.log()));
}
void BM_ConversationReads_Threads(benchmark::State& state) {
  ConversationLedger& ledger = mailbox(Shape::mixed, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ovik_kl::d2::conversation_threads(ledger.log()));
}
// Both sizes also appear in the Mixed conversation benchmark and use the same cached ledgers, so
// these read times can be set directly against its totals.
BENCHMARK(BM_ConversationReads_Envelopes)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationReads_Artifacts)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationReads_Threads)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
