#pragma once
// The d2 surface attach: once per boot it registers the d2 record schemas that boot
// needs (writing their registration rows), writes the genesis delegation, registers the
// surface's intent handlers and records the surface as a terminal on the ledger.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kl/core/boot.hpp"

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

/// The handle attached to the runtime.
class D2Surface {
 public:
  explicit D2Surface(std::shared_ptr<FollowUpHook> hook) : hook_(std::move(hook)) {}
  const std::shared_ptr<FollowUpHook>& follow_up_hook() const { return hook_; }

 private:
  std::shared_ptr<FollowUpHook> hook_;
};

inline constexpr std::string_view kGenesisDelegationKey = "d2:delegation:genesis";
inline constexpr std::string_view kGenesisDelegationIntent = "d2-delegation-genesis-0001";
inline constexpr std::string_view kSurfaceTerminalKey = "meta:terminal:d2-surface";

/// Writes the genesis delegation unless the ledger holds a row under its key.
std::expected<void, std::string> write_delegation_genesis(core::KlRuntime& runtime);

/// Attaches the surface: the number of rows appended, or the error text. Without an
/// intent id a fresh UUID is used; boot passes "d2-surface-attach-0001".
std::expected<std::uint64_t, std::string> register_surface(core::KlRuntime& runtime,
                                                            std::optional<std::string_view> intent_id,
                                                            std::shared_ptr<FollowUpHook> hook);

/// The attach in the form boot takes.
core::SurfaceAttach surface_attach();

}  // namespace ovik_kl::d2
