/*
 * Two lookups over a marker index are kept in step here by refiling only what changed. The place
 * of a marker in the index's entries is also its place in the kept list, so new markers must
 * arrive in ascending order without gaps. Each update asks a change follower for positions,
 * compares those markers with what was kept, withdraws the old filing and files the new one.
 * Changed merges can turn the liveness of markers nobody touched, so they empty the lookup and
 * file it from the start. An index whose markers do not stand under their own slugs is not filed
 * step by step at all.
 */
#include "kl/d2/read/known_view_keeper.hpp"

#include <algorithm>
#include <numeric>

#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/read/marker_fold.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

// Compares the labels in their order and leaves the evidence out, so new evidence for a known
// alias causes no refiling. The size test comes first because the loop indexes both lists by the
// same position.
bool keeper_same_aliases(const std::vector<std::string>& kept, const MarkerAliasMap& aliases) {
  if (kept.size() != aliases.size()) return false;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i] != aliases.entries()[i].first) return false;
  return true;
}

}  // namespace

// The view, the kept markers and the owner places go together, since `owner_at_` holds positions
// inside the view. The follower is left as it is.
void KnownViewKeeper::restart() {
  view_ = KnownView();
  kept_.clear();
  owner_at_.clear();
  whole_ = false;
}

// Takes a marker out by what was noted when it was filed, not by its record, which may already
// carry other aliases. A marker that is not live has nothing filed, so the call does nothing for
// it.
void KnownViewKeeper::withdraw(Kept& kept) {
  if (!kept.live) return;
  view_.known.erase(kept.slug);
  for (const std::string& filed : kept.filed_under)
    if (core::OrderedTextSet* carriers = view_.alias_index.find(filed)) carriers->erase(kept.slug);
  kept.filed_under.clear();
  if (auto owner = owner_at_.find(kept.slug); owner != owner_at_.end()) {
    // The place is copied out before the erase, which makes `owner` invalid.
    const std::size_t at = owner->second;
    owner_at_.erase(owner);
    // The last owner fills the gap, so no other place shifts. With owners a, b, c and a withdrawn,
    // c moves to place 0, its entry in `owner_at_` becomes 0, and the last slot is dropped. When
    // the marker is itself the last one, the move is skipped.
    if (at + 1 != view_.address_owners.size()) {
      view_.address_owners[at] = std::move(view_.address_owners.back());
      owner_at_[view_.address_owners[at].slug] = at;
    }
    view_.address_owners.pop_back();
  }
  kept.live = false;
}

// Labels and handles are noted for a marker that is not live too, since the next comparison reads
// them. An earlier live filing must have been withdrawn first: `filed_under` is cleared here, and
// with it the only list of what to take out.
void KnownViewKeeper::contribute(Kept& kept, const MarkerRecord& record, bool live) {
  kept.live = live;
  kept.alias_labels.clear();
  for (const auto& [label, evidence] : record.aliases.entries()) kept.alias_labels.push_back(label);
  kept.handles = record.handles.texts();
  kept.filed_under.clear();
  if (!live) return;
  view_.known.insert(record.slug);
  // Several labels may fold to one slug; the search keeps that slug once in `filed_under`.
  auto file_under = [&](std::string filed) {
    if (std::find(kept.filed_under.begin(), kept.filed_under.end(), filed) != kept.filed_under.end()) return;
    view_.alias_index.slot(filed).insert(record.slug);
    kept.filed_under.push_back(std::move(filed));
  };
  file_under(marker_slug(record.slug));
  for (const std::string& label : kept.alias_labels) file_under(marker_slug(label));
  // A marker without an address owns none: it is never an address's owner.
  if (!record.handles.empty()) {
    // Read before the push, the size is the place the new owner is about to take.
    owner_at_[record.slug] = view_.address_owners.size();
    view_.address_owners.push_back(AddressOwner{record.slug, record.handles});
  }
}

namespace {

// The positions a keeper files again: those the follower gives, or every one.
std::vector<std::size_t> keeper_positions(ChangedMarkers changed, std::size_t markers) {
  // With `everything` set, the follower's own positions are ignored; three markers then give 0, 1,
  // 2.
  if (!changed.everything) return std::move(changed.positions);
  std::vector<std::size_t> every(markers);
  std::iota(every.begin(), every.end(), std::size_t{0});
  return every;
}

// The filing relies on every marker standing under its own slug, each once; the
// positions looked at are the only ones that can have stopped doing so.
bool keeper_own_slugs(const std::vector<core::OrderedTextMap<MarkerRecord>::Entry>& entries,
                      const std::vector<std::size_t>& positions) {
  // Each position must lie within `entries`, as it is used unchecked. No positions at all count as
  // a pass.
  return std::all_of(positions.begin(), positions.end(),
                     [&](std::size_t at) { return entries[at].first == entries[at].second.slug; });
}

}  // namespace

