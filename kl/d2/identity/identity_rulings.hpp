#pragma once
// The engine's own identity rulings: a merge of one identity marker into another, and,
// where the owner has ruled against a merge before, a suggestion the owner may accept
// or dismiss. The owner keeps the last word: the engine never replaces a standing merge
// ruling (its own or the owner's), never merges a synonym the owner reinstated, and
// suggests a pair once only (a dismissed pair is never suggested again).

#include <expected>
#include <string>
#include <string_view>

#include "kl/core/gate.hpp"
#include "kl/d2/identity/marker_index.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kIdentityMergeKind = "identity-merge";
inline constexpr std::string_view kIdentityMergeKeyPrefix = "d2:identity-merge:";
inline constexpr std::string_view kIdentityFoldIntent = "d2-identity-fold";
inline constexpr std::string_view kIdentitySuggestionKind = "identity-suggestion";
inline constexpr std::string_view kIdentitySuggestionKeyPrefix = "d2:identity-suggestion:";
inline constexpr std::string_view kIdentitySuggestIntent = "d2-identity-suggest";

struct IdentityMergeRequest {
  /// The slug to be adopted.
  std::string synonym;
  /// The slug that adopts it.
  std::string master;
  std::string rationale;
  MergeRule rule = MergeRule::model;
  MergeEvidence evidence = MergeEvidence::handle;
};

struct IdentityMergeOutcome {
  enum class Kind {
    /// The row was written; the slug is the requested master.
    written,
    /// A standing ruling exists for the synonym; the slug is its master.
    already_merged,
    /// The synonym's standing ruling is voided (the owner reinstated it).
    voided,
    /// A marker is missing, the slugs are equal, the kinds differ, or the master already
    /// resolves to the synonym.
    not_merged,
  };
  Kind kind = Kind::not_merged;
  std::string slug;

  bool operator==(const IdentityMergeOutcome&) const = default;
};

std::expected<IdentityMergeOutcome, core::GateError> record_identity_merge(core::KlRuntime& runtime,
                                                                           const IdentityMergeRequest& request);

/// A suggestion carries what the read offers the owner, so a pending one is recorded as
/// it stands.
using IdentitySuggestionRequest = PendingSuggestion;

enum class SuggestionOutcome { written, exists };

/// "d2:identity-suggestion:" + the lower slug + ":" + the higher (UTF-16 order).
std::string identity_suggestion_key(std::string_view a, std::string_view b);

std::expected<SuggestionOutcome, core::GateError> record_identity_suggestion(core::KlRuntime& runtime,
                                                                             const IdentitySuggestionRequest& request);

}  // namespace ovik_kl::d2
