/*
 * Keeps an index over the identity-marker rows of a log and answers which identity stands at a
 * root, which mails a slug marks and which people own given addresses. `fold_rows` files each new
 * marker by slug, root and address and folds it into its root's identity, remaking the identities
 * that a replaced row or changed merges touch. The filing lists can hold outdated positions, so
 * readers check them against the marker's present fields. Stamps record when a slug's mails may
 * have changed, and the mail lists compare them before reusing a sorted result.
 */
#include "kl/d2/read/standing_markers.hpp"

#include <algorithm>
#include <atomic>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/utf16.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

constexpr std::string_view kStandingMarkerSchema = "identity-marker";

void standing_append_new(std::vector<std::string>& list, const std::string& text) {
  if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(text);
}

std::optional<js::ArrayView> standing_array_field(fsl::RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  return value != nullptr ? value->if_array() : std::nullopt;
}

// The counter is shared by the whole process, so two indexes never hand out the same stamp and a
// list kept for one cannot pass as current for the other.
std::uint64_t next_refs_stamp() {
  static std::atomic<std::uint64_t> stamps{0};
  return ++stamps;
}

}  // namespace

StandingMarkerIndex::StandingMarkerIndex() : merges_stamp_(next_refs_stamp()) {}

// The counter rises, so the larger stamp is the later change: merges at 7 and the slug at 5 give
// 7. New merges thus outdate every slug's list without a walk over the map.
std::uint64_t StandingMarkerIndex::refs_stamp(std::string_view slug) const {
  auto stamped = refs_stamps_.find(slug);
  return stamped == refs_stamps_.end() ? merges_stamp_ : std::max(merges_stamp_, stamped->second);
}

void StandingMarkerIndex::stamp_refs_of(const std::string& slug) { refs_stamps_[slug] = next_refs_stamp(); }

