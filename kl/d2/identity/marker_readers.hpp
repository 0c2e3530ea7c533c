#pragma once
// Identity markers and identity suggestions in the shapes their callers need: the served
// identity records (one per marker row, merged ones included, with their merge state,
// whether they are the owner, and their correspondence), the open suggestions, three
// readings of a marker's `aliases` array, and the marker that owns a mail address.
// Alias arrays hold objects {label, ...} on current rows, plain strings or {text, ...}
// objects on older rows and project markers; every reader copes with all of them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/identity_readers.hpp"
#include "kl/d2/identity/served_lookups.hpp"
#include "kl/d2/rows/row_array.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

struct SurfaceCorrespondence {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t cc = 0;
  std::uint64_t threads = 0;
  std::string first_seen;
  std::string last_seen;
  bool correspondent = false;
  bool authored = false;
  bool operator==(const SurfaceCorrespondence&) const = default;
};

/// What an identity record takes from the contacts projection's entry of its slug.
struct MarkerContact {
  bool automated = false;
  bool list = false;
  SurfaceCorrespondence correspondence;
};

/// The contacts projection's entries by marker slug.
using MarkerContacts = core::TextMap<MarkerContact>;

struct SurfaceIdentityMarker {
  std::string id;
  std::string slug;  // the marker's own slug, not the merged one
  std::string label;
  std::string entity_kind;
  // The three lists as the marker's row holds them, viewed in place.
  RowArray contains;
  std::string cited_ref;
  std::string cited_quote;
  RowArray cited_span;
  RowArray refs;
  std::vector<std::string> handles;
  std::vector<std::string> aliases;
  std::string adopted_by;  // the absorbing slug when it differs from `slug`, else ""
  bool user = false;
  bool automated = false;
  bool list = false;
  SurfaceCorrespondence correspondence;
};

struct SurfaceIdentitySuggestion {
  std::string key;
  std::vector<std::string> slugs;
  std::vector<std::string> labels;
  std::string evidence;
  std::string rationale;
  std::string cited_ref;
  std::string cited_quote;
  std::string status = "open";
  bool operator==(const SurfaceIdentitySuggestion&) const = default;
};

/// A grounded alias of a marker.
struct MarkerAlias {
  std::string label;
  std::string cited_ref;
  std::string cited_quote;
  std::vector<std::string> refs;
  bool operator==(const MarkerAlias&) const = default;
};

/// One record per row, in the given order; nothing merged, filtered or sorted.
std::vector<SurfaceIdentityMarker> serve_identity_markers(std::span<const core::fsl::SharedRow> rows,
                                                          const SlugMap& merges, const MarkerContacts& contacts,
                                                          const HandleSet& prospect_handles);

/// Over the open suggestions: those that still name two different identities.
std::vector<SurfaceIdentitySuggestion> serve_identity_suggestions(std::span<const core::fsl::SharedRow> rows,
                                                                  const SlugMap& merges);

/// An element that is not an object reads as four empty values.
std::vector<MarkerAlias> read_marker_aliases(js::ArrayView aliases);

/// ToString of each object's `label` ("null" for JSON null); "undefined" for an element
/// that is no object or has no `label`.
std::vector<std::string> alias_label_texts(js::ArrayView aliases);

/// A string unchanged; else a non-null `text`, else a non-null `label`; else "".
std::vector<std::string> alias_item_texts(js::ArrayView aliases);

/// The first row with a handle whose canonical form is `address`, or null.
core::fsl::SharedRow marker_with_canonical_handle(std::span<const core::fsl::SharedRow> rows,
                                                  std::string_view address);

}  // namespace ovik_kl::d2