// Brings the view up to date and hands out a reference to the member itself, which the next call
// changes in place.
const KnownView& KnownViewKeeper::current(const MarkerIndex& index) {
  const auto& entries = index.markers.entries();
  ChangedMarkers changed = changes_.next(index);
  // Other merges may make any marker live or not: everything is filed again.
  if (whole_ || !(view_.merges == index.merges)) changed.everything = true;
  // Read out now because `changed` is moved from below.
  const bool everything = changed.everything;
  // Emptying `kept_` first sends every position down the append path of the loop.
  if (everything) restart();
  const std::vector<std::size_t> positions = keeper_positions(std::move(changed), entries.size());
  if (!keeper_own_slugs(entries, positions)) {
    // An index that breaks it gets the view built afresh, now and on the next call.
    restart();
    // Set after `restart()`, which clears it. On the next call it forces a full filing, so a
    // partial update never builds on a view that has no kept markers behind it.
    whole_ = true;
    view_ = marker_known_view(index);
    return view_;
  }
  // After a partial update the merges are already equal, so they are copied only when all was
  // filed again.
  if (everything) view_.merges = index.merges;

  // Without merges every marker counts as live and the lookup per marker is skipped.
  const bool merged = !index.merges.empty();
  for (std::size_t i : positions) {
    const MarkerRecord& record = entries[i].second;
    const bool live = !merged || is_live_marker(index.merges, record.slug);
    // With three markers kept, positions 1, 3, 4 compare the second and append two more; position
    // 5 straight after 1 would raise the fault below.
    if (i == kept_.size()) {
      kept_.push_back(Kept{.slug = record.slug, .live = false, .alias_labels = {}, .handles = {}, .filed_under = {}});
      contribute(kept_.back(), record, live);
      continue;
    }
    if (i > kept_.size()) throw InternalFault("the markers after the kept ones come in their order");
    Kept& kept = kept_[i];
    // A new display label or kind alone changes nothing here, because the view files by slug,
    // aliases and handles only.
    if (kept.live == live && keeper_same_aliases(kept.alias_labels, record.aliases) &&
        kept.handles == record.handles.texts())
      continue;
    withdraw(kept);
    contribute(kept, record, live);
  }
  return view_;
}

namespace {

// A list that runs empty is removed with its key. Asking for a text or position that is not filed
// does nothing, so repeated tokens can be unfiled twice.
void candidate_unfile(core::TextMap<std::vector<std::size_t>>& lists, const std::string& text, std::size_t position) {
  auto filed = lists.find(text);
  if (filed == lists.end()) return;
  std::erase(filed->second, position);
  if (filed->second.empty()) lists.erase(filed);
}

// Two names of one person may share a family name; the token then stands twice in `tokens`, but
// the position enters the list once.
void candidate_file(core::TextMap<std::vector<std::size_t>>& lists, const std::string& text, std::size_t position) {
  std::vector<std::size_t>& list = lists[text];
  if (std::find(list.begin(), list.end(), position) == list.end()) list.push_back(position);
}

}  // namespace

void KnownCandidateIndex::restart() {
  merges_ = VocabFold();
  filed_.clear();
  by_token_.clear();
  by_handle_.clear();
  by_slug_.clear();
  organisations_.clear();
}

// Works from the tokens and handles noted at filing, as the record's names may have changed since.
void KnownCandidateIndex::withdraw(std::size_t position) {
  Filed& filed = filed_[position];
  if (!filed.live) return;
  for (const std::string& token : filed.tokens) candidate_unfile(by_token_, token, position);
  for (const std::string& handle : filed.handles) candidate_unfile(by_handle_, handle, position);
  by_slug_.erase(filed.slug);
  std::erase(organisations_, position);
  filed.live = false;
}

// Overwrites the slot at `position`, which must exist and hold no live filing. The compared fields
// are filled even for a marker that is not live, whereas tokens and lists are for live ones only.
void KnownCandidateIndex::file(std::size_t position, const MarkerRecord& record, bool live, MarkerNameForms& forms) {
  Filed& filed = filed_[position];
  filed.slug = record.slug;
  filed.live = live;
  filed.kind = record.entity_kind;
  filed.label = record.label;
  filed.alias_labels.clear();
  for (const auto& [label, evidence] : record.aliases.entries()) filed.alias_labels.push_back(label);
  filed.handles = record.handles.texts();
  filed.tokens.clear();
  if (!live) return;
  // The names a batch's text can carry, as the KNOWN selection tests them.
  std::vector<std::string_view> names{record.label};
  // These views point into the record and into `filed.alias_labels`, neither of which changes
  // while they are in use.
  for (const std::string& label : filed.alias_labels) names.emplace_back(label);
  for (std::string_view name : names) {
    if (record.entity_kind == EntityKind::person) {
      // A name that does not split as a person's adds no token. Kinds other than person and
      // organisation get none either and are found by handle or slug.
      if (const std::optional<PersonName>& person = forms.person(name)) filed.tokens.push_back(person->family);
    } else if (record.entity_kind == EntityKind::org) {
      for (std::string& token : domain_labels_without_tld(name))
        if (js::utf16_length(token) > 2) filed.tokens.push_back(std::move(token));
    }
  }
  for (const std::string& token : filed.tokens) candidate_file(by_token_, token, position);
  for (const std::string& handle : filed.handles) candidate_file(by_handle_, handle, position);
  by_slug_[record.slug] = position;
  if (record.entity_kind == EntityKind::org) organisations_.push_back(position);
}

