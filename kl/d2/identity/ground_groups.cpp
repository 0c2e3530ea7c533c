/*
 * Partitions the Network's identity markers into groups linked by shared artifact refs, and brings
 * the stored group rows in line with that partition. Markers are filtered and joined first;
 * `fold_ground_groups` then matches the computed groups to the stored live ones, so that an id
 * survives changes in membership. `plan_ground_groups` bounds how many group rows one pass may
 * write, and `ground_groups` writes the outcome. Planning only reads the ledger. Lists are kept in
 * UTF-16 order throughout, because ids, tie-breaks and the comparison with stored rows depend on
 * it.
 */
#include "kl/d2/identity/ground_groups.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/json.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

namespace json = boost::json;
using core::fsl::RowView;
using core::fsl::SharedRow;

// Names the rows both when they are written and when `current_ground_groups` reads them back, so
// the two uses must stay the same.
constexpr std::string_view kGroundGroupKind = "ground-group";
constexpr std::string_view kGroupKeyPrefix = "d2:group:";

void sort_texts(std::vector<std::string>& texts) { std::ranges::stable_sort(texts, js::js_less); }

// `std::unique` drops only neighbouring duplicates, so the sort has to come first: b, a, b becomes
// a, b.
std::vector<std::string> sorted_distinct_texts(std::vector<std::string> texts) {
  sort_texts(texts);
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

std::string group_key(std::string_view id) { return std::string(kGroupKeyPrefix).append(id); }

// The stored array holds exactly these texts, position by position (as ECMAScript
// String of each element).
bool same_texts(RowView row, std::string_view field, std::span<const std::string> texts) {
  // Order counts: the same texts in another order are a difference and lead to a rewrite. A
  // missing or non-array field never matches, not even an empty list.
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || !value->is_array()) return false;
  js::ArrayView stored = value->get_array();
  if (stored.size() != texts.size()) return false;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (js::js_to_string(stored[i]) != texts[i]) return false;
  return true;
}

// The row must be live as well as equal in content. When a new group gets the id of a tombstoned
// one, this returns false and the row is written again as live.
bool row_says_live_group(RowView row, const LiveGroundGroup& group) {
  if (core::fsl::row_field_text(row, "id") != group.id) return false;
  if (!same_texts(row, "marker_slugs", group.marker_slugs) || !same_texts(row, "artifact_refs", group.artifact_refs))
    return false;
  if (core::fsl::row_field_is_true(row, "tombstoned")) return false;
  js::ValueView merged = row.if_contains("merged_into");
  return merged == nullptr || merged->is_null();
}

// An id with no row yet counts as different, so a new group is seen as a pending write.
bool stored_row_says(const core::fsl::FslLog& log, const LiveGroundGroup& group) {
  const SharedRow current = core::fsl::latest_row_by_key(log.index(), group_key(group.id));
  return current != nullptr && row_says_live_group(*current, group);
}

json::value array_or_empty(const SharedRow& row, std::string_view field) {
  if (row != nullptr) {
    if (js::ValueView value = row->if_contains(field); value != nullptr && value->is_array()) return value->to_json();
  }
  return json::array{};
}

