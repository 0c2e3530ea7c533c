#pragma once
// The ingest door's index of arrivals, and the small lookups it builds from a batch.
//
// The arrival index answers, for a source message, which artifact it already brought,
// and for an artifact, which arrival came first. A batch asks it once per mail, so it
// must not be rebuilt from every envelope row on every batch (a first sync of N mails
// would cost O(N²)): `EnvelopeIndexCache` keeps one index per ledger and folds in only
// the rows appended since it last looked, and a batch works on an overlay of it, so the
// batch's own arrivals never leak into the cache before their rows are written.

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/ledger_follower.hpp"
#include "kl/d2/intake/envelope.hpp"

namespace ovik_kl::d2 {

/// The first arrival known for an artifact.
struct FirstArrival {
  std::string source_provider;
  std::string source_id;
  std::optional<std::string> sent_at;
  bool operator==(const FirstArrival&) const = default;
};

class EnvelopeIndex {
 public:
  EnvelopeIndex() = default;
  /// An empty overlay on `base`: reads fall through to it, arrivals stay in the overlay.
  /// The base must outlive the overlay and stay unchanged while it is used.
  explicit EnvelopeIndex(const EnvelopeIndex& base, std::nullptr_t) : base_(&base) {}

  /// The artifact that this source message brought, or none.
  std::optional<std::string_view> artifact_for_source(std::string_view source_provider,
                                                      std::string_view source_id) const;
  /// Whether the artifact's first arrival is this very message.
  bool is_first_source(std::string_view artifact_ref, std::string_view source_provider,
                       std::string_view source_id) const;
  /// Whether an arrival sent at `sent_at` would come before the artifact's first
  /// arrival: always when it has none; a valid time beats a missing or invalid one; of
  /// two valid times the strictly smaller.
  bool is_earlier(std::string_view artifact_ref, std::optional<std::string_view> sent_at) const;
  const FirstArrival* first_arrival(std::string_view artifact_ref) const;

  /// One arrival: the message now leads to the artifact, and becomes its first arrival
  /// when it is that already (the send time refreshed) or comes earlier.
  void record_arrival(std::string_view artifact_ref, std::string_view source_provider, std::string_view source_id,
                      std::optional<std::string> sent_at);

  /// Folds in the ledger's rows from position `from` on; answers the new position.
  std::size_t fold_rows(const core::fsl::FslIndex& index, std::span<const core::fsl::SharedRow> rows,
                        std::size_t from);

 private:
  static std::string pair_key(std::string_view source_provider, std::string_view source_id);
  void fold_envelope_row(const core::fsl::FslIndex& index, core::fsl::RowView row);
  void fold_delivery_row(core::fsl::RowView row);

  const EnvelopeIndex* base_ = nullptr;
  // Source map: envelope rows and delivery rows kept apart, since a current delivery row
  // outranks every envelope row of the same message whatever their ledger order.
  core::TextMap<std::string> envelope_sources_;
  core::TextMap<std::string> delivery_sources_;
  // Delivery key → the message pair its current row names, to retire a replaced pair.
  core::TextMap<std::string> delivery_pairs_;
  // Arrivals recorded by a batch on top of the ledger's.
  core::TextMap<std::string> recorded_sources_;
  core::TextMap<FirstArrival> first_;
};

/// The index of the whole ledger.
EnvelopeIndex envelope_index(const core::fsl::FslLog& log);

/// One index per ledger, caught up with the rows appended since it last looked. Used
/// under the engine lock; its own lock only keeps a stray second caller safe.
class EnvelopeIndexCache {
 public:
  /// The caught-up index; valid until the next call.
  const EnvelopeIndex& current(const core::fsl::FslLog& log);

 private:
  LedgerFollower<EnvelopeIndex> follower_;
};

/// Thread key → the refs of its mails ordered by `sent_at` text (none first, ties in
/// row order); threads in the order their first row was met. Rows without a thread key
/// or an artifact ref are passed over.
core::OrderedTextMap<std::vector<std::string>> envelopes_by_thread(std::span<const core::fsl::SharedRow> rows);

/// Artifact ref → the thread key of its picked envelope (`envelopes_by_thread` over the
/// rows of `envelopes_by_artifact`), in thread order; a ref met again keeps its first
/// position and takes the later thread; refs without a thread key are absent. A mail
/// delivered by several sources is filed where its first arrival put it, by every
/// reader of threads alike.
core::OrderedTextMap<std::string> thread_of_artifact(const core::fsl::FslLog& log);

/// Ref → participants of each item that has them; a later item of one ref wins.
void participants_by_ref(core::TextMap<std::vector<Participant>>& map, std::span<const EnvelopeItem> items);
/// Ref → whether the caller called the mail bulk, for each item with a caller class; a
/// later item of one ref wins.
void caller_class_by_ref(core::TextMap<bool>& map, std::span<const EnvelopeItem> items);

}  // namespace ovik_kl::d2
