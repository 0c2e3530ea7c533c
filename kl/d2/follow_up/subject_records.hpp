#pragma once
// Subject-record rows: the one derived row per subject ("d2:record:<slug>", kind
// "subject-record") that sums up what the ledger knows of it. The builders lay out the
// payload in its fixed key order; `write_subject_record` puts the input hash last and
// writes the row only when that hash differs from the stored one, so a fold over an
// unchanged ledger writes nothing.
//
// What must hold:
// - The hash is SHA-256 over `value_text` of the payload without `input_hash` (keys
//   sorted); the size measure of the fold is the stringified payload in record order.
//   The two are different texts on purpose: nested key order never changes the hash.
// - Every record draft is forced past the derived-row writer's skip rule: the input hash
//   is the only gate, so a changed record is never dropped for carrying the same
//   projection version as the row before it.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/gate.hpp"
#include "kl/d2/claims/claim_folding.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kSubjectRecordKind = "subject-record";
inline constexpr std::string_view kSubjectRecordKeyPrefix = "d2:record:";
inline constexpr std::string_view kSubjectRecordSchemaIntent = "d2-record-schema-reg-0001";

/// "d2:record:" + slug.
std::string subject_record_key(std::string_view slug);

/// One linked subject of a record, as the fold hands it to the builder.
struct InvolveEntry {
  std::string slug;
  std::string label;
  /// "artifact", "claim", "edge": each at most once, already sorted.
  std::vector<std::string> via;
  std::optional<double> weight;
};

/// The positions of the entries linked by an edge and by no claim, in order: the ones
/// the record's size cap weighs against each other once no artifact-only entry is left.
std::vector<std::size_t> edge_records_without_claim(std::span<const InvolveEntry> entries);

/// The fold's two slug lists.
struct SubjectRecordLists {
  std::vector<std::string> written;
  std::vector<std::string> unchanged;
};

/// What a record holds besides its slug, label and claims; lists already sorted.
struct SubjectRecordParts {
  std::vector<std::string> kinds;
  std::vector<std::string> sources;
  std::vector<std::string> conflicts;
  std::vector<InvolveEntry> involves;
  bool truncated = false;
};

/// `predicate_kind`, `attribute_name`?, `holder`, `settledness`, `value`, `object_slug`?,
/// `asserted_at`?, `claim_ref`, `cited_ref`, `authored`, `authored_by`?, `via`?.
boost::json::object record_claim_json(const ClaimEntry& entry);
/// `fold_key`, `value`, `asserted_at`?, `superseded_by`?, `claim_ref`.
boost::json::object record_history_json(const HistoryEntry& entry);
/// `slug`, `label`, `via`, `weight`? (ECMAScript number rules: NaN and the infinities
/// are null, a whole number up to 2^53-1 has no fraction).
boost::json::object record_involve_json(const InvolveEntry& entry);

/// The full record without `input_hash`: `slug`, `label`, `subject_kind`, `claims`,
/// `history`, `involves`, `sources`, `conflicts`, then `truncated` true only when set.
/// No folded claims count as two empty lists.
boost::json::object subject_record_body(std::string_view slug, std::string_view label, const FoldedClaims* folded,
                                        const SubjectRecordParts& parts);

/// The stub of an absorbed subject: the empty lists and `adopted_by`; never `truncated`
/// nor `retired`.
boost::json::object subject_record_stub(std::string_view slug, std::string_view label, std::string_view kind,
                                        std::string_view adopted_by);

/// 64 lower-case hex digits of SHA-256 over `value_text` of the record.
std::string subject_record_input_hash(const boost::json::object& record);

/// Writes the record under the slug's key unless the newest row there carries the same
/// input hash (absent or null counts as ""). The slug joins `written` when a row was
/// appended and `unchanged` otherwise, and the row that stands under the key afterwards
/// is given back; a write error is given back with neither list changed.
std::expected<core::fsl::SharedRow, core::GateError> write_subject_record(core::KlRuntime& runtime,
                                                                          std::string_view intent_id,
                                                                          SubjectRecordLists& lists,
                                                                          std::string_view slug,
                                                                          boost::json::object record);

}  // namespace ovik_kl::d2
