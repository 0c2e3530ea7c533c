#pragma once
// Hash maps keyed by text that are looked up with any string view, so a lookup never
// builds a temporary string; and the insertion-ordered map and set built on them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ovik_kl::core {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace ovik_kl::core

#if defined(__GLIBCXX__)
// Text keys are long (row keys run to 60 bytes and more), so the tables keep each node's
// hash: without it libstdc++ hashes every node again while it walks a bucket, which on a
// ledger's key index costs more than the lookup itself.
template <>
struct std::__is_fast_hash<ovik_kl::core::TextHash> : std::false_type {};
#endif

namespace ovik_kl::core {

template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

/// A text-keyed map that keeps the order in which keys first came: putting a key again
/// replaces its value where the key first stood, and an erase keeps the order of the
/// entries that remain (nothing moves into the gap). Lookups are one hash probe; an
/// erase renumbers the entries after it.
///
/// Each key is held once, in its entry: the lookup table is open addressing over plain
/// words, each the entry's place and a part of its key's hash, so filling the map costs
/// no allocation beyond the entry's own, and growing it hashes no key again.
///
/// `Key` may be `std::string_view` when every key's bytes live in its value (a row that
/// holds its own key): the map then copies no key at all. Whoever puts a value under a
/// viewed key points the entry's key at the new value's bytes (`entry_slot`).
template <class Value, class Key = std::string>
class OrderedTextMap {
 public:
  using Entry = std::pair<Key, Value>;

  /// The hash the map files `key` under, for `slot(key, hash)` and `prefetch`: a caller
  /// filling many keys may work them out side by side beforehand.
  static std::size_t hash_of(std::string_view key) { return TextHash{}(key); }

  /// The value under the key, made default and placed at the end when the key is new.
  Value& slot(std::string_view key) { return slot(key, hash_of(key)); }
  /// The same with the key's `hash_of`, worked out beforehand.
  Value& slot(std::string_view key, std::size_t hash) { return entry_slot(key, hash).second; }
  /// The entry under the key, made with a default value and placed at the end when the
  /// key is new. Its key may be set again to the same bytes held elsewhere; nothing else.
  Entry& entry_slot(std::string_view key, std::size_t hash) {
    const Probe probe = probe_for_insert(key, tag_of_hash(hash));
    if (probe.place) return entries_[*probe.place];
    entries_.emplace_back(Key(key), Value{});
    settle(probe);
    return entries_.back();
  }
  /// A viewed key must be bytes that outlive the entry, never a passing text's.
  void put(std::string&& key, Value value)
    requires std::is_same_v<Key, std::string_view>
  = delete;
  void put(Key key, Value value) {
    const Probe probe = probe_for_insert(key, tag_of(key));
    if (probe.place) {
      entries_[*probe.place].second = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    settle(probe);
  }
  const Value* find(std::string_view key) const {
    const std::optional<std::size_t> at = position_of(key);
    return at ? &entries_[*at].second : nullptr;
  }
  Value* find(std::string_view key) {
    const std::optional<std::size_t> at = position_of(key);
    return at ? &entries_[*at].second : nullptr;
  }
  bool contains(std::string_view key) const { return position_of(key).has_value(); }
  /// The key's place in `entries()`; none when the map lacks it.
  std::optional<std::size_t> position_of(std::string_view key) const {
    if (words_.empty()) return std::nullopt;
    const std::uint32_t tag = tag_of(key);
    for (std::size_t i = tag & mask(); words_[i] != 0; i = (i + 1) & mask()) {
      if (tag_in(words_[i]) == tag && entries_[place_in(words_[i])].first == key) return place_in(words_[i]);
    }
    return std::nullopt;
  }

  /// Removes the key; the other entries keep their order. True when it was present.
  bool erase(std::string_view key) {
    if (words_.empty()) return false;
    const std::uint32_t tag = tag_of(key);
    std::size_t hole = tag & mask();
    for (;; hole = (hole + 1) & mask()) {
      if (words_[hole] == 0) return false;
      if (tag_in(words_[hole]) == tag && entries_[place_in(words_[hole])].first == key) break;
    }
    const std::size_t at = place_in(words_[hole]);
    // The words after the hole that may stand in it move back, so every probe still
    // reaches its key before an empty word.
    for (std::size_t next = (hole + 1) & mask(); words_[next] != 0; next = (next + 1) & mask()) {
      const std::size_t home = tag_in(words_[next]) & mask();
      if (((next - home) & mask()) >= ((next - hole) & mask())) {
        words_[hole] = words_[next];
        hole = next;
      }
    }
    words_[hole] = 0;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::uint64_t& word : words_) {
      if (word != 0 && place_in(word) > at) --word;
    }
    return true;
  }

