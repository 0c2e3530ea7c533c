#pragma once
// A stand-in for the shell's windows that records what it was asked to do.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/lib/window_interface.hpp"

namespace zelto::testing {

class RecordingWindow final : public lib::WindowInterface {
 public:
  std::expected<void, std::string> open_external_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    if (opener_failure_) return std::unexpected(*opener_failure_);
    return {};
  }

  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shows_;
  }

  /// From now on the opener fails with `text`.
  void fail_opening_with(std::string text) {
    std::lock_guard lock(mutex_);
    opener_failure_ = std::move(text);
  }

  std::vector<std::string> opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  int main_window_shows() const {
    std::lock_guard lock(mutex_);
    return shows_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> opener_failure_;
  int shows_ = 0;
};

}  // namespace zelto::testing
