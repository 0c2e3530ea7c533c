#pragma once
// A tray icon that records every call, and a main-thread poster that queues what it is
// given until the test runs it, for the tray's tests and benchmark.

#include <cstddef>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/tray/tray_state.hpp"

namespace zelto::tray::testing {

class FakeTray final : public TrayBackend {
 public:
  std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
    calls.push_back("tooltip " + tooltip);
    if (fail_tooltip) return std::unexpected(std::string("the tooltip was refused"));
    return {};
  }
  std::expected<void, std::string> set_menu(std::span<const TrayMenuItem> items) override {
    std::string line = "menu";
    for (const TrayMenuItem& item : items) line += fmt::format(" [{}|{}{}]", item.id, item.label, item.enabled ? "" : "|off");
    calls.push_back(line);
    menus.emplace_back(items.begin(), items.end());
    return {};
  }
  std::expected<void, std::string> set_icon(std::size_t frame, const TrayImage&) override {
    calls.push_back(fmt::format("icon {}", frame));
    return {};
  }

  std::vector<std::string> take_calls() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
  std::vector<std::vector<TrayMenuItem>> menus;
  bool fail_tooltip = false;
};

/// Queues posted functions; thread-safe, so several threads may post at once.
class FakePoster {
 public:
  MainThreadPoster poster() {
    return [this](std::move_only_function<void()> fn) {
      std::lock_guard lock(mutex_);
      ++posts_;
      if (refuse_) return false;
      queue_.push_back(std::move(fn));
      return true;
    };
  }
  /// Runs what is queued, including what the runs queue.
  void run_all() {
    for (;;) {
      std::move_only_function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  std::size_t posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  void refuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t posts_ = 0;
  bool refuse_ = false;
};

/// Eight one-pixel frames, each with its own grey.
inline TrayFrames fake_frames() {
  TrayFrames frames;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto grey = static_cast<std::uint8_t>(i * 30);
    frames[i] = TrayImage{1, 1, {grey, grey, grey, 255}};
  }
  return frames;
}

/// A tray state over `icon` and `poster`, titled "Zelto", without an animation task.
inline std::shared_ptr<TrayState> fake_tray_state(std::shared_ptr<FakeTray> icon, FakePoster& poster) {
  auto state = std::make_shared<TrayState>(fake_frames(), "Zelto", poster.poster());
  state->icon.exchange(std::move(icon));
  state->animations_off = [] { return false; };
  return state;
}

}  // namespace zelto::tray::testing
