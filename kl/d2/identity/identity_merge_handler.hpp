#pragma once
// The owner's identity merge ruling, "d2.merge-identity": the synonym marker is adopted
// by the master (or, with `void`, a standing adoption is cleared), recorded as an
// observed identity-merge row keyed by the synonym, so the latest ruling per synonym is
// the live one. The checks keep the merge map sound: both markers stand, they are of one
// entity kind, no marker adopts itself and no ruling closes a cycle; every ruling states
// its reason. A written ruling asks the follow-up hook for a rewrite of the derived
// records, which runs on the door's next pass.

#include <memory>
#include <string>
#include <string_view>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/follow_up_hook.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kMergeIdentityKind = "d2.merge-identity";

/// Whether "d2:identity:" + slug has rows and its current row is an identity marker.
bool is_standing_identity_marker(const core::fsl::FslLog& ledger, std::string_view slug);

/// Replaces the text by the value the map gives it until the text is not in the map or
/// maps to itself; answers the last text. On a cycle (a: b, b: a) the walk stops at the
/// first text it meets a second time.
std::string follow_synonym_chain(const core::OrderedTextMap<std::string>& synonyms, std::string_view start);

/// Checks the ruling (refusals begin with "d2.merge-identity" and write nothing), appends
/// the identity-merge row, asks `hook` for a rewrite and answers {"authored": key}.
core::HandlerOutcome handle_merge_identity(const core::Intent& intent, core::HandlerContext& context,
                                           FollowUpHook& hook);

/// `handle_merge_identity` with the engine's follow-up hook, unguarded: the registration
/// puts it behind the guard, and the suggestion handler runs its own instance inside the
/// intent it accepted.
class MergeIdentityHandler final : public core::IntentHandler {
 public:
  explicit MergeIdentityHandler(std::shared_ptr<FollowUpHook> hook);
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override;

 private:
  std::shared_ptr<FollowUpHook> hook_;
};

/// Serves "d2.merge-identity" behind the guard of "author-override", whose target is
/// "d2:identity-merge:" + the payload's `synonym_slug`; an earlier registration is
/// dropped. A null hook is `no_follow_up()`.
void register_merge_identity_handler(core::Dispatcher& dispatcher, std::shared_ptr<FollowUpHook> hook);

}  // namespace ovik_kl::d2
