#pragma once
// Resolving a party name of a model answer to the slug of a marker the model was shown:
// the answer may write a marker's slug, one of its labels or aliases, or one of its mail
// addresses, and the rows written from it must point at identities that exist.

#include <string>
#include <string_view>
#include <vector>

#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

/// A KNOWN marker with its canonical addresses.
struct AddressOwner {
  std::string slug;
  core::OrderedTextSet addresses;
};

/// The lookup view over the markers a read prompt showed. Its keys are already in slug
/// or canonical-address form.
struct KnownView {
  /// The slugs of the KNOWN markers.
  core::OrderedTextSet known;
  /// Folded marker slug to kept marker slug.
  core::OrderedTextMap<std::string> merges;
  /// The `marker_slug` of every KNOWN marker's label and aliases, to the marker slugs
  /// that carry it.
  core::OrderedTextMap<core::OrderedTextSet> alias_index;
  /// The KNOWN markers in order, each with its addresses.
  std::vector<AddressOwner> address_owners;
};

/// The slug of the marker that `name` stands for: a known slug (or the marker it was
/// folded into), the one marker carrying it as a label or alias, the one marker owning
/// it as an address, else the name's own `marker_slug`; the empty text when two KNOWN
/// markers carry it as a label or alias. Never fails, never writes.
std::string known_slug_for(const KnownView& view, std::string_view name);

}  // namespace ovik_kl::d2
