#pragma once
// The ingest door: the one way mail enters the knowledge layer. A batch becomes, in this
// order, the source's container prospect, the owner's handles on it, the tracked
// projects, one artifact per new mail, and then for the whole batch the address,
// triage, envelope and delivery rows. The follow-ups run later, in the door's loop; the
// door state only learns that a batch was accepted.
//
// Every text of a batch becomes valid UTF-8 here (each invalid sequence one U+FFFD)
// before any row is built from it, so a badly encoded mail is stored, not refused. A
// batch refused for what it holds is refused before its first append and writes nothing.
// A failed write ends the batch at once with one text; the rows written before it stay,
// and a retried batch converges (attaching is idempotent and the arrival index knows the
// message ids already stored). A batch's rows reach the file together, in one write
// with one data sync, when the batch ends; should that write or sync fail, none of them
// stays.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/intake/envelope.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// One mail as a source hands it over.
struct IngestMail {
  /// The source's kind of item (not used by the door).
  std::string kind;
  /// Becomes the artifact's `label`.
  std::optional<std::string> label;
  /// The full mail text; becomes the artifact's `raw_content`.
  std::string content;
  /// The checked envelope values (`parse_envelope_values`).
  EnvelopeValues envelope;
  /// How many reported envelope values the check dropped.
  std::uint64_t dropped_values = 0;
};

/// A mail whose kind, label and envelope texts are made valid UTF-8 and whose reported
/// envelope values are then checked here. Its content is taken as given: the door makes
/// it valid UTF-8 with every other text of its batch.
IngestMail make_ingest_mail(std::string kind, std::optional<std::string> label, std::string content,
                            EnvelopeValues reported);

struct IngestBatch {
  /// The source label; empty means "unknown".
  std::string source;
  std::vector<IngestMail> mails;
  /// The owner's own addresses as the source knows them.
  std::vector<std::string> owner_handles;
  /// (label, description) of each project the owner tracks.
  std::vector<std::pair<std::string, std::string>> tracked_projects;
  /// Tracked projects the caller already refused; copied into the receipt.
  std::uint64_t projects_rejected = 0;
  /// More batches of the same sync run follow.
  bool run_open = false;
};

struct IngestReceipt {
  std::string source;
  /// Mails that created a new artifact.
  std::uint64_t accepted = 0;
  /// Mails seen again as the same message, or attached again with no other message
  /// identity involved.
  std::uint64_t duplicates = 0;
  /// Further arrivals of a stored artifact under another message identity.
  std::uint64_t redelivered = 0;
  std::uint64_t projects_rejected = 0;
  /// Envelope values dropped over the batch.
  std::uint64_t envelope_rejected = 0;
  /// `_seq` of the ledger's last row after the batch.
  std::uint64_t head = 0;
  bool operator==(const IngestReceipt&) const = default;
};

/// Runs one batch through the door; the caller holds the engine lock. The door counts the
/// ingest in flight for the length of the call, whatever its outcome, and learns of an
/// accepted batch only when every step succeeded. The batch is taken, not copied: a mail
/// of tens of megabytes is let go as soon as its attach intent holds its text.
std::expected<IngestReceipt, std::string> ingest_batch(core::KlRuntime& runtime, IngestDoor& door,
                                                       IngestBatch batch);

}  // namespace ovik_kl::d2
