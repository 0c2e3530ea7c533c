#pragma once
// Small lookups of the served projection that decide what a client sees: the weight of a
// claim's term, the canonical key under which a ground-map edge is served, whether an
// edge touching an identity is served, a slug's merge class, and the first fact entry
// filed under a key. All are pure functions of the tables handed in, except
// `term_weight`, which fills its table's cache; and the surface append callback, which
// files each appended row into the surface tables.

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

/// An insertion-ordered map from a slug to the slug that stands for it (the identity
/// merge maps are of this type).
using SlugMap = VocabFold;
/// Every slug named in a merge row → all slugs of its class, sorted in UTF-16 order.
using MergeClasses = MergeGroups;

using core::OrderedTextSet;

inline constexpr std::string_view kWeightSpecific = "specific";
inline constexpr std::string_view kWeightContained = "contained";
inline constexpr std::string_view kWeightGeneric = "generic";

/// The term table of one projection build. The cache starts empty with every build and
/// belongs to that build's thread.
struct TermTable {
  /// A single word → the normalised terms filed under it.
  core::TextMap<std::vector<std::string>> word_index;
  TextSet generic_terms;
  core::TextMap<std::string> cache;
};

/// "specific", "contained" or "generic"; the answer for a non-empty normalised term is
/// cached and later asks give the cached answer.
std::string term_weight(TermTable& table, std::string_view term);

/// What `term_weight` answers for a term whose normalised wording is `normalized`, from
/// the cache when it holds it, else worked out without keeping it: several threads may
/// ask one table at once.
std::string cached_term_weight(const TermTable& table, const std::string& normalized);

/// Weighs every term the table files under its words and keeps the answers, so that
/// `cached_term_weight` finds them.
void weigh_filed_terms(TermTable& table);

/// The two maps a marker slug is resolved through, first one first.
struct MarkerSlugMaps {
  const SlugMap& first;
  const SlugMap& second;
};

/// "d2:identity:<slug>" and "d2:marker:<slug>" with the slug resolved; other keys as given.
std::string canonical_marker_key(const MarkerSlugMaps& maps, std::string_view key);

/// The tables that decide whether a ground-map edge may touch an identity endpoint.
struct GroundEndpointTables {
  TextSet restricted;
  TextSet exempt;
  /// Identity slug → its record's served flag.
  core::TextMap<bool> served_by_slug;
};

bool ground_endpoint_kept(const GroundEndpointTables& tables, std::string_view key);

/// A copy of the slug's class; [slug] for a slug of no class.
std::vector<std::string> merge_class_of(const MergeClasses& classes, std::string_view slug);

/// The map's value for the text, or a copy of the text.
std::string resolve_or_self(const SlugMap& map, std::string_view text);

/// The entry that `pick` chooses among the entries filed under `key` (nothing when none
/// are or it chooses none), with its reference text replaced by the text the served
/// record map holds for it when the map holds one.
template <class Entry, class Pick>
std::optional<Entry> first_fact_entry_of_key(const core::OrderedTextMap<std::vector<Entry>>& entries_by_key,
                                             const core::TextMap<std::string>& served_records,
                                             std::string_view key, std::string Entry::*reference, Pick pick) {
  const std::vector<Entry>* listed = entries_by_key.find(key);
  if (listed == nullptr || listed->empty()) return std::nullopt;
  std::optional<Entry> chosen = pick(*listed);
  if (!chosen) return std::nullopt;
  if (auto served = served_records.find((*chosen).*reference); served != served_records.end()) {
    (*chosen).*reference = served->second;
  }
  return chosen;
}

/// The append subscriber that keeps a surface's tables current: it holds the surface's
/// write lock only while `file_row` (the surface's filing by row kind) files the row.
/// `Surface` gives `std::shared_mutex& tables_lock()` and `tables()`; the subscriber
/// holds a shared reference to the surface for as long as it stays registered.
template <class Surface, class FileRow>
std::function<void(const core::fsl::SharedRow&)> surface_append_callback(std::shared_ptr<Surface> surface,
                                                                           FileRow file_row) {
  return [surface = std::move(surface), file_row = std::move(file_row)](const core::fsl::SharedRow& row) {
    std::unique_lock lock(surface->tables_lock());
    file_row(surface->tables(), row);
  };
}

}  // namespace ovik_kl::d2
