#pragma once
// The one rule set that places a mention (a marker of a model answer, or a display name
// and address of a mail's header) on the read's marker index: it names a standing
// marker, a new one, or nothing because its own evidence contradicts itself. Every path
// that turns a mention into a marker asks here, so the answer stages and the header
// markers can never disagree about who a mention is. Nothing here changes the markers;
// the candidates come from the index's `lookup`, which files what was put since it was
// last asked, so the rules test a few markers instead of every live one.
//
// What must hold:
// - An address counts as identity evidence only while one person uses it: addresses the
//   read saw carrying the names of different people (shared addresses) never join, and
//   where one of the names seen on them is involved two labels join only when they are
//   the same name.
// - A mention never joins a marker of an incompatible kind (person against org); other
//   is compatible with both.
// - The outcome does not depend on the order of the index's entries.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/identity/address_evidence.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

/// The span of the mail a grounded quote covers, as a marker records it.
inline MarkerSpan marker_span_of(const GroundedQuote& grounded) {
  return MarkerSpan{static_cast<std::int64_t>(grounded.start), static_cast<std::int64_t>(grounded.end)};
}

/// The mention is the standing marker with this slug.
struct AdoptMarker {
  std::string slug;
  bool operator==(const AdoptMarker&) const = default;
};

/// The mention's own slug is held by a marker of an incompatible kind.
struct KindCollision {
  std::string slug;
  EntityKind standing_kind = EntityKind::other;
  bool operator==(const KindCollision&) const = default;
};

/// The mention's handles lead to two or more different markers (sorted in UTF-16 order).
struct HandleSplit {
  std::vector<std::string> slugs;
  bool operator==(const HandleSplit&) const = default;
};

/// The mention names a marker not yet in the index.
struct NewMarker {
  bool operator==(const NewMarker&) const = default;
};

using MarkerResolution = std::variant<NewMarker, AdoptMarker, KindCollision, HandleSplit>;

/// Equal kinds, or either of them other.
bool compatible_kinds(EntityKind a, EntityKind b);

/// The identity records whose handle set holds `handle` and whose entity kind is
/// compatible with the party's, in the given order; a party is placed by a handle only
/// when exactly one record is kept.
template <class Record>
std::vector<const Record*> records_holding_text(std::span<const Record* const> records, std::string_view handle,
                                                EntityKind party_kind) {
  std::vector<const Record*> kept;
  for (const Record* record : records) {
    if (record->handles.contains(handle) && compatible_kinds(record->entity_kind, party_kind)) kept.push_back(record);
  }
  return kept;
}

/// The shared-name guard: true when the evidence has no shared name that is the same
/// name as `a` or as `b`; otherwise only when `a` and `b` are the same name themselves.
/// No evidence guards nothing.
bool shared_names_allow(const IdentityAddressEvidence* evidence, std::string_view a, std::string_view b);

/// Whether a person-named mention may bring `handle` as identity evidence: not when its
/// canonical form is a shared address, nor when a header pair shows that address under a
/// person's display name that the shared names tell apart from `label`.
bool keep_candidate_handle(const IdentityAddressEvidence& evidence, std::string_view label, std::string_view handle);

/// The handles a mention keeps, in their order and as given. Only a person's name is
/// checked against the evidence: a label with "@", or one that is no person name, keeps
/// them all.
std::vector<std::string> candidate_handles(const IdentityAddressEvidence& evidence, std::string_view label,
                                           std::span<const std::string> handles);

/// Adopt the only record of the list; new for none or several.
MarkerResolution single_match(std::span<const MarkerRecord* const> records);

/// Where the mention belongs; the first rule that decides: a handle join with live
/// markers of a compatible kind, a KNOWN `same_as` of the same kind, the slug of the
/// label, then a name match (organisations by folded name, persons by person name).
/// `merges` is the index's merge map; header mentions pass an empty `known` set.
MarkerResolution resolve_marker(const MarkerCandidate& candidate, const MarkerIndex& index, const VocabFold& merges,
                                const core::OrderedTextSet& known, const IdentityAddressEvidence* evidence);

}  // namespace ovik_kl::d2
