#pragma once
// The blocking question with the program's own buttons through which code below the
// shell asks the person to choose (the quit question during the first build). The
// desktop shell implements it with a native message dialog on its main thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::lib {

/// What a button means: the desktop may place and style the buttons by their role.
enum class ButtonRole { yes, no, cancel, ok, custom };

struct QuestionButton {
  std::string text;
  ButtonRole role = ButtonRole::custom;
};

/// The person's choice: the index of the button chosen, none when the question was
/// closed without one (Escape, the close button, the program ending meanwhile).
struct QuestionAnswer {
  std::optional<std::size_t> button;
  friend bool operator==(const QuestionAnswer&, const QuestionAnswer&) = default;
};

class ButtonDialog {
 public:
  virtual ~ButtonDialog() = default;
  /// Shows a modal question titled `title` with `message` as plain text and `buttons`
  /// left to right, and blocks the calling thread until it is answered. An implementation
  /// that runs the question on another thread blocks the caller meanwhile, so the caller
  /// must never be a thread that the question's thread waits for.
  virtual QuestionAnswer ask(std::string_view title, std::string_view message,
                             const std::vector<QuestionButton>& buttons) = 0;
};

}  // namespace zelto::lib
