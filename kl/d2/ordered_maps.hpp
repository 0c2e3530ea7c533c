#pragma once
// Insertion-ordered text-keyed maps and sets that can also be edited: an entry keeps
// the position of its first insertion, a later put replaces the value in place, and an
// erase keeps the order of the entries that remain (nothing moves into the gap).
// Lookups are one hash probe; an erase renumbers the entries after it.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

template <class Value>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<std::string, Value>;

  /// The value under the key, made default and placed at the end when the key is new.
  Value& slot(std::string_view key) {
    auto [position, fresh] = position_.try_emplace(std::string(key), entries_.size());
    if (fresh) entries_.emplace_back(std::string(key), Value{});
    return entries_[position->second].second;
  }
  void put(std::string_view key, Value value) { slot(key) = std::move(value); }

  Value* find(std::string_view key) {
    auto found = position_.find(key);
    return found == position_.end() ? nullptr : &entries_[found->second].second;
  }
  const Value* find(std::string_view key) const {
    auto found = position_.find(key);
    return found == position_.end() ? nullptr : &entries_[found->second].second;
  }
  bool contains(std::string_view key) const { return position_.find(key) != position_.end(); }

  /// Removes the key; the other entries keep their order. True when it was present.
  bool erase(std::string_view key) {
    auto found = position_.find(key);
    if (found == position_.end()) return false;
    std::size_t at = found->second;
    position_.erase(found);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at; i < entries_.size(); ++i) position_.find(entries_[i].first)->second = i;
    return true;
  }

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  bool operator==(const InsertionOrderedMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  core::TextMap<std::size_t> position_;
};

/// An insertion-ordered set of texts.
class InsertionOrderedSet {
 public:
  /// Adds the text at the end unless present; true when added.
  bool insert(std::string_view text) {
    if (map_.contains(text)) return false;
    map_.slot(text);
    return true;
  }
  bool erase(std::string_view text) { return map_.erase(text); }
  bool contains(std::string_view text) const { return map_.contains(text); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  /// The members in order.
  std::vector<std::string> items() const {
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& entry : map_.entries()) out.push_back(entry.first);
    return out;
  }

  bool operator==(const InsertionOrderedSet& other) const { return map_ == other.map_; }

 private:
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  InsertionOrderedMap<Nothing> map_;
};

}  // namespace ovik_kl::d2
