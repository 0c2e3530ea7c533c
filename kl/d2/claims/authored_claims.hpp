#pragma once
// Claims the owner states about a person: one of five attributes (title, role,
// owns-and-decides, email, phone) or membership of an organisation. The act
// "d2.author-subject-claim" writes such a statement as an entity-claim row of the same
// kind the mail read writes, cited to the act itself ("act:<intent id>") instead of a
// mail, so every view takes the owner's word like a grounded claim. The claim builder is
// shared with the acts that learn a claim on the side (a committer reassignment learns
// who owns and decides).
//
// The key of an authored claim is not the read's claim key (claim_keys.hpp): it digests
// only the attribute name and value, so a role or title stands once per person (a new
// value replaces the old) while every other statement keys by its value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/log.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kAuthorSubjectClaimKind = "d2.author-subject-claim";

/// The stored `_version` of every authored claim, whatever the newest entity-claim
/// version is.
inline constexpr std::uint64_t kAuthoredClaimVersion = 5;

/// The longest value and subject label, in UTF-16 code units.
inline constexpr std::size_t kAuthoredClaimMaxLength = 200;

/// The input of the claim builder. (The authored claim overrides of an article are
/// `AuthoredClaim`, source_texts.hpp.)
struct AuthoredEntityClaim {
  std::string subject_slug;
  std::string subject_label;
  std::string holder;
  std::string predicate_kind;
  /// Empty for a membership.
  std::string attribute_name;
  std::string value;
};

/// "d2:claim:<subject>:<predicate>:" + the first 16 lower-case hex digits of SHA-256
/// over the UTF-8 discriminator: the attribute name alone for an "attribute" claim on
/// "role" or "title", else the name, a line feed and the value.
std::string entity_claim_key(std::string_view subject_slug, std::string_view predicate_kind,
                             std::string_view attribute_name, std::string_view value);

/// The person a claim is about.
struct ClaimSubject {
  std::string slug;
  std::string label;
  bool operator==(const ClaimSubject&) const = default;
};

/// From the payload's `subject` (the slug of a minted person identity) or `handle` (a
/// mail address: the first current identity marker holding it, else a new subject named
/// by the address's slug with an empty label); exactly one must be given. The refusal
/// text begins with the intent kind.
std::expected<ClaimSubject, std::string> resolve_claim_subject(const core::fsl::FslLog& ledger,
                                                               const boost::json::object& payload);

/// The guard target: the key the act would write, or "d2:claim" when the subject does
/// not resolve (so a denial is recorded before the handler's own refusal).
std::string subject_claim_target(const core::fsl::FslLog& ledger, const boost::json::object& payload);

/// Writes the authored entity-claim row (observed, `_version` 5, cited to
/// "act:<intent id>" over the whole value) and gives its key; "RangeError: Invalid time
/// value" or "Error: <gate text>" when it cannot. No idempotency check: the same
/// statement again appends a new version under the same key. A statement made again
/// after its retraction also voids that retirement (a voided claim-supersession row
/// under the retirement's key), so the claim stands again.
std::expected<std::string, std::string> build_entity_claim_act(core::HandlerContext& context,
                                                               std::string_view intent_id,
                                                               const AuthoredEntityClaim& claim);

/// Checks the payload (subject, kind, value, attribute name, subject label, in that
/// order), writes the claim with the subject as its own holder and answers
/// {"claim": key, "subject": slug}.
core::HandlerOutcome handle_author_subject_claim(const core::Intent& intent, core::HandlerContext& context);

/// Serves "d2.author-subject-claim" behind the guard of "author-override" with
/// `subject_claim_target`.
void register_subject_claim_handler(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