  /// Makes the map hold `entries`, in their order, where `hashes[i]` is `hash_of` the
  /// key of `entries[i]`: the map a `put` of each in turn would give. The keys must be
  /// distinct (a caller that found each key's entry on its own); none is compared, so
  /// the table is filled from the hashes alone.
  void assign_distinct(std::vector<Entry>&& entries, const std::vector<std::size_t>& hashes) {
    if (entries.size() != hashes.size()) throw std::invalid_argument("one hash per entry");
    if (entries.size() >= 0xffff'fffeu) throw std::length_error("an ordered text map holds fewer than 2^32 entries");
    entries_ = std::move(entries);
    words_.clear();
    rebuild(entries_.size() * 2);
    const std::size_t count = entries_.size();
    // The table is far larger than a cache; its words for the keys a few places on are
    // asked for ahead.
    constexpr std::size_t kAhead = 16;
    for (std::size_t place = 0; place < count; ++place) {
      if (place + kAhead < count) prefetch(hashes[place + kAhead]);
      const std::uint32_t tag = tag_of_hash(hashes[place]);
      std::size_t i = tag & mask();
      while (words_[i] != 0) i = (i + 1) & mask();
      words_[i] = (static_cast<std::uint64_t>(tag) << 32) | (place + 1);
    }
  }

  /// Makes room for `count` entries in all.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    if (count * 2 > words_.size()) rebuild(count * 2);
  }
  /// Asks the processor for the table's word where a key of this `hash_of` is looked up
  /// first, so that a fill which knows its next keys does not wait on memory for each.
  /// Only a hint: it changes nothing, and is worth it only while the table keeps its size.
  void prefetch(std::size_t hash) const {
    if (!words_.empty()) __builtin_prefetch(&words_[tag_of_hash(hash) & mask()]);
  }

  const std::vector<Entry>& entries() const { return entries_; }
  /// The values may be changed in place; the keys must not be.
  std::vector<Entry>& entries() { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  bool operator==(const OrderedTextMap& other) const { return entries_ == other.entries_; }

 private:
  // A word is the upper half of the key's hash over the entry's place plus one (zero is
  // an empty word); the key's first word is at its hash's place in the table.
  static std::uint32_t tag_of_hash(std::size_t hash) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
  }
  static std::uint32_t tag_of(std::string_view key) { return tag_of_hash(hash_of(key)); }
  static std::uint32_t tag_in(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
  static std::size_t place_in(std::uint64_t word) { return static_cast<std::size_t>(word & 0xffff'ffffu) - 1; }
  std::size_t mask() const { return words_.size() - 1; }

  /// Where a key stands or would go.
  struct Probe {
    std::optional<std::size_t> place;  // the entry's, when the key is present
    std::size_t word = 0;              // else the empty word it takes
    std::uint32_t tag = 0;
  };
  Probe probe_for_insert(std::string_view key, std::uint32_t tag) {
    if (entries_.size() >= 0xffff'fffeu) throw std::length_error("an ordered text map holds fewer than 2^32 entries");
    // At most half full, so a probe meets an empty word soon.
    if ((entries_.size() + 1) * 2 > words_.size()) rebuild((entries_.size() + 1) * 2);
    std::size_t i = tag & mask();
    for (; words_[i] != 0; i = (i + 1) & mask()) {
      if (tag_in(words_[i]) == tag && entries_[place_in(words_[i])].first == key) {
        return Probe{place_in(words_[i]), i, tag};
      }
    }
    return Probe{std::nullopt, i, tag};
  }
  /// Records the entry just placed last at the probe's empty word.
  void settle(const Probe& probe) {
    words_[probe.word] = (static_cast<std::uint64_t>(probe.tag) << 32) | entries_.size();
  }
  /// A table of at least `least` words (a power of two, 16 at least), every entry in it.
  void rebuild(std::size_t least) {
    std::size_t count = 16;
    while (count < least) count *= 2;
    std::vector<std::uint64_t> words(count, 0);
    for (const std::uint64_t word : words_) {
      if (word == 0) continue;
      std::size_t i = tag_in(word) & (count - 1);
      while (words[i] != 0) i = (i + 1) & (count - 1);
      words[i] = word;
    }
    words_ = std::move(words);
  }

  std::vector<Entry> entries_;
  std::vector<std::uint64_t> words_;
};

/// A set of texts in the order they were first added.
class OrderedTextSet {
 public:
  /// Adds the text at the end unless present; true when added.
  bool insert(std::string_view text) {
    if (members_.contains(text)) return false;
    members_.emplace(text);
    ordered_.emplace_back(text);
    return true;
  }
  /// Removes the text; the others keep their order. True when it was present.
  bool erase(std::string_view text) {
    auto found = members_.find(text);
    if (found == members_.end()) return false;
    members_.erase(found);
    std::erase(ordered_, text);
    return true;
  }
  bool contains(std::string_view text) const { return members_.contains(text); }
  /// The members in order.
  const std::vector<std::string>& texts() const { return ordered_; }
  std::size_t size() const { return ordered_.size(); }
  bool empty() const { return ordered_.empty(); }

  bool operator==(const OrderedTextSet& other) const { return ordered_ == other.ordered_; }

 private:
  std::vector<std::string> ordered_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> members_;
};

}  // namespace ovik_kl::core
