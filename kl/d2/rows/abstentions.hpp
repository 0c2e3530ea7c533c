#pragma once
// Abstentions: a stage's refusal to project a subject, kept as knowledge. An
// "abstention" row says which stage refused what and why; beside it a stage may keep an
// "abstention-retry" counter per stage and subject, which settles after three refusals
// so the stage stops re-attempting the subject. A later success retracts the open
// abstentions, which also resets the counter.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"

namespace ovik_kl::d2 {

/// Stored as its name: "article", "marker", "relatedness", "realm", "recognition".
enum class AbstentionStage { article, marker, relatedness, realm, recognition };

/// Stored as its name: "ungrounded", "no-grounded-facts", "over-size",
/// "malformed-output", "out-of-realm", "out-of-range", "unclassifiable-form",
/// "not-coupled", "declined-by-owner", "unquoted".
enum class AbstentionReason {
  ungrounded,
  no_grounded_facts,
  over_size,
  malformed_output,
  out_of_realm,
  out_of_range,
  unclassifiable_form,
  not_coupled,
  declined_by_owner,
  unquoted,
};

std::string_view abstention_stage_name(AbstentionStage stage);
std::string_view abstention_reason_name(AbstentionReason reason);
/// The stage or reason of a stored name; nothing for any other text.
std::optional<AbstentionStage> parse_abstention_stage(std::string_view name);
std::optional<AbstentionReason> parse_abstention_reason(std::string_view name);

/// What a stage hands over when it refuses a subject.
struct Abstention {
  AbstentionStage stage = AbstentionStage::article;
  AbstentionReason reason = AbstentionReason::ungrounded;
  /// An article slug, a marker term, a pair, a unit ref, an artifact ref, or a composite
  /// such as "identity:" + an artifact ref.
  std::string subject;
  /// The evidence (for example the quote that was not found).
  std::string detail;
  /// The model provider whose output was refused.
  std::string worker_provider;
  /// How many refusals this one row stands for, when the stage tallies.
  std::optional<std::uint64_t> count;
};

/// "d2:abstain:<stage>:<slug>:<reason>:<hash>": the slug keeps the subject's ASCII
/// letters and digits (other runs become one "-", no dash at either end) cut to 48
/// characters; the hash is the first 4 bytes of the subject's SHA-256 in hex, so two
/// subjects with one slug still differ.
std::string abstention_key(AbstentionStage stage, std::string_view subject, AbstentionReason reason);

/// "ops:abstain-retry:<stage>:<fnv>": one counter per stage and subject (the reason is
/// not part of it); fnv is the 32-bit FNV-1a of the subject's UTF-16 units in hex.
std::string abstention_retry_key(AbstentionStage stage, std::string_view subject);

/// The retry counts at which a subject is settled.
inline constexpr double kAbstentionRetryCap = 3;

/// Records the refusal under its key; returns the key. With `with_retry` the retry
/// counter is counted up first, even when the abstention row itself is already current
/// (then no abstention row is written). A reason that the ledger's registered schema
/// does not know is stored as "ungrounded" with "[<reason>] " before the detail. A gate
/// error is returned unchanged; the counter may already be written then.
std::expected<std::string, core::GateError> record_abstention(core::KlRuntime& runtime, std::string_view intent_id,
                                                              const Abstention& abstention, bool with_retry);

/// Retracts the open abstentions of a stage and subject (of one reason, or of any
/// reason when none is given), in key order, and resets the retry counter when it
/// retracted any. Returns how many it retracted; a gate error stops the loop (rows
/// already rewritten stay rewritten).
std::expected<std::size_t, core::GateError> retract_abstentions(core::KlRuntime& runtime, std::string_view intent_id,
                                                                AbstentionStage stage, std::string_view subject,
                                                                std::optional<AbstentionReason> reason);

/// The "count" of the open abstention under the key; 0 when there is none, when it is
/// retracted, or when it carries no non-negative integer count.
std::uint64_t abstention_open(const core::KlRuntime& runtime, AbstentionStage stage, std::string_view subject,
                              AbstentionReason reason);

/// Whether the newest retry row of the stage and subject has "settled" true. Two
/// subjects may share a retry key (its hash is 32 bits); every reader of the counter
/// here takes only the rows whose stored "subject" is the asked one, so one subject's
/// counter never settles or resets another's.
bool abstention_retry_settled(const core::KlRuntime& runtime, AbstentionStage stage, std::string_view subject);

/// Whether the artifact still needs its identity pass: false when the newest row under
/// "d2:identity-pass:<slug of the ref>" carries the given projection version, else
/// whether the retry counter of "identity:<ref>" at the stage is not settled.
bool identity_pass_pending(const core::KlRuntime& runtime, std::string_view artifact_ref,
                           std::uint64_t projection_version, AbstentionStage stage);

}  // namespace ovik_kl::d2
