#pragma once
// The read's identity markers in memory, and the one writer of "identity-marker" rows.
//
// During a read every party the mail names is a `MarkerRecord` in a `MarkerIndex`; the
// read's steps change the records and, at the end of each step, `mint_identity_markers`
// writes a row for every marker whose content changed since it was last written or
// loaded. What must hold:
// - A marker's row text (and so its hash) never depends on the order in which mentions
//   arrived: every set and the alias list are sorted in UTF-16 order when written, and
//   each alias keeps the evidence pair that sorts first.
// - An unchanged marker is never written again, whatever provider reads it: the
//   fingerprint covers the content only (not the slug, provider or status).
// - The payload's member order is fixed here; it enters the row's hash.
//
// Every operation assumes exclusive access to the index (the callers hold the engine
// lock, the stage applies also the read's lock); none takes a lock itself.

#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/marker_changes.hpp"
#include "kl/d2/identity/marker_lookup.hpp"
#include "kl/d2/identity/marker_readers.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

namespace json = boost::json;

inline constexpr std::string_view kIdentityMarkerKind = "identity-marker";
/// The intent id of every identity-marker row.
inline constexpr std::string_view kIdentityMintIntent = "d2-identity-mint";

/// The kind of party a marker names. The numeric value is the rank a marker uses when it
/// takes in another mention: a mention only ever raises a marker's kind.
enum class EntityKind : std::uint8_t { other = 0, person = 1, org = 2 };

std::uint8_t entity_kind_rank(EntityKind kind);
/// "person", "org", "other".
std::string_view entity_kind_text(EntityKind kind);
/// "person" and "org" exactly; every other text (the empty one too) is other.
EntityKind entity_kind_from_text(std::string_view text);
/// The kind of `text` when it is exactly one of the three texts.
std::optional<EntityKind> parse_entity_kind(std::string_view text);

/// Whether the ECMAScript-trimmed text is, as a whole, a mail address: a run without
/// "@" or white space, "@", such a run, ".", such a run. A marker labelled like this
/// gives its label up to the first name-like label it meets.
bool is_mail_address_label(std::string_view text);

/// [start, end) of a quote in the cited text.
struct MarkerSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const MarkerSpan&) const = default;
};

/// The evidence of one label variant.
struct MarkerAliasEvidence {
  std::string cited_ref;
  std::string cited_quote;
  core::OrderedTextSet refs;
  bool operator==(const MarkerAliasEvidence&) const = default;
};

/// Alias label (trimmed) -> its evidence, in the order the labels first came.
using MarkerAliasMap = core::OrderedTextMap<MarkerAliasEvidence>;

/// One marker in memory.
struct MarkerRecord {
  std::string slug;
  std::string label;
  std::string cited_ref;
  std::string cited_quote;
  core::OrderedTextSet refs;
  /// An organisation's people (slugs).
  core::OrderedTextSet contains;
  /// Canonical mail addresses.
  core::OrderedTextSet handles;
  MarkerAliasMap aliases;
  MarkerSpan cited_span;
  EntityKind entity_kind = EntityKind::other;

  bool operator==(const MarkerRecord&) const = default;
};

/// One mention as the read met it, before it changes the index.
struct MarkerCandidate {
  /// Trimmed by the caller.
  std::string label;
  /// The addresses the mention brings (already filtered by the address evidence).
  std::vector<std::string> handles;
  /// A KNOWN slug the model said this mention is.
  std::optional<std::string> same_as;
  EntityKind entity_kind = EntityKind::other;

  bool operator==(const MarkerCandidate&) const = default;
};

/// The identity-merge row's `evidence` values.
enum class MergeEvidence : std::uint8_t { handle, label_fold, statement };
/// The identity-merge row's `rule` values.
enum class MergeRule : std::uint8_t { handle_join, org_fold, person_fold, model };

/// "handle", "label-fold", "statement".
std::string_view merge_evidence_text(MergeEvidence evidence);
/// "handle-join", "org-fold", "person-fold", "model".
std::string_view merge_rule_text(MergeRule rule);
MergeEvidence merge_evidence_of(FoldEvidence evidence);
MergeRule merge_rule_of(FoldRule rule);