bool KnownCandidateIndex::update(const MarkerIndex& index, MarkerNameForms& forms) {
  const auto& entries = index.markers.entries();
  ChangedMarkers changed = changes_.next(index);
  // Other merges may make any marker live or not: everything is filed again.
  if (!(merges_ == index.merges)) changed.everything = true;
  const bool everything = changed.everything;
  if (everything) restart();
  const std::vector<std::size_t> positions = keeper_positions(std::move(changed), entries.size());
  if (!keeper_own_slugs(entries, positions)) {
    // The follower starts over together with the emptied lists, since positions counted from
    // markers no longer filed would not fit them.
    restart();
    changes_.restart();
    return false;
  }
  if (everything) merges_ = index.merges;

  const bool merged = !index.merges.empty();
  for (std::size_t position : positions) {
    const MarkerRecord& record = entries[position].second;
    const bool live = !merged || is_live_marker(index.merges, record.slug);
    if (position == filed_.size()) {
      // The slot is added first because `file` writes into `filed_[position]`.
      filed_.emplace_back();
      file(position, record, live, forms);
      continue;
    }
    if (position > filed_.size()) throw InternalFault("the markers after the filed ones come in their order");
    const Filed& filed = filed_[position];
    // Unlike the view above, kind and label count here, since both decide which tokens a marker is
    // filed under.
    if (filed.live == live && filed.kind == record.entity_kind && filed.label == record.label &&
        keeper_same_aliases(filed.alias_labels, record.aliases) && filed.handles == record.handles.texts())
      continue;
    withdraw(position);
    file(position, record, live, forms);
  }
  return true;
}

// Turns positions into records: 4, 1, 4 becomes 1, 4, then live records sorted by slug. The
// pointers lead into the index's own entries and hold only while those stay unchanged.
std::vector<const MarkerRecord*> KnownCandidateIndex::in_slug_order(const MarkerIndex& index,
                                                                    std::vector<std::size_t> positions) const {
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  const auto& entries = index.markers.entries();
  std::vector<const MarkerRecord*> records;
  for (std::size_t position : positions)
    if (position < entries.size() && filed_[position].live) records.push_back(&entries[position].second);
  std::sort(records.begin(), records.end(),
            [](const MarkerRecord* a, const MarkerRecord* b) { return js::js_less(a->slug, b->slug); });
  return records;
}

// Gathers the three kinds of match without regard to overlap; a marker found by address and by
// slug is reduced to one in `in_slug_order`.
std::vector<const MarkerRecord*> KnownCandidateIndex::candidates(const MarkerIndex& index, const AddressSet& addresses,
                                                                 const core::OrderedTextSet& tokens,
                                                                 const core::OrderedTextSet& slugs) const {
  std::vector<std::size_t> positions;
  auto take = [&](const core::TextMap<std::vector<std::size_t>>& lists, std::string_view text) {
    if (auto filed = lists.find(text); filed != lists.end())
      positions.insert(positions.end(), filed->second.begin(), filed->second.end());
  };
  for (const std::string& address : addresses) take(by_handle_, address);
  for (const std::string& token : tokens.texts()) take(by_token_, token);
  for (const std::string& slug : slugs.texts())
    if (auto filed = by_slug_.find(slug); filed != by_slug_.end()) positions.push_back(filed->second);
  return in_slug_order(index, std::move(positions));
}

std::vector<const MarkerRecord*> KnownCandidateIndex::organisations(const MarkerIndex& index) const {
  // The list is passed by value, so sorting it leaves the member in filing order.
  return in_slug_order(index, organisations_);
}

std::vector<const MarkerRecord*> KnownCandidateIndex::holders(const MarkerIndex& index,
                                                              std::span<const std::string> addresses) const {
  std::vector<std::size_t> positions;
  for (const std::string& address : addresses)
    if (auto filed = by_handle_.find(address); filed != by_handle_.end())
      positions.insert(positions.end(), filed->second.begin(), filed->second.end());
  return in_slug_order(index, std::move(positions));
}

}  // namespace ovik_kl::d2