// A list keeps a position after its marker moved elsewhere, and can hold it twice after a row was
// replaced. The field comparison drops the first kind, sort and unique the second: [4, 2, 4, 1]
// with marker 1 moved away gives [2, 4].
std::vector<std::size_t> StandingMarkerIndex::positions(const core::TextMap<std::vector<std::size_t>>& lists,
                                                        std::string_view text, std::string Marker::*field) const {
  std::vector<std::size_t> found;
  auto filed = lists.find(text);
  if (filed == lists.end()) return found;
  for (std::size_t position : filed->second)
    if (markers_[position].*field == text) found.push_back(position);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

TextSet StandingMarkerIndex::refs_of(const TextSet& slugs) const {
  TextSet refs;
  for (const std::string& slug : slugs) {
    // Markers without a slug are filed under the empty text in `by_slug_`, so an empty slug would
    // pull in all their mails.
    if (slug.empty()) continue;
    // The root list covers markers merged into this slug; the slug list still finds its own rows
    // when it was itself merged into another.
    for (const auto& [lists, field] : {std::pair{&by_root_, &Marker::root}, std::pair{&by_slug_, &Marker::slug}}) {
      for (std::size_t position : positions(*lists, slug, field)) {
        if (auto listed = standing_array_field(*markers_[position].row, "refs"))
          for (std::string& ref : js::js_to_strings(*listed)) refs.insert(std::move(ref));
      }
    }
  }
  return refs;
}

// The pointer aims into `identities_`, which a later `fold_rows` may grow or reorder, so it must
// not be kept across one.
const KnownIdentity* StandingMarkerIndex::identity(std::string_view root) const {
  auto at = identity_at_.find(root);
  return at == identity_at_.end() ? nullptr : &identities_[at->second];
}

KnownIdentity& StandingMarkerIndex::identity_slot(const std::string& root) {
  auto [at, fresh] = identity_at_.try_emplace(root, identities_.size());
  if (fresh) identities_.emplace_back();
  return identities_[at->second];
}

// Fills the gap with the last identity: dropping A from [A, B, C] leaves [C, B] and sets C's place
// to 0. This relies on an identity's `slug` being the root it is filed under, as `fold_into` sets
// it.
void StandingMarkerIndex::drop_identity(const std::string& root) {
  auto at = identity_at_.find(root);
  if (at == identity_at_.end()) return;
  const std::size_t place = at->second;
  identity_at_.erase(at);
  if (place + 1 != identities_.size()) {
    identities_[place] = std::move(identities_.back());
    identity_at_[identities_[place].slug] = place;
  }
  identities_.pop_back();
}

std::vector<std::string> StandingMarkerIndex::owner_slugs(const ProspectHandleSet& owner_handles) const {
  TextSet owners;
  for (const std::string& address : owner_handles.texts()) {
    auto filed = by_address_.find(address);
    if (filed == by_address_.end()) continue;
    for (std::size_t position : filed->second) {
      const Marker& marker = markers_[position];
      if (marker.slug.empty() ||
          std::find(marker.addresses.begin(), marker.addresses.end(), address) == marker.addresses.end())
        continue;
      // Ownership goes to the canonical slug, and only if that slug has a marker of its own that
      // says "person"; the kind on a merged marker does not count.
      const std::string master = vocab_canonical(merges_, marker.slug);
      auto own = position_.find(std::string(kIdentityKeyPrefix) + master);
      if (own == position_.end()) continue;
      js::ValueView kind = markers_[own->second].row->if_contains("entity_kind");
      if (kind != nullptr && kind->is_string() && kind->get_string() == "person") owners.insert(master);
    }
  }
  std::vector<std::string> slugs(owners.begin(), owners.end());
  std::sort(slugs.begin(), slugs.end(), js::js_less);
  return slugs;
}

void StandingMarkerIndex::fold_into(KnownIdentity& identity, const Marker& marker) const {
  fsl::RowView row = *marker.row;
  const std::string label = fsl::row_field_text(row, "label");
  identity.slug = marker.root;
  // Only the root's own marker sets kind and label. A root labelled North with a later member
  // labelled N. Office gives the label North and the aliases [North, N. Office].
  if (marker.slug == marker.root) {
    identity.entity_kind = fsl::row_field_text(row, "entity_kind");
    if (!label.empty()) identity.label = label;
  }
  standing_append_new(identity.aliases, label);
  if (auto aliases = standing_array_field(row, "aliases"))
    for (const std::string& alias : alias_labels(*aliases)) standing_append_new(identity.aliases, alias);
  if (auto handles = standing_array_field(row, "handles"))
    for (const std::string& handle : js::js_to_strings(*handles)) standing_append_new(identity.handles, handle);
}

// Builds the identity from nothing, since `fold_into` cannot take back what a replaced row had
// added.
void StandingMarkerIndex::refold(const std::string& root) {
  const std::vector<std::size_t> members = positions(by_root_, root, &Marker::root);
  if (members.empty()) {
    drop_identity(root);
    return;
  }
  KnownIdentity identity;
  for (std::size_t position : members) fold_into(identity, markers_[position]);
  identity_slot(root) = std::move(identity);
}

std::size_t StandingMarkerIndex::fold_rows(std::span<const fsl::SharedRow> rows, std::size_t from,
                                           const VocabFold& merges) {
  TextSet dirty;
  // New merges can move any marker to another root, so roots are worked out again here and the
  // identities rebuilt by the last loop. The slug and address lists do not depend on merges and
  // stay.
  if (!(merges == merges_)) {
    merges_ = merges;
    merges_stamp_ = next_refs_stamp();
    by_root_.clear();
    identities_.clear();
    identity_at_.clear();
    for (std::size_t position = 0; position < markers_.size(); ++position) {
      Marker& marker = markers_[position];
      if (marker.slug.empty()) continue;
      marker.root = vocab_canonical(merges_, marker.slug);
      by_root_[marker.root].push_back(position);
      dirty.insert(marker.root);
    }
  }
  for (std::size_t i = from; i < rows.size(); ++i) {
    const fsl::SharedRow& row = rows[i];
    if (!fsl::row_of_known_version(*row, kStandingMarkerSchema)) continue;
    auto [slot, fresh] = position_.try_emplace(fsl::row_field_text(*row, "_key"), markers_.size());
    if (fresh) markers_.emplace_back();
    const std::size_t position = slot->second;
    Marker& marker = markers_[position];
    // The old slug and root must be noted before they are overwritten: a row that moves from x to
    // y changes the mails and identities of both.
    if (!fresh && !marker.root.empty()) dirty.insert(marker.root);
    if (!fresh) {
      stamp_refs_of(marker.slug);
      stamp_refs_of(marker.root);
    }
    marker.row = row;
    marker.slug = fsl::row_field_text(*row, "slug");
    marker.addresses.clear();
    for (const std::string& handle : fsl::row_field_texts(*row, "handles")) {
      if (std::optional<std::string> address = canonical_address(handle)) {
        std::vector<std::size_t>& listed = by_address_[*address];
        // Two handles of one row can come down to the same address; this keeps the marker from
        // being listed twice in succession.
        if (listed.empty() || listed.back() != position) listed.push_back(position);
        marker.addresses.push_back(std::move(*address));
      }
    }
    // Without a slug the marker joins no identity, but its key keeps a position that a later row
    // can give a slug.
    marker.root = marker.slug.empty() ? std::string() : vocab_canonical(merges_, marker.slug);
    stamp_refs_of(marker.slug);
    stamp_refs_of(marker.root);
    by_slug_[marker.slug].push_back(position);
    if (marker.slug.empty()) continue;
    by_root_[marker.root].push_back(position);
    // A new key comes after every marker filed so far, so it folds in as the last one;
    // a replaced row changes its identity's fold where it stands.
    if (fresh && !dirty.contains(marker.root)) {
      fold_into(identity_slot(marker.root), marker);
    } else {
      dirty.insert(marker.root);
    }
  }
  // Runs after the last row, so a root touched by several rows is refolded once, from their final
  // state.
  for (const std::string& root : dirty) refold(root);
  // Skipped rows count too, so the result can serve as the next call's `from`.
  return rows.size();
}

const std::vector<MarkedMailLists::Mail>& MarkedMailLists::of(
    const StandingMarkerIndex& markers, const std::string& slug, const SentTimes& sent,
    const std::shared_ptr<const std::vector<std::string>>& order, const core::TextMap<std::size_t>* places) {
  Kept& kept = kept_[slug];
  const std::uint64_t stamp = markers.refs_stamp(slug);
  // `order` is compared by pointer, and the kept shared pointer stops that address from being
  // reused. `places` is not compared, so it has to change together with `order`.
  if (kept.refs_stamp == stamp && kept.sent_generation == sent.generation && kept.order == order)
    return kept.newest_first;
  kept.refs_stamp = stamp;
  kept.sent_generation = sent.generation;
  kept.order = order;
  kept.newest_first.clear();
  // The refs come as a set, so a mail marked by several rows is listed once; `place` stays empty
  // for a ref that `places` lacks.
  for (const std::string& ref : markers.refs_of(TextSet{slug})) {
    std::optional<std::size_t> place;
    if (places != nullptr)
      if (auto found = places->find(ref); found != places->end()) place = found->second;
    kept.newest_first.push_back(Mail{sent.of(ref), ref, place});
  }
  // The envelope's ISO form (fixed width, UTC) orders as text.
  std::sort(kept.newest_first.begin(), kept.newest_first.end(),
            [](const Mail& a, const Mail& b) { return a.sent > b.sent; });
  return kept.newest_first;
}

const StandingMarkerIndex& StandingMarkerCache::current(const fsl::FslLog& log, const VocabFold& merges) {
  return follower_.current(
      log, [&](StandingMarkerIndex& index, const std::vector<fsl::SharedRow>& rows, std::size_t from) {
        // `merges` goes along with each fold so that `fold_rows` can notice a change and regroup
        // markers it took in earlier.
        return index.fold_rows(rows, from, merges);
      });
}

}  // namespace ovik_kl::d2