/// A merge the read asks for: the keep marker absorbs the fold marker.
struct PendingMerge {
  std::string keep;
  std::string fold;
  std::string rationale;
  std::string cited_ref;
  std::string cited_quote;
  MergeEvidence evidence = MergeEvidence::handle;
  MergeRule rule = MergeRule::model;

  bool operator==(const PendingMerge&) const = default;
};

/// A pair the read could not merge on its own evidence and offers the owner.
struct PendingSuggestion {
  std::string keep;
  std::string fold;
  std::string keep_label;
  std::string fold_label;
  std::string evidence;
  std::string rationale;
  std::string cited_ref;
  std::string cited_quote;

  bool operator==(const PendingSuggestion&) const = default;
};

/// The forms the mention rules compare marker names by, kept per name text. A name's
/// person split and its fold follow from its text alone, so a kept form stays right
/// however the markers change. The rules ask them of every live marker's names for
/// every mention; working each out again per mention was most of a long read's time.
class MarkerNameForms {
 public:
  /// `split_person_name` of the name.
  const std::optional<PersonName>& person(std::string_view name);
  /// `fold_name` of the name.
  const std::string& folded(std::string_view name);

 private:
  core::TextMap<std::optional<PersonName>> person_;
  core::TextMap<std::string> folded_;
};

/// The read's marker index; built by the identity-marker fold and owned by it.
struct MarkerIndex {
  core::OrderedTextMap<MarkerRecord> markers;
  /// slug -> the fingerprint of the marker as last written or loaded.
  core::OrderedTextMap<std::string> fingerprints;
  /// Synonym slug -> master slug; read-only for the operations here.
  VocabFold merges;
  std::vector<PendingMerge> pending_merges;
  std::vector<PendingSuggestion> pending_suggestions;
  /// Grounded quotes that matched only after folding white space, case or punctuation.
  std::uint64_t folded_quotes = 0;
  /// While set, `mint_identity_markers` settles the labels but writes no row: the read
  /// sets it once its starting markers are on the ledger and works on the index alone
  /// until a step reads marker rows from the ledger (`flush_identity_markers`) or the
  /// read ends. A marker every mail cites is so written a few times per read instead of
  /// once per batch, with a `refs` list that grows each time: the bytes a read writes
  /// grow with its mail, not with the square of it.
  bool writes_deferred = false;
  /// When the ledger holds the rows of a read that was cut off (the read starting here
  /// takes it up again): the `_seq` from which that read's stages wrote, else 0. Such a
  /// read wrote the markers of what it had read at the moment it wrote them; this read,
  /// which starts from the markers before them, comes to the same markers at the same
  /// step, and a marker row that stands exactly so, written from there on, is not
  /// written twice.
  std::uint64_t cut_read_from = 0;
  /// Filled as names are compared; whoever may change the index may use it.
  mutable MarkerNameForms name_forms;
  /// The markers changed in place, as `note_marker_changed` tells them, for everything
  /// kept from the markers across a read (see marker_changes.hpp).
  mutable MarkerChanges changes;
  /// The markers by handle and name forms, for placing mentions; it follows `changes`.
  mutable MarkerLookup lookup;
  /// Where the deferred mint's label settle stands in `changes`, and the markers it left
  /// as they were because their slugs are tracked projects: those are looked at again on
  /// every settle, as the project records may change without any marker changing.
  MarkerChangeFollower labels_settled;
  core::OrderedTextSet labels_held;
};

/// A marker is live when the merges do not send its slug to another slug.
bool is_live_marker(const VocabFold& merges, std::string_view slug);

/// The live markers of the index, sorted by slug in UTF-16 order; pointers into
/// `markers`, valid until it changes.
std::vector<const MarkerRecord*> live_marker_records(const core::OrderedTextMap<MarkerRecord>& markers,
                                                     const VocabFold& merges);

/// A marker as the identity-folding readers see it: every set sorted, the aliases as
/// `sorted_marker_aliases` gives them.
struct MarkerView {
  std::string slug;
  std::string label;
  std::vector<std::string> contains;
  std::string cited_ref;
  std::string cited_quote;
  std::vector<std::string> refs;
  std::vector<std::string> handles;
  std::vector<MarkerAlias> aliases;
  MarkerSpan cited_span;
  EntityKind entity_kind = EntityKind::other;

