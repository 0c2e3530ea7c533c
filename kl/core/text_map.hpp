#pragma once
// Hash maps keyed by text that are looked up with any string view, so a lookup never
// builds a temporary string.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ovik_kl::core {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

/// A text-keyed map that keeps the order in which keys first came: putting a key again
/// replaces its value where the key first stood.
template <class Value>
class OrderedTextMap {
 public:
  void put(std::string key, Value value) {
    auto [slot, fresh] = position_.try_emplace(key, entries_.size());
    if (fresh) {
      entries_.emplace_back(std::move(key), std::move(value));
    } else {
      entries_[slot->second].second = std::move(value);
    }
  }
  const Value* find(std::string_view key) const {
    auto found = position_.find(key);
    return found == position_.end() ? nullptr : &entries_[found->second].second;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
  TextMap<std::size_t> position_;
};

}  // namespace ovik_kl::core
