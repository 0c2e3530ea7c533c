// The contacts projection over the harbor corpus, in a process of its own:
//   zelto_contacts_scale_bench [ROWS [once] [markers]]   (default 100000)
// The ledger is grown as the served-view benchmark grows it ("markers": after an identity
// marker for the owner and for each of the corpus's 300 people, so that every mail
// counts for a contact; without, the corpus has no contacts); then the projection is made
// afresh (median of 5) and, five times over, after 100 more claim rows and then after 20
// more mails through the door: each time afresh and from what the call before kept, the
// two compared. "once" makes one projection and stops, for an instruction count of that
// one call.
// Prints one JSON line with the machine's load.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/bench_engine.hpp"
#include "bench/harbor_corpus.hpp"
#include "bench/sample_figures.hpp"
#include "kl/d2/identity/contacts.hpp"

namespace {

namespace d2 = ovik_kl::d2;
using Clock = std::chrono::steady_clock;
using zelto_bench::median;
using zelto_bench::ms_since;

void write_markers(ovik_kl::core::KlRuntime& runtime) {
  namespace fsl = ovik_kl::core::fsl;
  auto marker = [&](const std::string& slug, const std::string& handle) {
    fsl::Row row = fsl::stamped_row("d2:identity:" + slug, "identity-marker", 1, runtime.dispatcher.actor_id(),
                                    "2024-05-01T10:00:00.000Z", "bench-markers", fsl::Epistemic::derived);
    row["slug"] = slug;
    row["label"] = "Per " + slug;
    row["kind"] = "identity";
    row["entity_kind"] = "person";
    row["status"] = "core";
    row["contains"] = boost::json::array{};
    row["cited_ref"] = "d2:artifact:0";
    row["cited_quote"] = slug;
    row["cited_span"] = boost::json::array{0, 1};
    row["refs"] = boost::json::array{};
    row["worker_provider"] = "bench";
    row["handles"] = boost::json::array{boost::json::string(handle)};
    if (!ovik_kl::core::gate_write(*runtime.log, std::move(row))) std::abort();
  };
  marker("owner", "owner@example.com");
  for (int n = 0; n < 300; ++n) marker(fmt::format("person-{}", n), fmt::format("p{}@example.com", n));
}

double load_average() {
  double load = -1;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = -1;
    std::fclose(file);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 100000;
  bool once = false;
  bool markers = false;
  for (int i = 2; i < argc; ++i) {
    once = once || std::string(argv[i]) == "once";
    markers = markers || std::string(argv[i]) == "markers";
  }
  zelto_bench::BenchEngine bench;
  bench.engine().engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
    if (markers) write_markers(runtime);
    zelto_bench::grow_harbor_ledger(runtime, bench.door(), rows);
    const ovik_kl::core::fsl::FslLog& log = *runtime.log;
    if (once) {
      const d2::ContactMap contacts = d2::project_contacts(log, "");
      fmt::print("{}\n", boost::json::serialize(boost::json::object{{"rows", log.count()},
                                                                   {"contacts", contacts.size()}}));
      return;
    }
    std::vector<double> fresh;
    std::size_t contacts = 0;
    for (int i = 0; i < 5; ++i) {
      const auto began = Clock::now();
      contacts = d2::project_contacts(log, "").size();
      fresh.push_back(ms_since(began));
    }
    d2::KeptContacts kept;
    d2::project_contacts(log, kept);
    std::size_t next_claim = rows;
    std::vector<double> after_fresh;
    std::vector<double> after_kept;
    bool same = true;
    for (int i = 0; i < 5; ++i) {
      for (int n = 0; n < 100; ++n) zelto_bench::write_harbor_claim(runtime, ++next_claim);
      auto began = Clock::now();
      const d2::ContactMap made = d2::project_contacts(log, "");
      after_fresh.push_back(ms_since(began));
      began = Clock::now();
      const d2::ContactMap folded = d2::project_contacts(log, kept);
      after_kept.push_back(ms_since(began));
      same = same && made.entries() == folded.entries() && kept.last_made() == d2::KeptContacts::Made::unchanged;
    }
    // Then 20 more mails through the door each time: what the kept projection folds in.
    std::vector<double> mails_fresh;
    std::vector<double> mails_kept;
    boost::json::array mails_made;
    std::size_t next_mail = rows / 10 / 5;
    for (int i = 0; i < 5; ++i) {
      ovik_kl::d2::IngestBatch batch;
      batch.source = "gmail";
      batch.owner_handles = {"owner@example.com"};
      for (int n = 0; n < 20; ++n) batch.mails.push_back(zelto_bench::harbor_mail(next_mail++));
      if (!ovik_kl::d2::ingest_batch(runtime, bench.door(), std::move(batch))) std::abort();
      auto began = Clock::now();
      const d2::ContactMap made = d2::project_contacts(log, "");
      mails_fresh.push_back(ms_since(began));
      began = Clock::now();
      const d2::ContactMap folded = d2::project_contacts(log, kept);
      mails_kept.push_back(ms_since(began));
      same = same && made.entries() == folded.entries();
      const auto how = kept.last_made();
      mails_made.emplace_back(how == d2::KeptContacts::Made::afresh   ? "afresh"
                              : how == d2::KeptContacts::Made::folded ? "folded"
                                                                      : "unchanged");
    }
    fmt::print("{}\n", boost::json::serialize(boost::json::object{{"rows", log.count()},
                                                                 {"contacts", contacts},
                                                                 {"after_20_mails_fresh_ms", median(mails_fresh)},
                                                                 {"after_20_mails_kept_ms", median(mails_kept)},
                                                                 {"after_20_mails_made", mails_made},
                                                                 {"fresh_ms", median(fresh)},
                                                                 {"after_100_rows_fresh_ms", median(after_fresh)},
                                                                 {"after_100_rows_kept_ms", median(after_kept)},
                                                                 {"kept_same", same},
                                                                 {"load", load_average()}}));
  });
}
