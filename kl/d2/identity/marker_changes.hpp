#pragma once
// Which of a read's markers changed, for everything kept from them across a read (the
// look-up by handle and name forms, the label settle of a deferred mint, the claims
// stage's known-name view and candidates): each keeper looks again at the markers put
// or changed since it last looked, instead of comparing every marker on file.
//
// What must hold:
// - `note_marker_changed` is the one way a record in the index is said to have changed:
//   whoever changes a record in place (any member: a name, an alias or its evidence, a
//   ref, a handle, its kind), or puts a record under a slug the index already has, calls
//   it once the change is made. A marker put under a new slug needs no call: the keepers
//   find it at the end of the index's order. Removing a marker is not one of the read's
//   moves; a keeper that finds fewer markers than it saw starts over.
// - The changes are told by position in the index's order, which only grows during a
//   read. A history belongs to one index: a copy of an index starts a history of its
//   own, so a keeper that followed the original starts over on the copy instead of
//   missing what the original changed after the copy was made.
// - A keeper still compares each marker it is sent to with what it kept, so a change
//   noted without need costs a comparison and nothing else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovik_kl::d2 {

struct MarkerIndex;

/// The positions of the markers changed in place, in the order the changes were noted.
class MarkerChanges {
 public:
  MarkerChanges();
  MarkerChanges(const MarkerChanges& other);
  MarkerChanges(MarkerChanges&& other) noexcept;
  MarkerChanges& operator=(const MarkerChanges& other);
  MarkerChanges& operator=(MarkerChanges&& other) noexcept;
  ~MarkerChanges() = default;

  void note(std::size_t position);
  /// What no position names (a slug the index lacks): every keeper starts over.
  void note_everything();

  /// Names this history; no two histories share a name within the process.
  std::uint64_t history() const { return history_; }
  std::size_t size() const { return noted_.size(); }
  std::size_t at(std::size_t i) const { return noted_[i]; }

  /// Stands for every position in the list of notes.
  static constexpr std::size_t kEverything = static_cast<std::size_t>(-1);

 private:
  std::uint64_t history_;
  std::vector<std::size_t> noted_;
};

/// What a keeper must look at again since its last call.
struct ChangedMarkers {
  /// Every marker: a first call, another index (or a copy), fewer markers than before.
  bool everything = false;
  /// Otherwise the positions of the markers put or changed, ascending, each once.
  std::vector<std::size_t> positions;
};

/// One keeper's place in an index's history.
class MarkerChangeFollower {
 public:
  ChangedMarkers next(const MarkerIndex& index);
  /// The next call gives every marker.
  void restart();

 private:
  std::uint64_t history_ = 0;
  std::size_t noted_ = 0;
  std::size_t markers_ = 0;
  /// The slug of the last marker seen, so that markers replaced by as many others are
  /// not taken for the ones seen.
  std::string last_slug_;
};

/// Tells whoever keeps something from the index's markers that the marker under `slug`
/// changed in place (or was put again under its slug).
void note_marker_changed(const MarkerIndex& index, std::string_view slug);

}  // namespace ovik_kl::d2
