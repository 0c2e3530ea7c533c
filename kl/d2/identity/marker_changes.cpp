#include "kl/d2/identity/marker_changes.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "kl/d2/identity/marker_index.hpp"

namespace ovik_kl::d2 {

namespace {

// Histories are told apart by name alone, so a name is never given twice; 0 is no
// history, the name of a follower that has seen none.
std::uint64_t fresh_marker_history() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

MarkerChanges::MarkerChanges() : history_(fresh_marker_history()) {}

// A copy holds the records as they stand, not the history that led there: its keepers
// (copied with it) and any other start over on it.
MarkerChanges::MarkerChanges(const MarkerChanges&) : history_(fresh_marker_history()) {}

MarkerChanges::MarkerChanges(MarkerChanges&& other) noexcept
    : history_(std::exchange(other.history_, fresh_marker_history())), noted_(std::move(other.noted_)) {
  other.noted_.clear();
}

MarkerChanges& MarkerChanges::operator=(const MarkerChanges& other) {
  if (this != &other) {
    history_ = fresh_marker_history();
    noted_.clear();
  }
  return *this;
}

MarkerChanges& MarkerChanges::operator=(MarkerChanges&& other) noexcept {
  if (this != &other) {
    history_ = std::exchange(other.history_, fresh_marker_history());
    noted_ = std::move(other.noted_);
    other.noted_.clear();
  }
  return *this;
}

// Every note is kept, repeats too: a keeper may have read up to the first of two notes
// of one marker, and the second then tells it of a later change.
void MarkerChanges::note(std::size_t position) { noted_.push_back(position); }

void MarkerChanges::note_everything() { note(kEverything); }

void MarkerChangeFollower::restart() {
  history_ = 0;
  noted_ = 0;
  markers_ = 0;
  last_slug_.clear();
}

ChangedMarkers MarkerChangeFollower::next(const MarkerIndex& index) {
  const auto& entries = index.markers.entries();
  const MarkerChanges& changes = index.changes;
  ChangedMarkers changed;
  changed.everything = history_ != changes.history() || noted_ > changes.size() || entries.size() < markers_ ||
                       (markers_ > 0 && entries[markers_ - 1].first != last_slug_);
  if (!changed.everything) {
    for (std::size_t i = noted_; i < changes.size(); ++i) {
      const std::size_t position = changes.at(i);
      if (position == MarkerChanges::kEverything) {
        changed.everything = true;
        break;
      }
      if (position < markers_) changed.positions.push_back(position);
    }
  }
  if (changed.everything) {
    changed.positions.clear();
  } else {
    std::sort(changed.positions.begin(), changed.positions.end());
    changed.positions.erase(std::unique(changed.positions.begin(), changed.positions.end()), changed.positions.end());
    for (std::size_t position = markers_; position < entries.size(); ++position) changed.positions.push_back(position);
  }
  history_ = changes.history();
  noted_ = changes.size();
  markers_ = entries.size();
  last_slug_ = entries.empty() ? std::string() : entries.back().first;
  return changed;
}

void note_marker_changed(const MarkerIndex& index, std::string_view slug) {
  if (const std::optional<std::size_t> position = index.markers.position_of(slug)) {
    index.changes.note(*position);
  } else {
    index.changes.note_everything();
  }
}

}  // namespace ovik_kl::d2