  bool operator==(const MarkerView&) const = default;
};

/// The input of `mint_claim_markers`: the subject or object of a claim.
struct ClaimMarker {
  /// "person", "org" or "other"; written as given.
  std::string entity_kind;
  std::string slug;
  std::string label;
  std::string cited_ref;
  std::string cited_quote;
  MarkerSpan span;
};

using MarkerWrite = std::expected<void, core::GateError>;

/// The aliases sorted by label, each with its refs sorted.
std::vector<MarkerAlias> sorted_marker_aliases(const MarkerAliasMap& aliases);

/// The JSON text of [label, kind, cited_ref, cited_quote, [start, end], contains, refs,
/// handles, aliases] with every list sorted: what decides whether a marker changed.
std::string marker_fingerprint(const MarkerRecord& record);

/// The JSON text of the pair [cited_ref, cited_quote]; evidence whose text sorts first
/// wins, so the outcome does not depend on reading order.
std::string evidence_pair_text(std::string_view cited_ref, std::string_view cited_quote);

/// Adds a label variant (trimmed; a blank label adds nothing and drops the ref). An
/// existing variant takes the given evidence only when its pair text sorts first.
void add_marker_alias(MarkerRecord& record, std::string_view label, std::string_view cited_ref,
                      std::string_view cited_quote, std::string ref);

/// The record takes in a mention: the ref, a higher kind, a name for an address label,
/// evidence that sorts first, the mention's label as a variant and its handles.
void adopt_into_marker(MarkerRecord& record, const MarkerCandidate& candidate, std::string_view cited_ref,
                       std::string_view cited_quote, MarkerSpan span);

/// A label variant as a stored row gives it: trimmed (blank adds nothing); a new label
/// takes this evidence, a known one keeps its first; every ref is added.
void load_marker_alias(MarkerRecord& record, std::string_view label, std::string_view cited_ref,
                       std::string_view cited_quote, const std::vector<std::string>& refs);

/// The master takes in the other: handles and refs (set unions), every alias, a higher
/// kind, and the other's evidence when its pair text sorts first.
void absorb_marker_record(MarkerRecord& master, const MarkerRecord& other);

/// The record of a stored identity-marker row; none for a row without a slug.
std::optional<MarkerRecord> marker_record_from_row(core::fsl::RowView row);

MarkerView clone_marker(const MarkerRecord& record);

/// The row's payload in its stored order (status "core", kind "identity").
json::object identity_marker_payload(const MarkerRecord& record, std::string_view worker_provider);

/// The draft every identity-marker row is written through: key "d2:identity:" + slug
/// (the slug as it is), intent "d2-identity-mint" unless another is given, inferred,
/// forced.
RowDraft identity_marker_draft(std::string_view slug, json::object payload,
                               std::string_view intent_id = kIdentityMintIntent);

/// Writes, in slug order, every marker whose fingerprint changed (after choosing its
/// label from its aliases), and records the new fingerprints. A marker of kind other
/// without handles whose slug is a tracked, unmerged project is not written. The first
/// write error is returned; rows written before it stay, and the failed marker keeps its
/// old fingerprint so a later run writes it again. With `writes_deferred` set only the
/// labels are chosen: the fingerprints stay, so the next run that writes finds every
/// change since the last write.
MarkerWrite mint_identity_markers(core::KlRuntime& runtime, MarkerIndex& index, std::string_view worker_provider);

/// `mint_identity_markers` with the deferral lifted for this one run: what changed is
/// written now; the index's `writes_deferred` is left as it was.
MarkerWrite flush_identity_markers(core::KlRuntime& runtime, MarkerIndex& index, std::string_view worker_provider);

/// Writes the first row of a claim's marker; nothing when the slug has any identity row
/// already, or when an other-kind slug is a tracked, unmerged project. The index is not
/// touched.
MarkerWrite mint_claim_markers(core::KlRuntime& runtime, std::string_view worker_provider, const ClaimMarker& marker);

}  // namespace ovik_kl::d2
