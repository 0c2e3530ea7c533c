#pragma once
// The question asked before the program quits, or restarts into an update, while the
// first build of the mail (or its retry) runs.

#include <string_view>

#include "app/src/lib/button_dialog.hpp"

namespace zelto::shell {

inline constexpr std::string_view kQuitQuestionTitle = "The first build is still running";
inline constexpr std::string_view kQuitQuestionMessage =
    "Quit stops the build. Close the window to let it finish in the menu bar.";

/// Asks with the buttons "Keep working" (yes), "Quit" (no) and "Cancel" (cancel) and
/// blocks until the person answers: true only for "Quit"; any other button, Escape and
/// closing the question answer false.
bool confirm_quit_during_first_build(lib::ButtonDialog& dialog);

}  // namespace zelto::shell
