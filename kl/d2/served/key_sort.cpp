#include "kl/d2/served/key_sort.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/d2/rows/side_by_side.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

/// Bytes of a key past the shared ones that an entry holds.
constexpr std::size_t kKeyBytesHeld = 16;

/// A place and the first bytes of its key past those every key shares, as two words whose
/// order as numbers is the bytes' order, 0 past the key's end.
struct KeySortEntry {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::uint32_t place = 0;
  /// The key's length past the shared bytes, at most `kKeyBytesHeld + 1`: enough to tell
  /// a byte past its end from a 0 byte of its own.
  std::uint32_t length = 0;
};

std::uint64_t key_word_at(std::string_view key, std::size_t from) {
  unsigned char bytes[8] = {};
  if (from < key.size()) std::memcpy(bytes, key.data() + from, std::min<std::size_t>(8, key.size() - from));
  std::uint64_t word = 0;
  for (unsigned char byte : bytes) word = (word << 8) | byte;
  return word;
}

/// How many first bytes every key of `places` shares.
std::size_t shared_key_bytes(const SurfaceRows& table, std::span<const std::uint32_t> places, unsigned threads) {
  const auto& entries = table.entries();
  const std::string_view first = entries[places.front()].first;
  std::vector<std::size_t> range_shared(side_by_side_ranges(places.size(), threads), first.size());
  for_ranges_side_by_side(places.size(), threads, [&](std::size_t range, std::size_t begin, std::size_t end) {
    std::size_t shared = range_shared[range];
    for (std::size_t i = begin; i < end && shared > 0; ++i) {
      const std::string_view key = entries[places[i]].first;
      const std::size_t most = std::min(shared, key.size());
      std::size_t same = 0;
      while (same < most && key[same] == first[same]) ++same;
      shared = same;
    }
    range_shared[range] = shared;
  });
  return *std::min_element(range_shared.begin(), range_shared.end());
}

}  // namespace

void sort_places_by_key(const SurfaceRows& table, std::span<std::uint32_t> places, unsigned threads) {
  if (places.size() < 2) return;
  const auto& entries = table.entries();
  const std::size_t shared = shared_key_bytes(table, places, threads);
  std::vector<KeySortEntry> keyed(places.size());
  for_ranges_side_by_side(places.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view key = entries[places[i]].first;
      keyed[i] = KeySortEntry{key_word_at(key, shared), key_word_at(key, shared + 8), places[i],
                            static_cast<std::uint32_t>(std::min(key.size() - shared, kKeyBytesHeld + 1))};
    }
  });

  // Two words that differ decide when their first differing byte is past the end of one
  // key (that key is a prefix of the other) or is ASCII in both: the bytes before it are
  // the same, so in both keys it is a character of its own, and ASCII characters are in
  // UTF-16 order as bytes. Otherwise (and when all the held bytes are equal) the keys are
  // compared whole.
  auto less = [&entries](const KeySortEntry& a, const KeySortEntry& b) {
    auto decided = [&](std::uint64_t x, std::uint64_t y, std::size_t offset) {
      const auto at = static_cast<unsigned>(std::countl_zero(x ^ y) / 8);
      const std::size_t byte = offset + at;
      const unsigned shift = 56 - 8 * at;
      const bool ascii = ((x >> shift) & 0xff) < 0x80 && ((y >> shift) & 0xff) < 0x80;
      return byte >= a.length || byte >= b.length || ascii;
    };
    if (a.head != b.head) {
      if (decided(a.head, b.head, 0)) return a.head < b.head;
    } else if (a.tail != b.tail) {
      if (decided(a.tail, b.tail, 8)) return a.tail < b.tail;
    }
    const std::strong_ordering order = js::js_compare_strings(entries[a.place].first, entries[b.place].first);
    if (order != std::strong_ordering::equal) return order == std::strong_ordering::less;
    return a.place < b.place;
  };

  // `less` orders equal keys by place, so the stable sort is the one order there is.
  stable_sort_side_by_side(keyed.begin(), keyed.end(), threads, less);
  for (std::size_t i = 0; i < keyed.size(); ++i) places[i] = keyed[i].place;
}

}  // namespace ovik_kl::d2
