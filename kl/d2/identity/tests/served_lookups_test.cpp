/*
 * Exercises the lookups that serving code makes in ready tables: term weights, marker keys, ground
 * endpoints, merge classes and fact entries, and the callback that files appended rows. The tables
 * are built by hand, so no ledger is needed. Most cases pair a hit with a miss, since a miss has
 * its own answer: the input itself, a default or nothing. Weighing a term also writes to the
 * table's cache, which the tests must allow for.
 */
#include "kl/d2/identity/served_lookups.hpp"

#include <gtest/gtest.h>

namespace ovik_kl::d2 {
namespace {

// The index leads from a word to the terms that hold it, so the two-word term is filed under both
// of its words. "budget" is filed only as itself and is generic besides.
TermTable kitchen_table() {
  TermTable table;
  table.word_index["kitchen"] = {"kitchen renovation"};
  table.word_index["renovation"] = {"kitchen renovation"};
  table.word_index["budget"] = {"budget"};
  table.generic_terms = {"budget"};
  return table;
}

TEST(TermWeight, WeighsByContainmentThenByTheGenericSet) {
  struct Case {
    std::string_view term;
    std::string_view weight;
  };
  for (Case c : std::initializer_list<Case>{
           {"Kitchen", "contained"},
           {"kitchen renovation", "specific"},  // filed under its own words, contained in nothing longer
           {"budget", "generic"},
           {"roof", "specific"},
           {"!!!", "specific"},
       }) {
    // A new table for each case, because `term_weight` fills `table.cache` and an earlier answer
    // could otherwise reach a later case.
    TermTable table = kitchen_table();
    EXPECT_EQ(term_weight(table, c.term), c.weight) << c.term;
  }
}

TEST(TermWeight, CachesNonEmptyTermsOnly) {
  TermTable table = kitchen_table();
  EXPECT_EQ(term_weight(table, "budget"), "generic");
  // With the generic set emptied, "generic" can only come from the cache. "Budget" finds the entry
  // left by "budget", so case does not split entries; the blank term is answered without adding
  // one, which leaves the size at 1.
  table.generic_terms.clear();
  EXPECT_EQ(term_weight(table, "Budget"), "generic");
  EXPECT_EQ(term_weight(table, "  "), "specific");
  EXPECT_EQ(table.cache.size(), 1u);
}

TEST(CanonicalMarkerKey, ResolvesTheSlugOfMarkerKeysOnly) {
  SlugMap first;
  first.put("", "nobody");
  first.put("a", "b");
  SlugMap second;
  // "a" stands in both maps with different targets, and "b" must win: the maps are asked in order
  // and the first hit counts. "c" is only in the second, so a miss in the first goes on to it.
  second.put("a", "never");
  second.put("c", "d");
  MarkerSlugMaps maps{first, second};
  EXPECT_EQ(canonical_marker_key(maps, "d2:identity:"), "d2:identity:nobody");
  EXPECT_EQ(canonical_marker_key(maps, "d2:identity:a"), "d2:identity:b");
  EXPECT_EQ(canonical_marker_key(maps, "d2:marker:c"), "d2:marker:d");
  EXPECT_EQ(canonical_marker_key(maps, "d2:marker:z"), "d2:marker:z");
  // Without its closing colon this is no marker key and comes back unchanged. The record key below
  // does too, although its slug "a" is in the maps.
  EXPECT_EQ(canonical_marker_key(maps, "d2:marker"), "d2:marker");
  EXPECT_EQ(canonical_marker_key(maps, "d2:record:a"), "d2:record:a");
}

TEST(GroundEndpointKept, IdentityEndpointsPassUnlessRestrictedAndUnserved) {
  GroundEndpointTables tables;
  EXPECT_TRUE(ground_endpoint_kept(tables, "d2:identity:x"));  // nothing restricted
  // Each restricted slug takes another way: "x" is in no other table, "y" is exempt, "z" is
  // served, and "w" has a served entry that says false, which does not let it pass.
  tables.restricted = {"x", "y", "z", "w"};
  tables.exempt = {"y"};
  tables.served_by_slug = {{"z", true}, {"w", false}};
  EXPECT_FALSE(ground_endpoint_kept(tables, "d2:identity:x"));
  EXPECT_TRUE(ground_endpoint_kept(tables, "d2:identity:y"));
  EXPECT_TRUE(ground_endpoint_kept(tables, "d2:identity:z"));
  EXPECT_FALSE(ground_endpoint_kept(tables, "d2:identity:w"));
  EXPECT_TRUE(ground_endpoint_kept(tables, "d2:identity:v"));
  EXPECT_TRUE(ground_endpoint_kept(tables, "d2:identity:"));
  EXPECT_TRUE(ground_endpoint_kept(tables, "d2:marker:x"));
}

TEST(ServedLookups, MergeClassesAndSelfResolution) {
  MergeClasses classes;
  classes.put("a", std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(merge_class_of(classes, "a"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(merge_class_of(classes, "q"), (std::vector<std::string>{"q"}));
  SlugMap map;
  map.put("a", "b");
  EXPECT_EQ(resolve_or_self(map, "a"), "b");
  EXPECT_EQ(resolve_or_self(map, "b"), "b");
}

struct FactEntry {
  std::string ref;
  int rank;
};

TEST(FirstFactEntryOfKey, ResolvesTheChosenEntrysReference) {
  core::OrderedTextMap<std::vector<FactEntry>> entries;
  // "r2" comes first but "r1" has the lowest rank, so the chooser and not the list order must
  // decide.
  entries.put("c1", {{"r2", 2}, {"r1", 1}});
  entries.put("c2", {{"r9", 1}});
  core::TextMap<std::string> served = {{"r1", "d2:record:one"}};
  // Needs a non-empty list, since `min_element` of an empty one gives the end iterator, which must
  // not be dereferenced. Both lists filed above have entries.
  auto lowest_rank = [](const std::vector<FactEntry>& list) -> std::optional<FactEntry> {
    return *std::min_element(list.begin(), list.end(), [](auto& a, auto& b) { return a.rank < b.rank; });
  };
  auto first = first_fact_entry_of_key(entries, served, "c1", &FactEntry::ref, lowest_rank);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ref, "d2:record:one");
  // "r9" has no served reference and keeps its own.
  EXPECT_EQ(first_fact_entry_of_key(entries, served, "c2", &FactEntry::ref, lowest_rank)->ref, "r9");
  EXPECT_FALSE(first_fact_entry_of_key(entries, served, "c3", &FactEntry::ref, lowest_rank).has_value());
}

// Offers the two members the callback needs of a surface, `tables_lock()` and `tables()`, over a
// plain list of keys.
struct FakeSurface {
  std::shared_mutex lock;
  std::vector<std::string> filed;
  std::shared_mutex& tables_lock() { return lock; }
  std::vector<std::string>& tables() { return filed; }
};

TEST(SurfaceAppendCallback, FilesEachRowUnderTheWriteLock) {
  auto surface = std::make_shared<FakeSurface>();
  auto callback = surface_append_callback(surface, [&](std::vector<std::string>& tables, const core::fsl::SharedRow& row) {
    EXPECT_FALSE(surface->lock.try_lock_shared());
    tables.push_back(std::string(core::fsl::row_key(*row)));
  });
  callback(core::fsl::make_stored_row(core::fsl::Row{{"_key", "k1"}}));
  EXPECT_EQ(surface->filed, (std::vector<std::string>{"k1"}));
  // The callback must have released the lock by the time it returns. The test then gives back the
  // lock it took here, as a mutex must not be destroyed while held.
  EXPECT_TRUE(surface->lock.try_lock());
  surface->lock.unlock();
}

}  // namespace
}  // namespace ovik_kl::d2
