/*
 * Carries calls from the lower layers to the running application: page events, URL opening, window
 * showing and visibility, and dialogs. Each call asks the link afresh for the application and
 * takes a quiet way out when there is none. Registration creates the objects around one link and
 * files them for lookup by interface.
 */
#include "app/src/shell/shell_interfaces.hpp"

#include "app/src/shell/desktop_steps.hpp"
#include "app/src/shell/main_window.hpp"

namespace zelto::shell {

namespace {

constexpr std::string_view kApplicationGone = "the application has ended";

webshell::ButtonRole shell_role(lib::ButtonRole role) {
  // There is no default case, so a compiler can warn about a role added later. `custom` leaves the
  // switch and shares the final return with any value outside the enumerators.
  switch (role) {
    case lib::ButtonRole::yes:
      return webshell::ButtonRole::yes;
    case lib::ButtonRole::no:
      return webshell::ButtonRole::no;
    case lib::ButtonRole::cancel:
      return webshell::ButtonRole::cancel;
    case lib::ButtonRole::ok:
      return webshell::ButtonRole::ok;
    case lib::ButtonRole::custom:
      break;
  }
  return webshell::ButtonRole::custom;
}

}  // namespace

std::expected<void, std::string> ShellEventSink::emit(std::string_view name, const boost::json::value& payload) {
  auto app = link_->app();
  if (!app) return std::unexpected(std::string(kApplicationGone));
  return app->emit(name, payload);
}

std::expected<void, std::string> ShellWindowInterface::open_external_url(std::string_view url) {
  auto app = link_->app();
  if (!app) return std::unexpected(std::string(kApplicationGone));
  return desktop_steps(*app).open_url(url);
}

void ShellWindowInterface::show_main_window() {
  if (auto app = link_->app()) shell::show_main_window(*app);
}

// A missing application, a missing window and a failed visibility query all answer false, so the
// caller cannot tell them from a hidden window.
bool ShellWindowVisibility::is_main_window_visible() const {
  auto app = link_->app();
  if (!app) return false;
  auto window = app->get_window(main_window_label(*app));
  if (!window) return false;
  return window->is_visible().value_or(false);
}

void ShellRefusalDialog::show(std::string_view title, std::string_view text) {
  auto app = link_->app();
  if (!app) return;
  webshell::MessageDialog dialog;
  dialog.title = std::string(title);
  dialog.message = std::string(text);
  dialog.level = webshell::DialogLevel::error;
  dialog.buttons = {webshell::DialogButton{"OK", webshell::ButtonRole::ok}};
  (void)webshell::show_message_dialog(*app, dialog);
}

lib::QuestionAnswer ShellButtonDialog::ask(std::string_view title, std::string_view message,
                                           const std::vector<lib::QuestionButton>& buttons) {
  auto app = link_->app();
  if (!app) return {};
  webshell::MessageDialog dialog;
  dialog.title = std::string(title);
  dialog.message = std::string(message);
  dialog.level = webshell::DialogLevel::warning;
  // Order must be kept, because the answer names a button by its position: for the quit question,
  // 1 has to mean the second entry passed in.
  for (const auto& button : buttons) dialog.buttons.push_back(webshell::DialogButton{button.text, shell_role(button.role)});
  const webshell::DialogAnswer answer = webshell::show_message_dialog(*app, dialog);
  return lib::QuestionAnswer{answer.button};
}

void manage_shell_interfaces(const webshell::App& app) {
  auto link = app_link(app);
  // The explicit type arguments here and below make the interface the lookup key; left to
  // deduction, the concrete class would be the key and a lookup by interface would miss it.
  app.manage<lib::EventSink>(std::make_shared<ShellEventSink>(link));
  app.manage<lib::WindowInterface>(std::make_shared<ShellWindowInterface>(link));
  app.manage<lib::WindowVisibility>(std::make_shared<ShellWindowVisibility>(link));
  app.manage<lib::RefusalDialog>(std::make_shared<ShellRefusalDialog>(link));
  app.manage<lib::ButtonDialog>(std::make_shared<ShellButtonDialog>(link));
}

}  // namespace zelto::shell
