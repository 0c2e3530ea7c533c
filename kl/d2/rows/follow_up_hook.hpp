#pragma once
// The follow-up hook: how a write tells the engine that it wants follow-up work (a
// search of a project's mail, another run of the door) without waiting for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace ovik_kl::d2 {

/// Why a project's mail is searched; the values are the triggers of the backfill rows.
enum class BackfillTrigger : std::uint8_t { TrackProject = 0, Alias = 1, AcceptProjectSuggestion = 2 };

/// "track-project", "alias", "accept-project-suggestion".
std::string_view backfill_trigger_name(BackfillTrigger trigger);

/// Tells the engine that a write wants follow-up work. The engine supplies the real
/// one (the ingest door); without it the attach uses one that does nothing. Both
/// requests return at once: the work runs on a later follow-up pass.
class FollowUpHook {
 public:
  virtual ~FollowUpHook() = default;
  virtual std::string_view debug_name() const = 0;
  /// Asks for a search of the project's mail (with the alias when given).
  virtual void request_backfill(std::string_view /*slug*/, BackfillTrigger /*trigger*/,
                                std::optional<std::string_view> /*alias*/) {}
  /// Asks the door to run again.
  virtual void kick() {}
};

/// The hook used when the caller gives none.
std::shared_ptr<FollowUpHook> no_follow_up();

}  // namespace ovik_kl::d2
