#pragma once
// The person's requests to the updater, from the page's three commands and the tray's
// two items: ask for the install step of the update that waits for them, and restart
// into the update that is installed. The commands first ask the context whether the
// updater may run, then look for the control the setup made.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/context/command_error.hpp"
#include "app/src/updater/update_engine.hpp"
#include "app/src/world/context_state.hpp"
#include "connectors/runner/run_fact.hpp"

namespace zelto::updater {

inline constexpr std::string_view kNothingWaitsText = "no update waits for you";
inline constexpr std::string_view kAlreadyAskedText = "the install step is already asked for";
inline constexpr std::string_view kNothingInstalledText = "no update is installed yet";

/// Asks for the install step: the status must be needs-you or required with the step
/// install-failed ("no update waits for you" otherwise); the install-asked flag is set
/// with one swap ("the install step is already asked for" when it was set); then the
/// wake is signalled.
std::expected<void, std::string> request_install(UpdaterControl& control);

/// The tray's "Install update": `request_install` when there is a control; a refusal
/// is logged "updater: Install update was refused: <text>".
void install_update_from_tray(UpdaterControl* control);

/// What a restart into the update reaches.
struct RestartSeams {
  /// The reason of the first source's run in flight (Runner::latest_run_snapshot);
  /// none without a runner or a run.
  std::function<std::optional<runner::Reason>()> latest_run_reason;
  /// The first-build question; true only when the person chooses to quit.
  std::function<bool()> confirm_quit_during_first_build;
  /// The shell's restart: ends the event loop, then runs the program again.
  std::function<void()> restart;
};

/// During a first build (or its retry) asks the question first, and restarts only when
/// the person chooses to quit; otherwise restarts at once. Answers whether it asked for
/// the restart.
bool restart_into_update(const RestartSeams& seams);

using UpdaterCommandResult = std::expected<boost::json::value, context::CommandError>;

/// `updater_state`: the status as the engine's JSON record.
UpdaterCommandResult updater_state_command(const world::ContextState* context,
                                           const std::shared_ptr<UpdaterControl>& control);
/// `updater_install`: null, or the refusal text as the message error.
UpdaterCommandResult updater_install_command(const world::ContextState* context,
                                             const std::shared_ptr<UpdaterControl>& control);
/// `updater_restart`: null after asking for the restart (or after the person chose to
/// keep the first build running); "no update is installed yet" unless the status is
/// ready.
UpdaterCommandResult updater_restart_command(const world::ContextState* context,
                                             const std::shared_ptr<UpdaterControl>& control,
                                             const RestartSeams& seams);

}  // namespace zelto::updater
