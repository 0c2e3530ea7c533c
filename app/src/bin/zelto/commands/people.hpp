#pragma once
// `people`: the owner's Network (the correspondents the mail shows the owner really
// corresponds with), most active first; with `all` everybody the view names, the
// Network first and then everyone else by name. Identities adopted by another are never
// listed: their mail and their relatedness count for the identity that adopted them.
// With `--json` the listed identities in the served identity record's form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/served/served_view.hpp"

namespace zelto::cli {

/// The highest relatedness weight of an edge at each identity id, after following
/// `adopted_by`. Built once per listing; holds views into the view, which must outlive
/// it. Each id and slug is resolved once while it is built, so an edge costs a lookup
/// per marker.
class RelatednessWeights {
 public:
  /// Every edge of the view counts for the two identities its markers resolve to (an
  /// identity named by its id or slug, then along `adopted_by` until an identity that is
  /// not adopted or a name met before on the way). An edge is skipped when a marker
  /// names no identity or both resolve to the same id. Each id keeps the largest
  /// weight; a NaN weight is never stored, so it neither ranks an identity nor replaces
  /// a weight.
  explicit RelatednessWeights(const ovik_kl::d2::ServedView& view);

  /// The weight stored for an identity id, none when no edge counted for it.
  std::optional<double> weight_of(std::string_view id) const;

 private:
  struct Name {
    const ovik_kl::d2::SurfaceIdentity* identity = nullptr;
    /// The weight slot of this text as an identity id, -1 when no identity has it as id.
    std::int32_t id_slot = -1;
    /// The weight slot of the id this text resolves to, -1 for none.
    std::int32_t resolved_slot = -1;
  };
  using Names = std::unordered_map<std::string_view, Name, ovik_kl::core::TextHash, std::equal_to<>>;

  Names names_;
  std::vector<std::optional<double>> weights_;
};

/// `RelatednessWeights` of the view.
RelatednessWeights relatedness_weights(const ovik_kl::d2::ServedView& view);

/// The label of the first organisation (in view order) whose `contains` names a slug.
/// Keys and values are views into the view.
using OrganisationLabels =
    std::unordered_map<std::string_view, std::string_view, ovik_kl::core::TextHash, std::equal_to<>>;

/// A key that orders doubles as IEEE 754 totalOrder does: -NaN < -inf < ... < -0 < +0
/// < ... < +inf < +NaN.
std::int64_t total_order_key(double value);

/// For each organisation (`entity_kind` "org") in view order, each text of its
/// `contains` that no earlier organisation claimed.
OrganisationLabels organisation_labels(const ovik_kl::d2::ServedView& view);

/// The label order of the listing: by the full Unicode lower case (root locale) of the
/// labels, then by their bytes, given both lower-cased forms.
bool lowercase_then_bytes_less(std::string_view lower_a, std::string_view a, std::string_view lower_b,
                               std::string_view b);

/// One listed identity. The texts are views into the served view, which outlives the
/// rows; the sort keys are computed once when the row is built.
struct PeopleRow {
  const ovik_kl::d2::SurfaceIdentity* identity = nullptr;
  std::string_view id;
  std::string_view slug;
  std::string_view label;
  std::string_view kind;
  std::string_view last_seen;
  std::uint64_t threads = 0;
  std::uint64_t from_to = 0;
  /// from + to + cc.
  std::uint64_t mails = 0;
  bool user = false;
  bool automated = false;
  bool correspondent = false;
  bool authored = false;
  /// `total_order_key` of the id's relatedness weight, 0 standing in for none.
  std::int64_t weight_key = 0;
  std::string lower_label;
};

/// The Network order: threads, then from + to, then last seen (bytes), then weight, all
/// descending; then the label by `lowercase_then_bytes_less`.
bool network_order_less(const PeopleRow& a, const PeopleRow& b);

/// Sorts stably: rows that compare equal keep their order.
void sort_network_rows(std::span<PeopleRow> rows);
/// Sorts stably by `lowercase_then_bytes_less` on the labels.
void sort_rows_by_label(std::span<PeopleRow> rows);

/// The listing: the Network (correspondents that are not automated services) in its
/// order; with `all` followed by every other identity by label. Adopted identities are
/// left out.
std::vector<PeopleRow> people_listing(const ovik_kl::d2::ServedView& view, bool all);

/// The cells slug, label, kind, user, network (with `all` only), threads, mails, last
/// seen (the date part), service, org.
std::vector<TableRow> people_table_rows(std::span<const PeopleRow> rows, const OrganisationLabels& organisations,
                                        bool all);

/// What `people` reads of the view: the identities and the edges their weights come from.
ovik_kl::d2::ServedParts people_listing_parts();

/// `people`: the table, its empty-listing sentence, or the JSON array.
void print_people(Output& output, const ovik_kl::d2::ServedView& view, bool all, bool json,
                  std::size_t width = terminal_width());

}  // namespace zelto::cli
