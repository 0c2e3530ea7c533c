#pragma once
// The parts of the served view a caller can ask for on their own. The whole view is every
// part; a reader that prints one list asks for the part that holds it, and the build then
// makes that part and what it is made from, and leaves the other lists empty. Each list
// has one builder, called alike for the whole view and for a part.

#include <cstdint>
#include <initializer_list>

namespace ovik_kl::d2 {

enum class ServedPart : std::uint8_t {
  /// `articles`, `realm`, `meetings`, `notes`, `prospects`, `notices`, `askTypes` and
  /// `articleCount` (the realm's project entries come from the projects).
  documents = 1U << 0U,
  /// `identities` and `identitySuggestions`.
  people = 1U << 1U,
  /// `edges`: the people's Network (made from the people and the subject records).
  network = 1U << 2U,
  /// `claims`.
  claims = 1U << 3U,
  /// `commitments`.
  commitments = 1U << 4U,
  /// `tensions`, `records` and `subjectArticles` (made from the people).
  subjects = 1U << 5U,
  /// `projects`, `projectSuggestions`, `verdicts` and `backfillRuns`.
  projects = 1U << 6U,
  /// Asked instead of `claims` (not a part of the whole view): of `claims` only those
  /// the subject records reach (`claims_reached`, served_claims.hpp), each whole. Made
  /// from the subject records, which it makes when the subjects are not asked.
  reached_claims = 1U << 7U,
};

class ServedParts {
 public:
  /// The whole view.
  constexpr ServedParts() = default;
  constexpr ServedParts(std::initializer_list<ServedPart> parts) : bits_(0) {
    for (ServedPart part : parts) bits_ |= static_cast<std::uint8_t>(part);
  }

  static constexpr ServedParts all() { return ServedParts(); }

  constexpr bool has(ServedPart part) const { return (bits_ & static_cast<std::uint8_t>(part)) != 0; }
  constexpr bool whole() const { return bits_ == kAll; }
  constexpr bool operator==(const ServedParts&) const = default;

 private:
  static constexpr std::uint8_t kAll = (1U << 7U) - 1U;
  std::uint8_t bits_ = kAll;
};

}  // namespace ovik_kl::d2
