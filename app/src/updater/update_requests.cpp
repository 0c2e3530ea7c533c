/*
 * Carries out the person's install and restart requests by checking the updater's current status
 * and then either passing the request on or refusing it with a text. The three commands share one
 * prologue that yields the control or an error, while the tray's install path starts from a
 * control pointer and logs a refusal. An install request sets a flag and signals the wake; the
 * install step itself isn't run here. A restart goes through the seams the caller supplies.
 */
#include "app/src/updater/update_requests.hpp"

#include <utility>

#include <boost/json/parse.hpp>

#include "app/src/context/availability.hpp"
#include "app/src/updater/updater_setup.hpp"
#include "kl/core/trace.hpp"

namespace zelto::updater {
namespace {

using context::CommandError;

bool install_waits_for_person(const UpdateStatus& status) {
  if (std::holds_alternative<UpdateStatus::NeedsYou>(status.state)) return true;
  // get_if gives null for any other state, so a required update counts only while its step is a
  // failed install.
  const auto* required = std::get_if<UpdateStatus::Required>(&status.state);
  return required && std::holds_alternative<UpdateStep::InstallFailed>(required->step.step);
}

// The prologue of the three commands: the context's availability check, then the
// control the setup made.
std::expected<UpdaterControl*, CommandError> updater_command_control(const world::ContextState* context,
                                                             const std::shared_ptr<UpdaterControl>& control) {
  // Availability is asked first, so its error wins even when there is no control either.
  if (auto available = context::check_available(context, context::OptionalPart::updater); !available)
    return std::unexpected(CommandError(std::move(available.error())));
  if (!control) return std::unexpected(CommandError(context::DidNotStart{context::OptionalPart::updater}));
  // The pointer is borrowed: it stays good only while the caller's shared_ptr keeps the control
  // alive.
  return control.get();
}

}  // namespace

std::expected<void, std::string> request_install(UpdaterControl& control) {
  // Checked before the swap, so a refusal here leaves the install-asked flag untouched.
  if (!install_waits_for_person(control_state(control))) return std::unexpected(std::string(kNothingWaitsText));
  // One swap, so that two requests at once give one success and one refusal.
  if (control.wake()->set_install_asked()) return std::unexpected(std::string(kAlreadyAskedText));
  // Comes after the flag is set, so that whoever the signal wakes finds the request already there.
  control.wake()->signal();
  return {};
}

void install_update_from_tray(UpdaterControl* control) {
  if (!control) return;
  if (auto asked = request_install(*control); !asked)
    ovik_kl::tracing_logger(kUpdaterLogTarget)->info("updater: Install update was refused: {}", asked.error());
}

bool restart_into_update(const RestartSeams& seams) {
  // A seam left empty counts as no run, and the restart then goes ahead without a question.
  const std::optional<runner::Reason> reason = seams.latest_run_reason ? seams.latest_run_reason() : std::nullopt;
  if (reason == runner::Reason::first_build || reason == runner::Reason::retry) {
    // Without a question to ask, the answer counts as no: a first build or its retry is not
    // interrupted unless the person agreed.
    const bool quit = seams.confirm_quit_during_first_build && seams.confirm_quit_during_first_build();
    if (!quit) return false;
  }
  if (seams.restart) seams.restart();
  return true;
}

UpdaterCommandResult updater_state_command(const world::ContextState* context,
                                           const std::shared_ptr<UpdaterControl>& control) {
  auto found = updater_command_control(context, control);
  if (!found) return std::unexpected(std::move(found.error()));
  // The engine's writer is the one form of the record; the answer is its text read back.
  return boost::json::parse(write_updater_state_json(control_state(**found)));
}

UpdaterCommandResult updater_install_command(const world::ContextState* context,
                                             const std::shared_ptr<UpdaterControl>& control) {
  auto found = updater_command_control(context, control);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto asked = request_install(**found); !asked) return std::unexpected(CommandError(std::move(asked.error())));
  // Becomes JSON null: the request was accepted, which doesn't mean that the install has finished.
  return nullptr;
}

UpdaterCommandResult updater_restart_command(const world::ContextState* context,
                                             const std::shared_ptr<UpdaterControl>& control,
                                             const RestartSeams& seams) {
  auto found = updater_command_control(context, control);
  if (!found) return std::unexpected(std::move(found.error()));
  // The status must be ready before the seams are touched, so a refused command never raises the
  // first-build question.
  if (!std::holds_alternative<UpdateStatus::Ready>(control_state(**found).state))
    return std::unexpected(CommandError(std::string(kNothingInstalledText)));
  // The result is dropped on purpose of the contract: null is the answer whether the restart was
  // asked for or the person kept the build running.
  restart_into_update(seams);
  return nullptr;
}

}  // namespace zelto::updater
