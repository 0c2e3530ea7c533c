#pragma once
// The "harbor" corpus of the served-view and engine benchmarks: mails from 300 people
// about one rollout, four to a thread, and the commitment claims a read would make of
// them.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/intake/ingest_door.hpp"

namespace zelto_bench {

inline std::string harbor_mail_text(std::size_t n) {
  std::string text = fmt::format(
      "From: Person {0} <p{0}@example.com>\nTo: owner@example.com\nSubject: Harbor report {1}\n\n", n % 300, n);
  while (text.size() < 1500) {
    text += fmt::format("Mail {}: the harbor rollout moves on; please confirm the numbers by Friday.\n", n);
  }
  return text;
}

inline ovik_kl::d2::IngestMail harbor_mail(std::size_t n) {
  namespace d2 = ovik_kl::d2;
  d2::EnvelopeValues values;
  values.sent_at = "2024-05-01T10:00:00Z";
  values.thread_key = "t" + std::to_string(n / 4);
  values.source = d2::MailSource{"gmail", "m" + std::to_string(n), "th" + std::to_string(n / 4)};
  values.participants = std::vector<d2::Participant>{
      {fmt::format("p{}@example.com", n % 300), d2::AddressHeader::from}, {"owner@example.com", d2::AddressHeader::to}};
  return d2::make_ingest_mail("mail", std::nullopt, harbor_mail_text(n), std::move(values));
}

/// The n-th commitment claim of person n % 300, not yet written.
inline ovik_kl::core::fsl::Row harbor_claim_row(const ovik_kl::core::KlRuntime& runtime, std::size_t n) {
  namespace fsl = ovik_kl::core::fsl;
  fsl::Row row = fsl::stamped_row(fmt::format("d2:claim:bench:{}", n), "entity-claim", 6,
                                  runtime.dispatcher.actor_id(), "2024-05-01T10:00:00.000Z", "bench-claims",
                                  fsl::Epistemic::inferred);
  const std::string person = fmt::format("person-{}", n % 300);
  row["subject_slug"] = person;
  row["subject_label"] = fmt::format("Person {}", n % 300);
  row["holder"] = person;
  row["predicate_kind"] = "commits-to";
  row["attributes"] = boost::json::object{};
  row["settledness"] = "proposed";
  row["value"] = fmt::format("send the harbor numbers for week {}", n % 52);
  row["cited_ref"] = fmt::format("mail-{}", n);
  row["cited_quote"] = "please confirm the numbers by Friday";
  row["cited_span"] = boost::json::array{0, 10};
  row["realm"] = "work";
  row["worker_provider"] = "bench";
  row["attribution"] = "first-party";
  row["confidence"] = 0.8;
  row["terms"] = boost::json::array{"harbor numbers", fmt::format("week {}", n % 52)};
  return row;
}

inline void write_harbor_claim(ovik_kl::core::KlRuntime& runtime, std::size_t n) {
  if (!ovik_kl::core::gate_write(*runtime.log, harbor_claim_row(runtime, n))) std::abort();
}

/// Grows a door runtime's ledger to about `rows` rows: a tenth of them from harbor mails
/// through the ingest door, the rest harbor claims.
inline void grow_harbor_ledger(ovik_kl::core::KlRuntime& runtime, ovik_kl::d2::IngestDoor& door, std::size_t rows) {
  constexpr std::size_t kBatchSize = 100;
  const std::size_t mails = rows / 10 / 5;  // each ingested mail writes a handful of rows
  for (std::size_t start = 0; start < mails; start += kBatchSize) {
    ovik_kl::d2::IngestBatch batch;
    batch.source = "gmail";
    batch.owner_handles = {"owner@example.com"};
    for (std::size_t n = start; n < std::min(mails, start + kBatchSize); ++n) batch.mails.push_back(harbor_mail(n));
    if (!ovik_kl::d2::ingest_batch(runtime, door, std::move(batch))) std::abort();
  }
  for (std::size_t n = 0; runtime.log->count() < rows; ++n) write_harbor_claim(runtime, n);
}

}  // namespace zelto_bench
