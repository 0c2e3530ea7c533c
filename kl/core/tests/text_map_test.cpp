#include "kl/core/text_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ovik_kl::core {
namespace {

using Map = OrderedTextMap<int>;
using Entries = std::vector<std::pair<std::string, int>>;

/// What the map must hold: the entries in first-put order, searched one by one.
struct Model {
  Entries entries;

  std::optional<std::size_t> position_of(std::string_view key) const {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first == key) return i;
    }
    return std::nullopt;
  }
  void put(const std::string& key, int value) {
    if (auto at = position_of(key)) {
      entries[*at].second = value;
    } else {
      entries.emplace_back(key, value);
    }
  }
  bool erase(std::string_view key) {
    auto at = position_of(key);
    if (!at) return false;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*at));
    return true;
  }
};

/// Every key of `keys` answers in the map as in the model, and the entries are the same.
void expect_same(const Map& map, const Model& model, const std::vector<std::string>& keys) {
  ASSERT_EQ(map.entries(), model.entries);
  ASSERT_EQ(map.size(), model.entries.size());
  ASSERT_EQ(map.empty(), model.entries.empty());
  std::unordered_map<std::string, std::size_t> places;
  for (std::size_t i = 0; i < model.entries.size(); ++i) places.emplace(model.entries[i].first, i);
  for (const std::string& key : keys) {
    const auto place = places.find(key);
    const std::optional<std::size_t> expected =
        place == places.end() ? std::nullopt : std::optional<std::size_t>(place->second);
    ASSERT_EQ(map.position_of(key), expected) << key;
    ASSERT_EQ(map.contains(key), expected.has_value()) << key;
    const int* found = map.find(key);
    ASSERT_EQ(found != nullptr, expected.has_value()) << key;
    if (found != nullptr) {
      ASSERT_EQ(*found, model.entries[*expected].second) << key;
    }
  }
}

TEST(OrderedTextMap, KeysKeepTheOrderTheyFirstCameInThroughEditsAndErases) {
  Map map;
  EXPECT_EQ(map.find("a"), nullptr);
  EXPECT_FALSE(map.erase("a"));
  map.put("b", 1);
  map.slot("a") = 2;
  map.put("c", 3);
  map.put("b", 4);
  map.slot("a") += 10;
  EXPECT_EQ(map.entries(), (Entries{{"b", 4}, {"a", 12}, {"c", 3}}));
  EXPECT_TRUE(map.erase("b"));
  EXPECT_FALSE(map.erase("b"));
  EXPECT_EQ(map.entries(), (Entries{{"a", 12}, {"c", 3}}));
  EXPECT_EQ(map.position_of("c"), 1U);
  map.put("b", 5);
  EXPECT_EQ(map.entries(), (Entries{{"a", 12}, {"c", 3}, {"b", 5}}));
  // A key may be any text, the empty one too, and it is told apart from its prefixes.
  map.put("", 6);
  map.put(std::string("a\0b", 3), 7);
  EXPECT_EQ(*map.find(""), 6);
  EXPECT_EQ(*map.find(std::string("a\0b", 3)), 7);
  EXPECT_EQ(*map.find("a"), 12);
}

// Puts, slots (with the hash worked out first, as a fill that prefetches does), erases
// and lookups in a seeded random order against the model: small key spaces make long
// probe runs and many erases inside them, large ones make the table grow many times.
TEST(OrderedTextMap, RandomPutsSlotsAndErasesAnswerAsAnInsertionOrderedList) {
  struct Case {
    const char* name;
    std::size_t key_space;
    std::size_t steps;
    std::size_t reserve;
    int erase_percent;
  };
  const Case cases[] = {
      {"three keys", 3, 300, 0, 40},
      {"forty keys", 40, 4000, 0, 30},
      {"thousands of keys, few erases", 2000, 8000, 0, 5},
      {"thousands of keys reserved", 2000, 8000, 2000, 20},
      {"long keys", 500, 6000, 16, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < c.key_space; ++i) {
      std::string key = "d2:entity-claim:" + std::to_string(i * 7919 % 100003);
      if (std::string_view(c.name) == "long keys") key += std::string(80, static_cast<char>('a' + i % 26));
      keys.push_back(std::move(key));
    }
    std::mt19937 random(static_cast<unsigned>(c.key_space * 31 + c.steps));
    Map map;
    if (c.reserve != 0) map.reserve(c.reserve);
    Model model;
    for (std::size_t step = 0; step < c.steps; ++step) {
      const std::string& key = keys[random() % keys.size()];
      const int value = static_cast<int>(step);
      const int choice = static_cast<int>(random() % 100);
      if (choice < c.erase_percent) {
        ASSERT_EQ(map.erase(key), model.erase(key)) << key;
      } else if (choice % 2 == 0) {
        map.put(key, value);
        model.put(key, value);
      } else {
        const std::size_t hash = Map::hash_of(key);
        map.prefetch(hash);
        map.slot(key, hash) = value;
        model.put(key, value);
      }
      if (step % 211 == 0 || keys.size() <= 40) expect_same(map, model, keys);
    }
    expect_same(map, model, keys);
    // A copy is equal and answers alike; erasing every key leaves it empty.
    Map copy = map;
    EXPECT_TRUE(copy == map);
    for (const std::string& key : keys) {
      copy.erase(key);
      model.erase(key);
    }
    expect_same(copy, model, keys);
    EXPECT_TRUE(copy.empty());
  }
}

// Entries whose keys are known distinct, filled at once from their hashes, make the map a
// put of each in turn makes: it answers, takes puts and erases alike.
TEST(OrderedTextMap, DistinctEntriesAssignedAtOnceAnswerAsPutOneByOne) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3000}}) {
    SCOPED_TRACE(count);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count + 10; ++i) keys.push_back("d2:entity-claim:" + std::to_string(i * 7919 % 100003));
    Entries entries;
    std::vector<std::size_t> hashes;
    Map put;
    Model model;
    for (std::size_t i = 0; i < count; ++i) {
      entries.emplace_back(keys[i], static_cast<int>(i));
      hashes.push_back(Map::hash_of(keys[i]));
      put.put(keys[i], static_cast<int>(i));
      model.put(keys[i], static_cast<int>(i));
    }
    Map assigned;
    assigned.put("gone", 1);
    assigned.assign_distinct(std::move(entries), hashes);
    expect_same(assigned, model, keys);
    EXPECT_TRUE(assigned == put);
    for (std::size_t i = 0; i < keys.size(); i += 3) {
      assigned.put(keys[i], -1);
      model.put(keys[i], -1);
      assigned.erase(keys[(i * 5) % keys.size()]);
      model.erase(keys[(i * 5) % keys.size()]);
    }
    expect_same(assigned, model, keys);
  }
}

}  // namespace
}  // namespace ovik_kl::core
