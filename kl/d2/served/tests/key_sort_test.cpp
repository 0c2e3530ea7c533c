#include "kl/d2/served/key_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

/// The places of `keys` in a table as a stable sort by `js::js_less` orders them, and as
/// `sort_places_by_key` does, on `threads` threads.
void expect_sorted_as_js_less(const std::vector<std::string>& keys, unsigned threads) {
  SurfaceRows table;
  for (const std::string& key : keys) table.put(std::string_view(key), nullptr);
  ASSERT_EQ(table.size(), keys.size()) << "the keys of a case are distinct";
  std::vector<std::uint32_t> expected(keys.size());
  std::iota(expected.begin(), expected.end(), 0u);
  std::vector<std::uint32_t> sorted = expected;
  std::stable_sort(expected.begin(), expected.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return js::js_less(keys[a], keys[b]); });
  sort_places_by_key(table, sorted, threads);
  std::vector<std::string> want;
  std::vector<std::string> got;
  for (std::uint32_t place : expected) want.push_back(keys[place]);
  for (std::uint32_t place : sorted) got.push_back(keys[place]);
  EXPECT_EQ(got, want);
}

// Texts whose byte order is not their UTF-16 order, a 0 byte, and prefixes of each other.
const std::vector<std::string> kPieces = {"a", "b", "z", std::string(1, '\0'), "\xc3\xa9" /* é */,
                                          "\xee\x80\x80" /* U+E000 */, "\xef\xbf\xbf" /* U+FFFF */,
                                          "\xf0\x90\x80\x80" /* U+10000 */, "\xf4\x8f\xbf\xbf" /* U+10FFFF */};

std::vector<std::string> distinct_keys(std::string_view shared, std::size_t count, std::size_t longest,
                                       unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::string> keys;
  std::set<std::string> seen;
  while (keys.size() < count) {
    std::string key(shared);
    const std::size_t pieces = random() % (longest + 1);
    for (std::size_t i = 0; i < pieces; ++i) key += kPieces[random() % kPieces.size()];
    if (!seen.insert(key).second) continue;
    keys.push_back(std::move(key));
  }
  return keys;
}

TEST(KeySort, PlacesAreInTheUtf16OrderOfTheirKeys) {
  struct Case {
    const char* name;
    std::string shared;
    std::size_t count;
    std::size_t longest;
  };
  // Shared beginnings of none, of a few bytes and of more than the bytes an entry holds;
  // keys that end within, at and past the held bytes; sizes sorted in one range and in
  // several that are merged.
  const std::vector<Case> cases = {
      {"short keys, nothing shared", "", 60, 3},
      {"a shared beginning", "d2:claim:", 600, 6},
      {"a shared beginning longer than the held bytes", "d2:claim:person-000042:commits-to:", 3000, 8},
      {"many pieces past a beginning of one character", "\xee\x80\x80", 3000, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> keys = distinct_keys(c.shared, c.count, c.longest, 7);
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(threads);
      expect_sorted_as_js_less(keys, threads);
    }
  }
}

TEST(KeySort, KeysThatDifferOnlyPastTheHeldBytesOrInTheirLengthAreOrdered) {
  const std::string held(16, 'k');
  expect_sorted_as_js_less({held + "b", held + "a", held, held + std::string(1, '\0'), held + "\xf0\x90\x80\x80",
                            held + "\xee\x80\x80", "x" + held, "x", "", std::string(1, '\0')},
                           1);
  expect_sorted_as_js_less({"\xee\x80\x80", "\xf0\x90\x80\x80", "\xef\xbf\xbf", "a\xee\x80\x80", "a\xf0\x90\x80\x80",
                            "ab", "a"},
                           1);
}

}  // namespace
}  // namespace ovik_kl::d2
