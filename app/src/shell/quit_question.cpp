/*
 * Reduces a three-button question to a yes-or-no answer by comparing the pressed button's position
 * with a fixed index.
 */
#include "app/src/shell/quit_question.hpp"

#include <vector>

namespace zelto::shell {

namespace {

// Must follow the order of the list below: 0 is "Keep working", 1 "Quit", 2 "Cancel".
constexpr std::size_t kQuitButton = 1;

}  // namespace

bool confirm_quit_during_first_build(lib::ButtonDialog& dialog) {
  const std::vector<lib::QuestionButton> buttons{
      {"Keep working", lib::ButtonRole::yes},
      {"Quit", lib::ButtonRole::no},
      {"Cancel", lib::ButtonRole::cancel},
  };
  return dialog.ask(kQuitQuestionTitle, kQuitQuestionMessage, buttons).button == kQuitButton;
}

}  // namespace zelto::shell
