#include "app/src/shell/tests/page_host/host_window.hpp"

#include <cstdio>

namespace zelto::shell::page_host {

std::expected<void, std::string> HostWindow::open_external_url(std::string_view url) {
  // A line break inside the URL would split the line the test reads.
  if (url.find_first_of("\r\n") != std::string_view::npos) return std::unexpected(std::string("a URL with a line break"));
  const std::lock_guard lock(mutex_);
  std::fwrite("opened ", 1, 7, stdout);
  std::fwrite(url.data(), 1, url.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace zelto::shell::page_host
