#include "kl/d2/identity/marker_lookup.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "kl/d2/identity/marker_index.hpp"

namespace ovik_kl::d2 {

namespace {

const std::vector<std::string> kMarkerLookupNone;

void marker_lookup_sort_unique(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

/// Moves `slug` in `buckets` from the keys it was filed under to the keys it has now
/// (both sorted, without repeats); keys it keeps are left alone.
void marker_lookup_move_keys(core::TextMap<std::vector<std::string>>& buckets, std::string_view slug,
                             const std::vector<std::string>& was, const std::vector<std::string>& now) {
  std::vector<std::string> dropped;
  std::set_difference(was.begin(), was.end(), now.begin(), now.end(), std::back_inserter(dropped));
  for (const std::string& key : dropped) {
    auto bucket = buckets.find(key);
    if (bucket == buckets.end()) continue;
    std::erase(bucket->second, slug);
    if (bucket->second.empty()) buckets.erase(bucket);
  }
  std::vector<std::string> added;
  std::set_difference(now.begin(), now.end(), was.begin(), was.end(), std::back_inserter(added));
  for (std::string& key : added) {
    auto bucket = buckets.find(key);
    if (bucket == buckets.end()) bucket = buckets.emplace(std::move(key), std::vector<std::string>{}).first;
    bucket->second.emplace_back(slug);
  }
}

const std::vector<std::string>& marker_lookup_bucket(const core::TextMap<std::vector<std::string>>& buckets,
                                                     std::string_view key) {
  const auto found = buckets.find(key);
  return found == buckets.end() ? kMarkerLookupNone : found->second;
}

}  // namespace

void MarkerLookup::refile(const MarkerIndex& index, std::string_view slug) {
  const MarkerRecord* record = index.markers.find(slug);
  Filed now;
  if (record != nullptr) {
    now.handles = record->handles.texts();
    // Every name is filed by both forms whatever the marker's kind, so a kind raised in
    // place still finds the marker under the forms its new kind is matched by.
    auto file_name = [&](std::string_view name) {
      if (const std::string& folded = index.name_forms.folded(name); !folded.empty()) now.folds.push_back(folded);
      if (const std::optional<PersonName>& person = index.name_forms.person(name)) {
        now.families.push_back(person->family);
      }
    };
    file_name(record->label);
    for (const auto& [alias, evidence] : record->aliases.entries()) file_name(alias);
    marker_lookup_sort_unique(now.handles);
    marker_lookup_sort_unique(now.folds);
    marker_lookup_sort_unique(now.families);
  }

  auto found = filed_.find(slug);
  const Filed none;
  const Filed& was = found == filed_.end() ? none : found->second;
  marker_lookup_move_keys(by_handle_, slug, was.handles, now.handles);
  marker_lookup_move_keys(by_fold_, slug, was.folds, now.folds);
  marker_lookup_move_keys(by_family_, slug, was.families, now.families);

  if (record == nullptr) {
    if (found != filed_.end()) filed_.erase(found);
  } else if (found != filed_.end()) {
    found->second = std::move(now);
  } else {
    filed_.emplace(std::string(slug), std::move(now));
  }
}

void MarkerLookup::catch_up(const MarkerIndex& index) {
  const auto& entries = index.markers.entries();
  const ChangedMarkers changed = changes_.next(index);
  if (changed.everything) {
    filed_.clear();
    by_handle_.clear();
    by_fold_.clear();
    by_family_.clear();
    for (const auto& [slug, record] : entries) refile(index, slug);
    return;
  }
  for (std::size_t position : changed.positions) refile(index, entries[position].first);
}

const std::vector<std::string>& MarkerLookup::holding_handle(const MarkerIndex& index, std::string_view handle) {
  catch_up(index);
  return marker_lookup_bucket(by_handle_, handle);
}

const std::vector<std::string>& MarkerLookup::named_by_fold(const MarkerIndex& index, std::string_view folded) {
  catch_up(index);
  return marker_lookup_bucket(by_fold_, folded);
}

const std::vector<std::string>& MarkerLookup::named_by_family(const MarkerIndex& index, std::string_view family) {
  catch_up(index);
  return marker_lookup_bucket(by_family_, family);
}

}  // namespace ovik_kl::d2
