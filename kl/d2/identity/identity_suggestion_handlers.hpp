#pragma once
// The owner's answers to an identity suggestion: "d2.accept-identity-suggestion" turns
// the pair into an identity merge (the slug with more refs is the master) and marks the
// suggestion accepted; "d2.dismiss-identity-suggestion" marks it dismissed. Either
// answer appends a new observed version of the suggestion under its own key. A decided
// suggestion stays decided: the same answer again is idempotent, the other one is
// refused until the decision is voided.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/rows/follow_up_hook.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kAcceptIdentitySuggestionKind = "d2.accept-identity-suggestion";
inline constexpr std::string_view kDismissIdentitySuggestionKind = "d2.dismiss-identity-suggestion";

/// The current row under the key when it is an identity suggestion, else the refusal
/// "<intent kind>: '<key>' is not an identity suggestion".
std::expected<core::fsl::SharedRow, std::string> load_identity_suggestion(const core::fsl::FslLog& ledger,
                                                                         std::string_view intent_kind,
                                                                         std::string_view key);

/// Appends the suggestion's next version: its payload fields in their order (system
/// fields left out), each field of `changes` put in place or appended, as an observed
/// row under the same key. "RangeError: Invalid time value" or "Error: <gate text>".
std::expected<void, std::string> rewrite_identity_suggestion(core::HandlerContext& context,
                                                             const core::Intent& intent,
                                                             core::fsl::RowView current,
                                                             const boost::json::object& changes);

/// The number of elements of the `refs` array of the current "d2:identity:" + slug row;
/// 0 when the row or the array is missing.
std::size_t identity_ref_count(const core::fsl::FslLog& ledger, std::string_view slug);

/// Accepts an open suggestion through `merge` (run directly, inside this intent) and
/// answers {"accepted": key, "authored": merge key}; a merge refusal comes back as it
/// is and leaves the suggestion open.
core::HandlerOutcome handle_accept_identity_suggestion(const core::Intent& intent, core::HandlerContext& context,
                                                       core::IntentHandler& merge);

/// Dismisses an open suggestion, the payload's rationale (or the suggestion's own)
/// replacing its rationale; answers {"dismissed": key}.
core::HandlerOutcome handle_dismiss_identity_suggestion(const core::Intent& intent, core::HandlerContext& context);

/// Serves both intents behind the guard of "author-override", whose target is the
/// payload's `key`; the accept handler holds its own merge handler over `hook`.
void register_identity_suggestion_handlers(core::Dispatcher& dispatcher, std::shared_ptr<FollowUpHook> hook);

/// The identity acts of the surface: "d2.merge-identity" and both suggestion answers.
void register_identity_handlers(core::Dispatcher& dispatcher, std::shared_ptr<FollowUpHook> hook);

}  // namespace ovik_kl::d2
