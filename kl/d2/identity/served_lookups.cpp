/*
 * Answers look-ups against tables the caller owns. For term weights, `term_weight` writes the
 * cache and `cached_term_weight` only reads it, so `weigh_filed_terms` and other filling calls
 * must be finished before threads share a table. The remaining functions leave their tables
 * unchanged.
 */
#include "kl/d2/identity/served_lookups.hpp"

#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_normaliser.hpp"

namespace ovik_kl::d2 {

namespace {

constexpr std::string_view kMarkerKeyPrefix = "d2:marker:";

// The first hit is final and is not looked up again: with a→b in the first map and b→c in the
// second, "a" gives "b".
std::string resolve_marker_slug(const MarkerSlugMaps& maps, std::string_view slug) {
  if (const std::string* first = maps.first.find(slug)) return *first;
  if (const std::string* second = maps.second.find(slug)) return *second;
  return std::string(slug);
}

// Expects normalised words separated by single spaces. One contained candidate decides the weight;
// the generic list is asked only when there is none.
std::string weigh(const TermTable& table, const std::string& normalized) {
  // Candidates in the order the term's words first file them, each once.
  std::vector<const std::string*> candidates;
  TextSet seen;
  std::string_view rest = normalized;
  while (true) {
    std::size_t space = rest.find(' ');
    // On the last word `space` is npos and `substr` takes all that remains, so that word is looked
    // up before the loop ends. "alpha beta" yields "alpha", then "beta".
    std::string_view word = rest.substr(0, space);
    if (auto filed = table.word_index.find(word); filed != table.word_index.end()) {
      for (const std::string& term : filed->second) {
        if (seen.insert(term).second) candidates.push_back(&term);
      }
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  for (const std::string* candidate : candidates) {
    if (contains_word(normalized, *candidate)) return std::string(kWeightContained);
  }
  return std::string(table.generic_terms.contains(normalized) ? kWeightGeneric : kWeightSpecific);
}

}  // namespace

std::string term_weight(TermTable& table, std::string_view term) {
  std::string normalized = normalize_words(term);
  if (normalized.empty()) return std::string(kWeightSpecific);
  if (auto cached = table.cache.find(normalized); cached != table.cache.end()) return cached->second;
  // Must come before the `emplace`, which moves `normalized` away.
  std::string weight = weigh(table, normalized);
  table.cache.emplace(std::move(normalized), weight);
  return weight;
}

std::string cached_term_weight(const TermTable& table, const std::string& normalized) {
  if (normalized.empty()) return std::string(kWeightSpecific);
  if (auto cached = table.cache.find(normalized); cached != table.cache.end()) return cached->second;
  return weigh(table, normalized);
}

// A term filed under several words is collected several times; after its first weighing the cache
// answers.
void weigh_filed_terms(TermTable& table) {
  std::vector<std::string> filed;
  for (const auto& [word, terms] : table.word_index) filed.insert(filed.end(), terms.begin(), terms.end());
  for (const std::string& term : filed) term_weight(table, term);
}

// Only the slug part changes: with a→b, "d2:marker:a" becomes "d2:marker:b" and keeps its prefix.
std::string canonical_marker_key(const MarkerSlugMaps& maps, std::string_view key) {
  for (std::string_view prefix : {kIdentityKeyPrefix, kMarkerKeyPrefix}) {
    if (key.starts_with(prefix)) {
      return std::string(prefix) + resolve_marker_slug(maps, key.substr(prefix.size()));
    }
  }
  return std::string(key);
}

// Keys that are not identities, or have no slug after the prefix, are kept. A restricted slug
// needs an exemption or a record whose served flag is true; one with no record at all is dropped.
bool ground_endpoint_kept(const GroundEndpointTables& tables, std::string_view key) {
  if (key.size() <= kIdentityKeyPrefix.size() || !key.starts_with(kIdentityKeyPrefix)) return true;
  std::string_view slug = key.substr(kIdentityKeyPrefix.size());
  if (tables.restricted.empty() || !tables.restricted.contains(slug)) return true;
  if (tables.exempt.contains(slug)) return true;
  auto record = tables.served_by_slug.find(slug);
  return record != tables.served_by_slug.end() && record->second;
}

std::vector<std::string> merge_class_of(const MergeClasses& classes, std::string_view slug) {
  if (const auto* members = classes.find(slug)) return **members;
  return {std::string(slug)};
}

// Resolves a single step: with a→b and b→c, "a" gives "b".
std::string resolve_or_self(const SlugMap& map, std::string_view text) {
  if (const std::string* value = map.find(text)) return *value;
  return std::string(text);
}

}  // namespace ovik_kl::d2
