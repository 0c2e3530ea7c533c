#include "kl/js/collate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ovik_kl::js {
namespace {

struct Case {
  std::string_view a;
  std::string_view b;
  std::weak_ordering expected;
};

constexpr auto kLess = std::weak_ordering::less;
constexpr auto kEqual = std::weak_ordering::equivalent;
constexpr auto kGreater = std::weak_ordering::greater;

// Expected signs are those of a.localeCompare(b, "und") in Node.
const std::vector<Case> kCases = {
    {"a", "A", kLess},                            // tertiary strength: case differs
    {"ab", "aB", kLess},
    {"Ab", "aB", kGreater},                       // the first tertiary difference decides
    {"a", "b", kLess},
    {"a", "\xC3\xA4", kLess},                     // a < ä
    {"\xC3\xA4", "b", kLess},                     // ä < b
    {"b", "\xC3\x84", kGreater},                  // b > Ä
    {"Z", "a", kGreater},
    {"", "a", kLess},
    {"r\xC3\xA9sum\xC3\xA9", "resume", kGreater},
    {"a-b", "ab", kLess},                         // punctuation is not ignorable
    {"a b", "a-b", kLess},
    {"item10", "item9", kLess},                   // no numeric ordering
    {"a\xCC\x82\xCC\xA3", "a\xCC\xA3\xCC\x82", kEqual},  // marks in either canonical order
    {"\xC3\xA9", "e\xCC\x81", kEqual},            // precomposed and decomposed é
    {"\xE2\x84\xAB", "\xC3\x85", kEqual},         // angstrom sign and Å
    {std::string_view("x\0y", 3), "xy", kEqual},  // U+0000 is ignorable, not an end
    {"\xC5\xBF", "s", kGreater},                  // long s
};

TEST(RootCollator, OrdersLikeLocaleCompare) {
  for (const Case& c : kCases) {
    EXPECT_EQ(root_collator_compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(root_collator_compare(c.b, c.a), 0 <=> c.expected) << c.b << " vs " << c.a;
  }
}

TEST(RootCollator, ComparesFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 200; ++round) {
        for (const Case& c : kCases) {
          if (root_collator_compare(c.a, c.b) != c.expected) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ovik_kl::js
