#pragma once
// The page host's windows: there is none to show, and no browser behind the opener. Each
// URL the program hands the opener is written to standard output as one line
// "opened <url>", which the test that started the host reads and follows itself, as a
// browser would. Safe from any thread.

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "app/src/lib/window_interface.hpp"

namespace zelto::shell::page_host {

class HostWindow final : public lib::WindowInterface {
 public:
  std::expected<void, std::string> open_external_url(std::string_view url) override;
  void show_main_window() override {}

 private:
  std::mutex mutex_;
};

}  // namespace zelto::shell::page_host
