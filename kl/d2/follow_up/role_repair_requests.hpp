#pragma once
// What commitment role repair shows the model and how it checks a quote: the claims
// still waiting for a role reading, the mails of one request (the cited mail with the
// earlier mails of its thread as context, shortened to the reading budget), the
// identity names the mails support, the prompt, and the quote check that accepts a
// quote shortened with an ellipsis when its pieces are found, once each and in order.
//
// Nothing here writes a row; the readers take the runtime and only read.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// The claims superseded by the owner's authoring: `superseded` of every current
/// claim-supersession row whose `basis` is the text "authored", voided or not.
TextSet authored_superseded_claims(const core::KlRuntime& runtime);

/// Role repair's claim loader: the live entity claims whose roles still await a reading
/// (commits-to and due, not observed, not superseded, neither extraction nor role review
/// current), in the order of the live claims.
std::vector<core::fsl::SharedRow> load_supersessions(const core::KlRuntime& runtime);

/// One candidate per claim view, ids "c0", "c1", … in view order.
std::vector<CommitmentRoleCandidate> role_repair_candidates(std::span<const ClaimRowView> views);

/// One mail shown to the model.
struct RoleMail {
  std::string ref;
  std::string text;
  bool operator==(const RoleMail&) const = default;
};

/// The mails of one request: the earlier mails of each cited mail's thread (by sent_at),
/// then the cited mails, only those `mail_texts` holds. Context mails are dropped from
/// the front while the prompt without identity names is over the reading budget; the
/// cited mails are never dropped.
std::vector<RoleMail> role_repair_request(const core::KlRuntime& runtime,
                                          const core::OrderedTextMap<std::string>& mail_texts,
                                          std::span<const std::string> cited_refs,
                                          std::span<const CommitmentRoleCandidate> candidates);

/// The identity names the mails support, sorted by label in UTF-16 order (stable): every
/// current identity marker that is its own master, with its aliases and handles that
/// ground in one of the mails; offered when its label grounds in a mail or a name stays.
std::vector<RoleIdentityName> role_identity_names(const core::KlRuntime& runtime, std::span<const RoleMail> mails);

/// The text of one alias or handle entry: a JSON text, or an object's `text` when it is
/// present and not null, else its `label`; trimmed; nothing when that is no text or
/// trims to "".
std::optional<std::string> alias_entry_text(js::ValueView entry);

/// One identity marker as a name for the model: nothing without a slug or a label, for
/// a slug merged into another, or when neither the label nor any alias or handle
/// grounds in one of the mails; else the label with the aliases and handles that do.
std::optional<RoleIdentityName> role_identity_name(core::fsl::RowView row, const VocabFold& merges,
                                                   std::span<const RoleMail> mails);

struct RolePrompt {
  std::string system;
  std::string user;
};

/// The fixed role-reading instructions.
std::string_view role_repair_system_text();

RolePrompt role_repair_prompt(std::span<const RoleMail> mails, std::span<const CommitmentRoleCandidate> candidates,
                              std::span<const RoleIdentityName> names);

/// UTF-16 length of system plus user.
std::size_t role_prompt_length(const RolePrompt& prompt);
/// 4096 + a quarter token per unit stays within the 183500-token reading budget.
bool role_prompt_fits(const RolePrompt& prompt);
/// max(4096, min(max(4096, min(384 × candidates, 16384)), floor(183500 − length / 4))).
std::uint64_t role_answer_tokens(std::size_t candidates, std::size_t prompt_length);

/// The quote's span in the mail text: the whole quote with the default minimum, else,
/// when the quote splits at ellipses into two or more pieces of at least 8 units each,
/// every piece found once, each after the previous, and the covered span grounded again.
/// Every failure is the whole quote's.
std::expected<GroundedQuote, GroundFailure> ground_role_quote(std::optional<std::string_view> mail_text,
                                                              std::string_view quote);

/// Both texts have the same non-empty grounding normal form.
bool same_grounded_text(std::string_view a, std::string_view b);

}  // namespace ovik_kl::d2
