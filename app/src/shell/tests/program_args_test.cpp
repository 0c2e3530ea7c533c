// The command line's two switches, and the quit question's answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/shell/program_args.hpp"
#include "app/src/shell/quit_question.hpp"

namespace zelto::shell {
namespace {

// Each row gives the arguments and the expected result of both switches, so a row for one also
// shows that the other stays off. Near misses cover letter case, extra characters, a leading space
// and a "=1" suffix.
TEST(ProgramArgs, ASwitchCountsOnlyWhenAnArgumentAfterTheProgramEqualsItExactly) {
  struct Case {
    std::vector<std::string> args;
    bool bridge;
    bool hidden;
  };
  const std::vector<Case> cases{
      {{"Zelto"}, false, false},
      {{"Zelto", "--mcp-stdio"}, true, false},
      {{"Zelto", "a", "--mcp-stdio"}, true, false},
      {{"Zelto", "--MCP-STDIO", "--mcp-stdiox", " --mcp-stdio", "--mcp"}, false, false},
      {{"Zelto", "--hidden", "--mcp-stdio"}, true, true},
      {{"Zelto", "--Hidden", "--hidden=1"}, false, false},
      {{"--hidden"}, false, false},  // the program's own name is no argument
      {{}, false, false},
  };
  for (const Case& c : cases) {
    // Only labels a failure with the row's last argument; the empty row needs its own text because
    // back() requires an element.
    const std::string shown = c.args.empty() ? "" : c.args.back();
    EXPECT_EQ(asks_for_agent_bridge(c.args), c.bridge) << shown;
    EXPECT_EQ(started_hidden(c.args), c.hidden) << shown;
  }
}

// Answers the question with a fixed choice and keeps what it was asked.
class ScriptedQuestion final : public lib::ButtonDialog {
 public:
  explicit ScriptedQuestion(std::optional<std::size_t> choice) : choice_(choice) {}
  lib::QuestionAnswer ask(std::string_view title, std::string_view message,
                          const std::vector<lib::QuestionButton>& buttons) override {
    // Joins title, message and button texts into one string, so a single comparison fixes the
    // wording and the button order.
    asked = std::string(title) + " | " + std::string(message) + " |";
    for (const auto& button : buttons) asked += " " + button.text;
    return lib::QuestionAnswer{choice_};
  }
  std::string asked;

 private:
  std::optional<std::size_t> choice_;
};

TEST(QuitQuestion, OnlyTheQuitButtonAnswersTrue) {
  // The choice is an index into "Keep working", "Quit", "Cancel", so only 1 quits. No choice at
  // all and an index past the last button, 7, both count as staying.
  const std::vector<std::pair<std::optional<std::size_t>, bool>> cases{
      {0, false}, {1, true}, {2, false}, {std::nullopt, false}, {7, false}};
  for (const auto& [choice, quits] : cases) {
    ScriptedQuestion question(choice);
    // 99 only stands for "no choice" in the failure text.
    EXPECT_EQ(confirm_quit_during_first_build(question), quits) << choice.value_or(99);
    EXPECT_EQ(question.asked,
              "The first build is still running | Quit stops the build. Close the window to let it finish in the "
              "menu bar. | Keep working Quit Cancel");
  }
}

}  // namespace
}  // namespace zelto::shell
