#pragma once
// The ordered, duplicate-free queue of message ids a run still has to read: filled from
// the listing at the back, read from the front in batches, and given back at the front
// when a batch was not read. Every operation costs in the ids it is given, never in the
// ids already queued, so a backlog of many thousands stays cheap to refill.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zelto::runner {

/// Invariant: every id stands in the queue at most once, and `seen_` holds exactly the
/// ids queued.
class PendingIds {
 public:
  PendingIds() = default;

  /// A queue of `ids` in their order, the first occurrence of each kept.
  static PendingIds from_ids(std::vector<std::string> ids);

  /// Adds the ids not queued yet at the back, in their order.
  void append(std::vector<std::string> ids);

  /// Puts the ids not queued yet in front, in their order (the first of them is read
  /// next); the ids already queued keep their place behind them.
  void prepend(std::vector<std::string> ids);

  /// Takes up to `count` ids from the front.
  std::vector<std::string> take_front(std::size_t count);

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  bool contains(std::string_view id) const;

  /// The ids in order, the next first.
  const std::deque<std::string>& ids() const { return ids_; }
  std::vector<std::string> to_vector() const { return {ids_.begin(), ids_.end()}; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::deque<std::string> ids_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> seen_;
};

}  // namespace zelto::runner
