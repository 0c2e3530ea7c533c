#pragma once
// Native message dialogs with the program's own buttons: shown modally on the main
// thread and answered by the person, or by a scripted responder in tests.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelto::webshell {

class App;

enum class DialogLevel { info, warning, error };

/// What a button means to the caller; the answer names it beside the button's text.
enum class ButtonRole { ok, yes, no, cancel, custom };

struct DialogButton {
  std::string text;
  ButtonRole role = ButtonRole::custom;
};

struct MessageDialog {
  std::string title;
  /// Plain text (no markup).
  std::string message;
  DialogLevel level = DialogLevel::info;
  /// Left to right; none gives one "OK" button of the ok role.
  std::vector<DialogButton> buttons;
  /// The window the dialog belongs to (transient for it); none: a dialog of its own.
  std::optional<std::string> parent_label;
};

/// The person's answer: the button chosen, or none when the dialog was closed without
/// one (Escape, the window's close button, the event loop ending).
struct DialogAnswer {
  std::optional<std::size_t> button;
  std::optional<ButtonRole> role;
  std::string text;
  bool dismissed() const { return !button.has_value(); }
  friend bool operator==(const DialogAnswer&, const DialogAnswer&) = default;
};

/// What a scripted responder does to the real dialog once it is on screen.
namespace dialog_pick {
struct ClickButton {
  std::size_t index;
};
struct PressEscape {};
struct CloseWindow {};
}  // namespace dialog_pick
using DialogPick = std::variant<dialog_pick::ClickButton, dialog_pick::PressEscape, dialog_pick::CloseWindow>;

/// Called on the main thread for each dialog shown, before it is answered. The dialog is
/// real (built, shown and run by GTK); the pick is applied to it as a person would.
using DialogResponder = std::function<DialogPick(const MessageDialog& dialog)>;

/// Shows `dialog` and blocks the calling thread until it is answered. On the main thread
/// it runs a nested loop (the program's other main-thread work goes on meanwhile); from
/// another thread it is run on the main thread while the caller waits, so the caller must
/// never be a thread the main thread waits for. Dismissed when the event loop has ended.
DialogAnswer show_message_dialog(const App& app, const MessageDialog& dialog);

}  // namespace zelto::webshell
