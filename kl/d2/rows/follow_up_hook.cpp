/*
 * Supplies the trigger names and a shared do-nothing hook, which inherits the empty request
 * methods of its base.
 */
#include "kl/d2/rows/follow_up_hook.hpp"

namespace ovik_kl::d2 {

namespace {

class NoFollowUp final : public FollowUpHook {
 public:
  std::string_view debug_name() const override { return "NoFollowUp"; }
};

}  // namespace

std::string_view backfill_trigger_name(BackfillTrigger trigger) {
  switch (trigger) {
    case BackfillTrigger::TrackProject: return "track-project";
    case BackfillTrigger::Alias: return "alias";
    case BackfillTrigger::AcceptProjectSuggestion: return "accept-project-suggestion";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "track-project";
}

std::shared_ptr<FollowUpHook> no_follow_up() {
  // Created once on first use; each caller shares this stateless instance.
  static const auto hook = std::make_shared<NoFollowUp>();
  return hook;
}

}  // namespace ovik_kl::d2
