// The desktop program `Zelto`. Everything but this function is the shell's library.

#include <utility>

#include "app/src/shell/desktop_steps.hpp"
#include "app/src/shell/program_entry.hpp"

// A test run preloads a library that defines this to swap steps of the table (the
// neighbours' real steps) for recording ones; the installed program loads none, and the
// weak reference then stays null.
extern "C" [[gnu::weak]] void zelto_desktop_step_hooks(zelto::shell::DesktopSteps& steps);

int main(int argc, char** argv) {
  zelto::shell::DesktopSteps steps = zelto::shell::default_desktop_steps();
  if (zelto_desktop_step_hooks != nullptr) zelto_desktop_step_hooks(steps);
  return zelto::shell::app_entry(argc, argv, std::move(steps));
}
