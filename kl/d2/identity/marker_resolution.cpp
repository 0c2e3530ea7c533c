#include "kl/d2/identity/marker_resolution.hpp"

#include <algorithm>
#include <unordered_set>

#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/identity/marker_lookup.hpp"
#include "kl/d2/identity/same_name.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

bool shared_name_matches(const IdentityAddressEvidence& evidence, std::string_view a, std::string_view b) {
  const std::vector<std::string>& names = evidence.shared_names.texts();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return same_name(name, a) || same_name(name, b); });
}

bool is_person_display_name(std::string_view name) {
  return name.find('@') == std::string_view::npos && split_person_name(name).has_value();
}

/// The record's label and every alias label, in that order.
template <class Visit>
bool any_marker_name(const MarkerRecord& record, Visit&& visit) {
  if (visit(std::string_view(record.label))) return true;
  for (const auto& [alias, evidence] : record.aliases.entries()) {
    if (visit(std::string_view(alias))) return true;
  }
  return false;
}

bool org_fold_match(std::string_view folded, const MarkerRecord& record, MarkerNameForms& forms) {
  if (record.entity_kind != EntityKind::org) return false;
  return any_marker_name(record, [&](std::string_view name) { return forms.folded(name) == folded; });
}

/// `same_person_name` of the mention's label, split once, and each of the record's names.
bool person_name_match(const std::optional<PersonName>& label, const MarkerRecord& record, MarkerNameForms& forms) {
  if (record.entity_kind != EntityKind::person) return false;
  return any_marker_name(record,
                         [&](std::string_view name) { return same_split_person_name(label, forms.person(name)); });
}

/// The live markers that `accepts` takes among those the lookup gives (`filed`): each
/// filed slug stands for itself when live and otherwise for the marker the merges send
/// it to, which holds what the merged marker held. Each marker is tested once; the
/// rules only ask how many are taken and which one, so no order is imposed.
template <class Accepts>
std::vector<const MarkerRecord*> live_filed_markers_where(const MarkerIndex& index, const VocabFold& merges,
                                                          const std::vector<std::string>& filed, Accepts&& accepts) {
  // The filed slugs differ, so a marker can come twice only through a merge.
  const bool through_merges = std::any_of(filed.begin(), filed.end(),
                                          [&](const std::string& slug) { return !is_live_marker(merges, slug); });
  std::unordered_set<const MarkerRecord*> tested;
  std::vector<const MarkerRecord*> taken;
  for (const std::string& filed_slug : filed) {
    std::string_view slug = filed_slug;
    // Merges name their master directly; the bound only keeps a malformed cycle finite.
    for (std::size_t hop = 0; hop < 8 && !is_live_marker(merges, slug); ++hop) slug = *merges.find(slug);
    if (!is_live_marker(merges, slug)) continue;
    const MarkerRecord* record = index.markers.find(slug);
    if (record == nullptr || (through_merges && !tested.insert(record).second)) continue;
    if (accepts(*record)) taken.push_back(record);
  }
  return taken;
}

/// Rule 1: each handle held by exactly one live marker of a compatible kind names it; a
/// handle held by several is no evidence.
MarkerResolution handle_join(const MarkerCandidate& candidate, const MarkerIndex& index, const VocabFold& merges) {
  core::OrderedTextSet joined;
  for (const std::string& handle : candidate.handles) {
    const std::vector<const MarkerRecord*> holders = live_filed_markers_where(
        index, merges, index.lookup.holding_handle(index, handle), [&](const MarkerRecord& record) {
          return record.handles.contains(handle) && compatible_kinds(record.entity_kind, candidate.entity_kind);
        });
    if (holders.size() == 1) joined.insert(holders.front()->slug);
  }
  if (joined.size() >= 2) {
    std::vector<std::string> slugs = joined.texts();
    std::sort(slugs.begin(), slugs.end(), [](const std::string& a, const std::string& b) { return js::js_less(a, b); });
    return HandleSplit{std::move(slugs)};
  }
  if (joined.size() == 1) return AdoptMarker{joined.texts().front()};
  return NewMarker{};
}

}  // namespace

