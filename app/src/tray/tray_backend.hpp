#pragma once
// The seam between the tray's state and the desktop's tray: one icon with a tooltip, a
// menu and an image, and the events it reports back. The desktop's backends (a status
// notifier item of our own, or the appindicator library) live behind it; tests use a
// fake that records every call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/tray/tray_menu.hpp"

namespace zelto::tray {

/// A picture of the icon: `width` x `height` pixels, 8-bit RGBA (not premultiplied),
/// rows from the top.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const TrayImage&) const = default;
};

enum class TrayMouseButton { left, middle, right };
enum class TrayButtonState { up, down };

/// What happened on the icon. Only a click carries a button and its state.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  TrayMouseButton button = TrayMouseButton::left;
  TrayButtonState state = TrayButtonState::up;
};

/// Where the icon reports its events; called on the main thread.
struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent& event)> on_icon;
};

/// How an icon is made. The menu does not open on a left click; the image is a template
/// (a white figure on a transparent ground that the desktop may tint).
struct TrayIconSpec {
  std::string id;
  /// Every frame the icon will show, so a backend that needs files can write them once.
  std::span<const TrayImage> frames;
  std::size_t frame = 0;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  TrayHandlers handlers;
};

/// One icon in the desktop's tray. Main thread only. A failed call leaves the icon as
/// it was and answers the reason.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  virtual std::expected<void, std::string> set_tooltip(const std::string& tooltip) = 0;
  virtual std::expected<void, std::string> set_menu(std::span<const TrayMenuItem> items) = 0;
  /// `frame` is the index of `image` among the animation's frames.
  virtual std::expected<void, std::string> set_icon(std::size_t frame, const TrayImage& image) = 0;
};

}  // namespace zelto::tray
