#pragma once
// The shell's side of the interfaces through which the layers below reach it: the page's
// event channel, the window interface, the refusal box and the question with buttons.
// Each holds the application through its link, so an interface kept among the
// application's states does not keep the application alive; once the link is let go an
// event answers an error, a dialog is answered as dismissed and a show does nothing.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/lib/button_dialog.hpp"
#include "app/src/lib/event_sink.hpp"
#include "app/src/lib/refusal_dialog.hpp"
#include "app/src/lib/window_interface.hpp"
#include "app/src/lib/window_visibility.hpp"
#include "app/src/shell/app_link.hpp"

namespace zelto::shell {

class ShellEventSink final : public lib::EventSink {
 public:
  explicit ShellEventSink(std::shared_ptr<AppLink> link) : link_(std::move(link)) {}
  std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) override;

 private:
  std::shared_ptr<AppLink> link_;
};

class ShellWindowInterface final : public lib::WindowInterface {
 public:
  explicit ShellWindowInterface(std::shared_ptr<AppLink> link) : link_(std::move(link)) {}
  /// The program's URL opener; the caller has checked the context and the scheme.
  std::expected<void, std::string> open_external_url(std::string_view url) override;
  void show_main_window() override;

 private:
  std::shared_ptr<AppLink> link_;
};

/// The main window's visibility, asked of the window on the main thread.
class ShellWindowVisibility final : public lib::WindowVisibility {
 public:
  explicit ShellWindowVisibility(std::shared_ptr<AppLink> link) : link_(std::move(link)) {}
  bool is_main_window_visible() const override;

 private:
  std::shared_ptr<AppLink> link_;
};

/// The error box: a native dialog of the error level with one "OK" button.
class ShellRefusalDialog final : public lib::RefusalDialog {
 public:
  explicit ShellRefusalDialog(std::shared_ptr<AppLink> link) : link_(std::move(link)) {}
  void show(std::string_view title, std::string_view text) override;

 private:
  std::shared_ptr<AppLink> link_;
};

/// The question: a native dialog with the buttons and their roles.
class ShellButtonDialog final : public lib::ButtonDialog {
 public:
  explicit ShellButtonDialog(std::shared_ptr<AppLink> link) : link_(std::move(link)) {}
  lib::QuestionAnswer ask(std::string_view title, std::string_view message,
                          const std::vector<lib::QuestionButton>& buttons) override;

 private:
  std::shared_ptr<AppLink> link_;
};

/// Registers the four with `app`, under their interface types, so that the layers below
/// find them among the managed states.
void manage_shell_interfaces(const webshell::App& app);

}  // namespace zelto::shell
