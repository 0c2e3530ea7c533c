#pragma once
// What the window tests share: an application built for a test, and a page that reports
// back to the test through one command.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "app/src/webshell/app.hpp"
#include "app/src/webshell/tests/support/window_probe.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::webshell::window_tests {

inline AppConfig test_config() {
  AppConfig config;
  config.identifier = "works.quenth.zelto.webshell-test";
  config.product_name = "Zelto Test";
  config.args = {"/proc/self/exe", "--hidden-not", "x"};
  return config;
}

inline WindowConfig window_config(std::string label, std::string title = "") {
  WindowConfig config;
  config.label = std::move(label);
  config.title = std::move(title);
  return config;
}

/// What the page sent with its "report" command, as the JSON text stringify writes.
class PageReports {
 public:
  /// Handles "report"; answers false for any other command.
  bool take(Invocation& invocation) {
    if (invocation.command != "report") return false;
    std::string text;
    ovik_kl::js::js_stringify_object(text, invocation.args);
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(text));
    }
    invocation.reply.resolve(nullptr);
    return true;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }
  std::string at(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < reports_.size() ? reports_[index] : std::string();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
};

/// Main thread: builds a window and waits until its page has loaded.
inline std::optional<Window> open_loaded_window(const App& app, WindowConfig config) {
  auto window = app.build_window(config);
  EXPECT_TRUE(window) << (window ? "" : window.error());
  if (!window) return std::nullopt;
  auto loaded = std::make_shared<bool>(false);
  window->on_event([loaded](const Window&, const WindowEvent& event) {
    if (std::holds_alternative<window_event::PageLoaded>(event)) *loaded = true;
  });
  EXPECT_TRUE(testing::pump_until([&] { return *loaded; })) << "the page of " << config.label << " did not load";
  return *window;
}

}  // namespace zelto::webshell::window_tests
