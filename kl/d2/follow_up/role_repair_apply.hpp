#pragma once
// Turning the role readings of commitment claims into rows. For every decision the
// claim is either left as it is and recorded as reviewed, or written again under the
// key its corrected roles give, with its project links carried over and the old claim
// retired by a supersession ruling, or left alone with an abstention that says in one
// sentence why. Nothing is edited or deleted: where two histories cannot be told apart
// safely both are kept and the decision abstains.
//
// Runs under the engine lock; every write goes through the derived-row writer, and the
// first failed write ends the call (rows written before it stay).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/supersession.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

enum class RoleVerdictKind : std::uint8_t { verified, unresolved, not_commitment, rejected, unavailable };

/// The reading of one role candidate.
struct RoleVerdict {
  RoleVerdictKind kind = RoleVerdictKind::unavailable;
  /// Verified: the names as the model gave them, trimmed.
  std::string subject;
  std::string object;
  std::string holder;
  /// Verified, unresolved and not-commitment: the cited mail's own text at the span the
  /// model's quote grounded in.
  std::string quote;
  /// Every kind but verified.
  std::string reason;
  /// Verified: the earlier candidate this one repeats, when the model said so.
  std::optional<std::string> duplicate_of;

  static RoleVerdict verified(std::string subject, std::string object, std::string holder, std::string quote,
                              std::optional<std::string> duplicate_of);
  static RoleVerdict unresolved(std::string reason, std::string quote);
  static RoleVerdict not_commitment(std::string reason, std::string quote);
  static RoleVerdict rejected(std::string reason);
  static RoleVerdict unavailable(std::string reason);

  bool operator==(const RoleVerdict&) const = default;
};

/// One commitment claim that role repair read.
struct RoleDecision {
  /// The stored entity-claim row, system fields included.
  core::fsl::SharedRow claim;
  /// The prompt id of the call that read it: every row written for it carries it.
  std::string intent_id;
  RoleVerdict verdict;
};

enum class RoleField : std::uint8_t { subject, object, holder };

struct RoleIdentity {
  std::string slug;
  std::string label;
  bool operator==(const RoleIdentity&) const = default;
};

/// What role repair lends the application for one run.
struct RoleEvidence {
  /// The original text of each cited mail, by the claim's `cited_ref`.
  const core::OrderedTextMap<std::string>* mail_texts = nullptr;
  /// The identity a name of the reading denotes, or none.
  std::function<std::optional<RoleIdentity>(std::string_view name, RoleField role)> resolve;
  /// For a claim key, the standing commitment row the claim was tied to, or none.
  std::function<std::optional<std::string>(std::string_view claim_key)> standing_row;

  std::optional<std::string_view> mail_text(std::string_view ref) const;
};

struct RoleRepairTally {
  /// Decisions whose corrected claim went through to the end.
  std::uint64_t corrected = 0;
  /// Abstention rows requested.
  std::uint64_t abstained = 0;
  bool operator==(const RoleRepairTally&) const = default;
};

/// A carried project link.
struct LinkDraft {
  std::string key;
  json::object payload;
  std::uint64_t version = 1;
};

/// What one decision calls for.
struct RoleRewrite {
  /// Set: nothing is applied and this is the abstention's reason.
  std::optional<std::string> abstain;
  std::string new_key;
  json::object payload;
  /// `_version` of the corrected claim.
  std::uint64_t version = 1;
  /// The new subject slug, a line feed, the new object slug (or the object's name).
  std::string pair;
  std::vector<LinkDraft> links;
  /// A role differs from the stored claim.
  bool changed = false;
};

inline constexpr std::string_view kRoleRepairSubjectPrefix = "commitment-role-repair:";

/// Plans one decision; reads the ledger and writes nothing.
RoleRewrite role_repair_rows(const core::KlRuntime& runtime, std::string_view model_name, const RoleDecision& decision,
                             const RoleEvidence& evidence);

/// Writes the claim's commitment-role-review row unless one with the claim's current
/// card stands. A key without a current entity claim: "Cannot review a missing
/// commitment claim".
std::expected<void, core::GateError> record_role_review(core::KlRuntime& runtime, std::string_view claim_key,
                                                        std::string_view intent_id, std::string_view model_name);

/// Applies every decision in order; the tally, or the first write error.
std::expected<RoleRepairTally, core::GateError> apply_role_repair(core::KlRuntime& runtime,
                                                                  std::string_view model_name,
                                                                  const RoleEvidence& evidence,
                                                                  std::span<const RoleDecision> decisions);

}  // namespace ovik_kl::d2