bool compatible_kinds(EntityKind a, EntityKind b) {
  return a == b || a == EntityKind::other || b == EntityKind::other;
}

bool shared_names_allow(const IdentityAddressEvidence* evidence, std::string_view a, std::string_view b) {
  if (evidence == nullptr || evidence->shared_names.empty()) return true;
  if (!shared_name_matches(*evidence, a, b)) return true;
  return same_name(a, b);
}

bool keep_candidate_handle(const IdentityAddressEvidence& evidence, std::string_view label, std::string_view handle) {
  const std::string address = canonical_address(handle).value_or(std::string(handle));
  if (evidence.shared_addresses.contains(address)) return false;
  // Without shared names no header pair can tell the label apart from its display name.
  if (evidence.shared_names.empty()) return true;
  for (const AddressHeaderEntry& entry : evidence.header_entries) {
    if (entry.address != address || !is_person_display_name(entry.name)) continue;
    if (shared_name_matches(evidence, label, entry.name) && !same_name(label, entry.name)) return false;
  }
  return true;
}

std::vector<std::string> candidate_handles(const IdentityAddressEvidence& evidence, std::string_view label,
                                           std::span<const std::string> handles) {
  if (label.find('@') != std::string_view::npos || !split_person_name(label)) {
    return {handles.begin(), handles.end()};
  }
  std::vector<std::string> kept;
  for (const std::string& handle : handles) {
    if (keep_candidate_handle(evidence, label, handle)) kept.push_back(handle);
  }
  return kept;
}

MarkerResolution single_match(std::span<const MarkerRecord* const> records) {
  if (records.size() == 1) return AdoptMarker{records.front()->slug};
  return NewMarker{};
}

MarkerResolution resolve_marker(const MarkerCandidate& candidate, const MarkerIndex& index, const VocabFold& merges,
                                const core::OrderedTextSet& known, const IdentityAddressEvidence* evidence) {
  if (MarkerResolution joined = handle_join(candidate, index, merges); !std::holds_alternative<NewMarker>(joined)) {
    return joined;
  }

  if (candidate.same_as && known.contains(*candidate.same_as)) {
    const std::string target = vocab_canonical(merges, *candidate.same_as);
    const MarkerRecord* standing = index.markers.find(target);
    if (standing != nullptr && standing->entity_kind == candidate.entity_kind &&
        shared_names_allow(evidence, candidate.label, standing->label)) {
      return AdoptMarker{target};
    }
  }

  const std::string slug = vocab_canonical(merges, marker_slug(candidate.label));
  if (const MarkerRecord* standing = index.markers.find(slug); standing != nullptr) {
    if (compatible_kinds(candidate.entity_kind, standing->entity_kind)) return AdoptMarker{slug};
    return KindCollision{slug, standing->entity_kind};
  }

  switch (candidate.entity_kind) {
    case EntityKind::org: {
      const std::string folded = fold_name(candidate.label);
      if (folded.empty()) return NewMarker{};
      return single_match(live_filed_markers_where(
          index, merges, index.lookup.named_by_fold(index, folded),
          [&](const MarkerRecord& record) { return org_fold_match(folded, record, index.name_forms); }));
    }
    case EntityKind::person: {
      // A label that does not split as a person name matches no one.
      const std::optional<PersonName> label = split_person_name(candidate.label);
      if (!label) return NewMarker{};
      // Two person names match only with one family name.
      return single_match(live_filed_markers_where(
          index, merges, index.lookup.named_by_family(index, label->family),
          [&](const MarkerRecord& record) { return person_name_match(label, record, index.name_forms); }));
    }
    case EntityKind::other:
      break;
  }
  return NewMarker{};
}

}  // namespace ovik_kl::d2
