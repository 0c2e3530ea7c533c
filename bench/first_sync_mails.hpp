#pragma once
// The generated mails of a first sync, about 20 KB each, in batches of 100 as a sync
// hands them over: the ingest benchmark's input, and the ledger that
// `zelto_bench --write-first-sync` leaves for the boot benchmark to load.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kl/d2/intake/ingest_door.hpp"

namespace zelto_bench {

inline constexpr std::size_t kBatchSize = 100;

/// About 20 KB: headers, then a body of numbered paragraphs.
inline std::string mail_text(std::size_t n) {
  std::string text = "From: Person " + std::to_string(n % 300) + " <p" + std::to_string(n % 300) +
                     "@example.com>\nTo: owner@example.com\nCc: team@example.com\nSubject: Report " +
                     std::to_string(n) + "\n\n";
  const std::string paragraph = "Paragraph for mail " + std::to_string(n) +
                                ": the harbor rollout moves on; please confirm the numbers by Friday and send the "
                                "draft.\n";
  // Made once and appended into room made once: the sync's CPU figure counts this too.
  text.reserve(20000 + paragraph.size());
  while (text.size() < 20000) text += paragraph;
  return text;
}

inline ovik_kl::d2::IngestMail mail(std::size_t n) {
  ovik_kl::d2::EnvelopeValues values;
  values.sent_at = "2024-05-01T10:00:00Z";
  values.thread_key = "t" + std::to_string(n / 4);
  values.source = ovik_kl::d2::MailSource{"gmail", "m" + std::to_string(n), "th" + std::to_string(n / 4)};
  values.participants = std::vector<ovik_kl::d2::Participant>{{"p" + std::to_string(n % 300) + "@example.com", ovik_kl::d2::AddressHeader::from},
                                                     {"owner@example.com", ovik_kl::d2::AddressHeader::to}};
  return ovik_kl::d2::make_ingest_mail("mail", std::nullopt, mail_text(n), std::move(values));
}

inline ovik_kl::d2::IngestBatch first_sync_batch(std::size_t start, std::size_t total) {
  ovik_kl::d2::IngestBatch batch;
  batch.source = "gmail";
  batch.owner_handles = {"owner@example.com"};
  batch.run_open = true;
  for (std::size_t n = start; n < std::min(total, start + kBatchSize); ++n) batch.mails.push_back(mail(n));
  return batch;
}

/// Boots a ledger in `folder` (empty or new), syncs `mails` generated mails into it
/// through the ingest door, and leaves `folder/log.jsonl`. Prints one JSON line of the
/// ingest's figures: its user, system and total CPU seconds, wall seconds, data syncs,
/// batches and rows, with the machine's load before and after it. 0 on success.
int write_first_sync(std::size_t mails, const char* folder);

/// Whether the ledgers in two folders, each written by a first sync, are the same file
/// but for what each run makes random (its ids, and the hashes that chain them in), and
/// whether their whole served views are the same but for those ids. Prints one JSON line
/// of the rows, sizes and both answers; 0 when both hold, 1 when not, 2 when a ledger
/// cannot be read or loaded.
int same_first_sync(const char* folder_a, const char* folder_b);

/// The first sync of `mails` mails into a real ledger file under `parent` and the same
/// sync into memory (writes and syncs counted, not made), in turns for `rounds` rounds
/// in this process; prints one JSON line with the median CPU and wall times of the
/// ingests, their ratio, and the data syncs and writes each batch of mails made.
int first_sync_disk_vs_memory(std::size_t mails, const char* parent, int rounds);

}  // namespace zelto_bench
