#pragma once
// Hash maps keyed by text that are looked up with any string view, so a lookup never
// builds a temporary string; and the insertion-ordered map and set built on them.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
template <class Value>
class OrderedTextMap {
 public:
  using Entry = std::pair<std::string, Value>;

  /// The value under the key, made default and placed at the end when the key is new.
  Value& slot(std::string_view key) {
    auto [position, fresh] = position_.try_emplace(std::string(key), entries_.size());
    if (fresh) entries_.emplace_back(std::string(key), Value{});
    return entries_[position->second].second;
  }
  void put(std::string key, Value value) {
    auto [position, fresh] = position_.try_emplace(key, entries_.size());
    if (fresh) {
      entries_.emplace_back(std::move(key), std::move(value));
    } else {
      entries_[position->second].second = std::move(value);
    }
  }
  const Value* find(std::string_view key) const {
    auto found = position_.find(key);
    return found == position_.end() ? nullptr : &entries_[found->second].second;
  }
  Value* find(std::string_view key) {
    auto found = position_.find(key);
    return found == position_.end() ? nullptr : &entries_[found->second].second;
  }
  bool contains(std::string_view key) const { return position_.find(key) != position_.end(); }
  /// The key's place in `entries()`; none when the map lacks it.
  std::optional<std::size_t> position_of(std::string_view key) const {
    auto found = position_.find(key);
    if (found == position_.end()) return std::nullopt;
    return found->second;
  }

  /// Removes the key; the other entries keep their order. True when it was present.
  bool erase(std::string_view key) {
    auto found = position_.find(key);
    if (found == position_.end()) return false;
    const std::size_t at = found->second;
    position_.erase(found);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at; i < entries_.size(); ++i) position_.find(entries_[i].first)->second = i;
    return true;
  }

  /// Makes room for `count` entries in all.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    position_.reserve(count);
  }

  const std::vector<Entry>& entries() const { return entries_; }
  /// The values may be changed in place; the keys must not be.
  std::vector<Entry>& entries() { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  bool operator==(const OrderedTextMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  TextMap<std::size_t> position_;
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