std::expected<void, core::GateError> write_group_row(core::KlRuntime& runtime, std::string_view intent_id,
                                                     std::string_view id, json::object payload) {
  RowDraft draft(group_key(id), std::string(kGroundGroupKind), std::string(intent_id),
                 core::fsl::Epistemic::derived);
  draft.force = true;
  draft.with_fields(std::move(payload));
  DerivedWrite written = write_derived_row(runtime, std::move(draft));
  // Only the gate's error is handed on; the details of a successful write are dropped.
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Union-find over marker positions; the root of a set is its smallest position, so the
// components come out in the slug order of their first marker.
class Components {
 public:
  explicit Components(std::size_t size) : parent_(size) { std::iota(parent_.begin(), parent_.end(), 0); }
  std::size_t root(std::size_t at) {
    while (parent_[at] != at) {
      // Pointing each visited position at its grandparent shortens later walks. A parent is never
      // larger than its child, so the walk always ends.
      parent_[at] = parent_[parent_[at]];
      at = parent_[at];
    }
    return at;
  }
  void join(std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    // Hanging the larger root under the smaller keeps the smallest position as root. After join(1,
    // 3) and join(0, 3), the roots 1 and 0 meet and positions 0, 1 and 3 all have root 0.
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::size_t> parent_;
};

}  // namespace

std::vector<GroundMarker> identity_markers_with_merges(const core::fsl::FslLog& log) {
  const std::vector<SharedRow> markers = core::fsl::current_rows_of_schema(log, "identity-marker");
  const VocabFold merges = load_identity_merges(log);
  const ContactMap contacts = project_contacts(log, "");
  std::vector<GroundMarker> view;
  for (const SharedRow& row : markers) {
    std::string slug = core::fsl::row_field_text(*row, "slug");
    // A slug with an entry in the merge map has been merged away, so it does not appear beside its
    // master. Only the refs on a row itself are used below.
    if (slug.empty() || merges.contains(slug)) continue;
    const Contact* contact = contacts.find(slug);
    if (contact == nullptr || !contact->in_network) continue;
    js::ValueView refs = row->if_contains("refs");
    // Without refs a marker could never be joined to another and would form a group with no
    // artifacts.
    if (refs == nullptr || !refs->is_array() || refs->get_array().empty()) continue;
    GroundMarker marker;
    marker.refs = js::js_to_strings(refs->get_array());
    js::ValueView label = row->if_contains("label");
    // An absent or null label falls back to the slug, while an empty text is kept as it is. This
    // needs `slug` intact, so the slug is moved out only after it.
    marker.label = label != nullptr && !label->is_null() ? js::js_to_string(*label) : slug;
    marker.entity_kind = core::fsl::row_field_text(*row, "entity_kind");
    marker.slug = std::move(slug);
    view.push_back(std::move(marker));
  }
  std::ranges::stable_sort(view, js::js_less, &GroundMarker::slug);
  return view;
}

// Sharing is transitive: with A holding m1 and m2, B holding m2 and m3, and C holding m9, the
// groups are A with B, and C alone, although a chain of links may join markers that have no ref in
// common.
std::vector<ComputedGroundGroup> group_ground_markers(std::span<const GroundMarker> markers, std::size_t cap) {
  Components components(markers.size());
  // The keys are views into the refs of `markers`, which stay put for the whole call.
  std::unordered_map<std::string_view, std::size_t> first_holder;
  for (std::size_t at = 0; at < markers.size(); ++at) {
    for (const std::string& ref : markers[at].refs) {
      // Only the first holder of a ref is remembered, and each later holder is joined to it, which
      // is enough to connect them all. A ref repeated within one marker joins the marker to itself
      // and changes nothing.
      auto [holder, fresh] = first_holder.try_emplace(ref, at);
      if (!fresh) components.join(holder->second, at);
    }
  }
  std::vector<ComputedGroundGroup> groups;
  std::unordered_map<std::size_t, std::size_t> group_of_root;
  // Roots are final only after all joins, hence the second pass. Each root gets the next free
  // index when first met, so groups appear in the order of their first marker.
  for (std::size_t at = 0; at < markers.size(); ++at) {
    auto [slot, fresh] = group_of_root.try_emplace(components.root(at), groups.size());
    if (fresh) groups.emplace_back();
    ComputedGroundGroup& group = groups[slot->second];
    group.marker_slugs.push_back(markers[at].slug);
    group.artifact_refs.insert(group.artifact_refs.end(), markers[at].refs.begin(), markers[at].refs.end());
  }
  for (ComputedGroundGroup& group : groups) {
    group.marker_slugs = sorted_distinct_texts(std::move(group.marker_slugs));
    group.artifact_refs = sorted_distinct_texts(std::move(group.artifact_refs));
    // The cut comes after joining and sorting: it never splits a group, and the smallest refs
    // stay. With a cap of 2, m3, m1, m2 becomes m1, m2.
    if (group.artifact_refs.size() > cap) group.artifact_refs.resize(cap);
  }
  return groups;
}

std::vector<ComputedGroundGroup> compute_marker_groups(const core::fsl::FslLog& log, std::size_t cap) {
  const std::vector<GroundMarker> markers = identity_markers_with_merges(log);
  return group_ground_markers(markers, cap);
}

std::vector<GroundGroup> current_ground_groups(const core::fsl::FslLog& log) {
  std::vector<GroundGroup> groups;
  for (const SharedRow& row : core::fsl::current_rows_of_schema(log, kGroundGroupKind)) {
    GroundGroup group;
    group.id = core::fsl::row_field_text(*row, "id");
    // The id makes up the row's key and is how plans refer to a group, so a row without one is
    // ignored. Tombstoned rows are returned too; `fold_ground_groups` filters them.
    if (group.id.empty()) continue;
    group.marker_slugs = core::fsl::row_field_texts(*row, "marker_slugs");
    group.artifact_refs = core::fsl::row_field_texts(*row, "artifact_refs");
    group.tombstoned = core::fsl::row_field_is_true(*row, "tombstoned");
    if (js::ValueView merged = row->if_contains("merged_into"); merged != nullptr && !merged->is_null())
      group.merged_into = js::js_to_string(*merged);
    groups.push_back(std::move(group));
  }
  std::ranges::stable_sort(groups, js::js_less, &GroundGroup::id);
  return groups;
}

// The same first ref always gives the same id, so a group computed again from unchanged mail does
// not drift to a new one. A group without refs uses the word "empty" in place of a ref.
std::string ground_group_id(std::string_view first_artifact_ref) {
  return "group-" + slug_keep_case(first_artifact_ref.empty() ? std::string_view("empty") : first_artifact_ref);
}

// Looks from position `from` on for a stored group that is not taken and shares a ref. A caller
// resumes at the returned position plus one to walk through all of them.
std::optional<GroundOverlap> next_ground_overlap(std::span<const GroundGroup> stored,
                                                 const core::OrderedTextSet& taken, const core::OrderedTextSet& refs,
                                                 std::size_t from) {
  for (std::size_t at = from; at < stored.size(); ++at) {
    if (taken.contains(stored[at].id)) continue;
    const auto shared = static_cast<std::size_t>(
        std::ranges::count_if(stored[at].artifact_refs, [&](const std::string& ref) { return refs.contains(ref); }));
    if (shared > 0) return GroundOverlap{at, shared};
  }
  return std::nullopt;
}

std::vector<GroundTombstone> kept_ground_tombstones(std::vector<GroundTombstone> tombstones,
                                                    std::span<const LiveGroundGroup> kept) {
  core::OrderedTextSet ids;
  for (const LiveGroundGroup& group : kept) ids.insert(group.id);
  // A tombstone whose winner is not in the kept plan is dropped as well, since it would point at a
  // group this pass does not bring up to date. The losing group stays live, and the merge can be
  // planned again later.
  std::erase_if(tombstones, [&](const GroundTombstone& tombstone) { return !ids.contains(tombstone.merged_into); });
  return tombstones;
}

// Decides which id each computed group carries. With stored P holding m1, m2 and Q holding m3, m4,
// m5, a computed group of all five takes Q's id, and P becomes a tombstone merged into Q. A stored
// live group that no computed group overlaps gets neither a row nor a tombstone in the plan.
GroundGroupPlan fold_ground_groups(std::span<const GroundGroup> stored, std::vector<ComputedGroundGroup> computed) {
  std::vector<GroundGroup> live;
  for (const GroundGroup& group : stored)
    if (!group.tombstoned) live.push_back(group);
  std::ranges::stable_sort(live, js::js_less, &GroundGroup::id);

  // Sorting here makes the front ref the smallest one whatever the caller passed; both the
  // processing order and new ids rest on that.
  for (ComputedGroundGroup& group : computed) {
    sort_texts(group.marker_slugs);
    sort_texts(group.artifact_refs);
  }
  const auto first_ref = [](const ComputedGroundGroup& group) -> std::string_view {
    return group.artifact_refs.empty() ? std::string_view{} : std::string_view(group.artifact_refs.front());
  };
  // This order settles who inherits when a stored group splits. If one holding m1 and m9 is now
  // two groups, the one with m1 goes first and keeps the id; the one with m9 finds it claimed and
  // gets a new id.
  std::ranges::stable_sort(computed, js::js_less, first_ref);

  GroundGroupPlan plan;
  // Ids already used in this fold, whether kept, newly made or retired; no later group can adopt
  // one of them through overlap.
  core::OrderedTextSet claimed;
  for (ComputedGroundGroup& group : computed) {
    const core::OrderedTextSet refs = [&] {
      core::OrderedTextSet set;
      for (const std::string& ref : group.artifact_refs) set.insert(ref);
      return set;
    }();
    std::vector<const GroundGroup*> overlapping;
    for (auto overlap = next_ground_overlap(live, claimed, refs, 0); overlap;
         overlap = next_ground_overlap(live, claimed, refs, overlap->position + 1))
      overlapping.push_back(&live[overlap->position]);
    std::string id;
    if (overlapping.empty()) {
      id = ground_group_id(first_ref(group));
    } else {
      // The candidates are in id order, so the first with the most refs is the
      // smallest id among equals.
      const GroundGroup* winner = overlapping.front();
      // Size means all refs of the stored group, not just the shared ones: a group of five sharing
      // one ref beats a group of three sharing all three. The strict comparison leaves ties with
      // the earlier candidate.
      for (const GroundGroup* candidate : overlapping)
        if (candidate->artifact_refs.size() > winner->artifact_refs.size()) winner = candidate;
      id = winner->id;
      for (const GroundGroup* candidate : overlapping) {
        if (candidate == winner) continue;
        plan.tombstones.push_back({candidate->id, winner->id});
        // The retired id is claimed too, or a later computed group overlapping it could bring it
        // back while the plan also tombstones it.
        claimed.insert(candidate->id);
      }
    }
    claimed.insert(id);
    plan.groups.push_back({std::move(id), std::move(group.marker_slugs), std::move(group.artifact_refs)});
  }
  // Id order decides which groups fit under the write limit in `plan_ground_groups`.
  std::ranges::stable_sort(plan.groups, js::js_less, &LiveGroundGroup::id);
  std::ranges::stable_sort(plan.tombstones, js::js_less, &GroundTombstone::id);
  return plan;
}

GroundGroupPlan plan_ground_groups(const core::fsl::FslLog& log, std::optional<std::size_t> limit,
                                   std::optional<std::size_t> cap) {
  const std::vector<GroundGroup> stored = current_ground_groups(log);
  GroundGroupPlan plan = fold_ground_groups(stored, compute_marker_groups(log, cap.value_or(kGroundGroupRefCap)));
  // The limit bounds the writes of one pass, so it counts only the groups whose stored
  // row says otherwise: were the unchanged groups counted, a mailbox with more groups
  // than the limit would never store the groups with the larger ids.
  const std::size_t limit_of_writes = limit.value_or(kGroundGroupLimit);
  std::size_t writes = 0;
  std::erase_if(plan.groups, [&](const LiveGroundGroup& group) {
    // Unchanged groups stay in the plan without using up the limit, so tombstones merged into them
    // survive. With a limit of 2 and groups a (unchanged), b (new), c (changed) and d (new), the
    // plan keeps a, b and c, and d waits for a later pass.
    if (stored_row_says(log, group)) return false;
    if (writes == limit_of_writes) return true;
    ++writes;
    return false;
  });
  // This has to follow the trimming, because it checks winners against the groups that are left.
  // Tombstones do not count toward the limit.
  plan.tombstones = kept_ground_tombstones(std::move(plan.tombstones), plan.groups);
  return plan;
}

std::expected<void, core::GateError> ground_groups(core::KlRuntime& runtime, std::string_view intent_id,
                                                   std::span<const LiveGroundGroup> groups,
                                                   std::span<const GroundTombstone> tombstones) {
  // Groups are written before tombstones, so a failure in between leaves a losing group live
  // rather than merged into a row not yet written.
  for (const LiveGroundGroup& group : groups) {
    // The check is repeated against the ledger as it is now, so applying the same plan twice
    // writes no second copy of a group row.
    if (stored_row_says(*runtime.log, group)) continue;
    json::object payload;
    payload["id"] = group.id;
    payload["marker_slugs"] = js::text_array(group.marker_slugs);
    payload["artifact_refs"] = js::text_array(group.artifact_refs);
    payload["tombstoned"] = false;
    payload["merged_into"] = nullptr;
    // The first error ends the pass. Rows written before it are not undone here, and a repeated
    // call skips those groups that already match.
    if (auto written = write_group_row(runtime, intent_id, group.id, std::move(payload)); !written) return written;
  }
  for (const GroundTombstone& tombstone : tombstones) {
    // The current row is read before it is replaced, so that the tombstone carries over the
    // markers and artifacts the group last held. With no row, both lists become empty arrays.
    const SharedRow current = core::fsl::latest_row_by_key(runtime.log->index(), group_key(tombstone.id));
    json::object payload;
    payload["id"] = tombstone.id;
    payload["marker_slugs"] = array_or_empty(current, "marker_slugs");
    payload["artifact_refs"] = array_or_empty(current, "artifact_refs");
    payload["tombstoned"] = true;
    payload["merged_into"] = tombstone.merged_into;
    // Unlike live groups, tombstones are written without comparing them to the stored row.
    if (auto written = write_group_row(runtime, intent_id, tombstone.id, std::move(payload)); !written)
      return written;
  }
  return {};
}

std::expected<void, core::GateError> ground_groups(core::KlRuntime& runtime, std::string_view intent_id,
                                                   const GroundGroupPlan& plan) {
  return ground_groups(runtime, intent_id, plan.groups, plan.tombstones);
}

}  // namespace ovik_kl::d2
