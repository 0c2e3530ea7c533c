#pragma once
// The tray's shared state and the mechanism that carries its changes to the icon on the
// main thread. Any thread may change the state and ask for a refresh; the refresh takes
// a snapshot of what the icon should show and posts at most one apply at a time, which
// touches only what changed since the last applied snapshot. A request equal to the
// last applied snapshot posts nothing.
//
// Lock order: the refresh lock before any field lock; the tooltip lock is held while
// the update-offer lock is taken; every other lock is taken alone.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/src/lib/tray_status_sink.hpp"
#include "app/src/tray/tray_backend.hpp"
#include "app/src/tray/tray_frames.hpp"
#include "app/src/tray/tray_menu.hpp"
#include "kl/runtime/abortable_task.hpp"

namespace zelto::tray {

using lib::TrayActivity;

/// Runs a function on the main thread (queued, or at once when called there); false
/// when it cannot, and the function is dropped.
using MainThreadPoster = std::function<bool(std::move_only_function<void()> fn)>;

/// What the icon shows at one moment; equal when all four are (the tooltip byte for byte).
struct TraySnapshot {
  std::string tooltip;
  std::size_t frame = 0;
  TrayActivity activity = TrayActivity::idle;
  UpdateOffer offer = UpdateOffer::none;
  bool operator==(const TraySnapshot&) const = default;
};

/// What the menu and the icon do. Each may be empty (the item then does nothing).
struct TrayActions {
  /// Shows and focuses the main window.
  std::function<void()> show_window;
  /// Asks the program to end with code 0 (the program's quit guard applies).
  std::function<void()> quit;
};

/// The updater's two menu actions, wired by the updater's setup after the tray exists.
struct TrayUpdateActions {
  std::function<void()> install_update;
  std::function<void()> restart_into_update;
};

/// A value with its own lock.
template <class T>
struct Locked {
  mutable std::mutex mutex;
  T value{};

  T get() const {
    std::lock_guard lock(mutex);
    return value;
  }
  /// Stores `next` and answers the value it replaced.
  T exchange(T next) {
    std::lock_guard lock(mutex);
    std::swap(value, next);
    return next;
  }
};

/// The refresh record: idle (nothing scheduled), scheduled (an apply is posted or runs),
/// applying (inside the apply on the main thread).
struct TrayRefresh {
  std::optional<TraySnapshot> pending;
  std::optional<TraySnapshot> last_applied;
  bool scheduled = false;
  bool applying = false;
};

/// Made once by the tray's setup and never replaced.
struct TrayState {
  /// Decoded once; frame 0 is the resting image.
  TrayFrames frames;
  Locked<std::size_t> frame;
  Locked<TrayActivity> activity;
  Locked<std::optional<ovik_kl::engine::AbortableTask>> animation;
  Locked<std::string> tooltip;
  Locked<std::optional<std::string>> status;
  Locked<UpdateOffer> update_offer;
  Locked<TrayRefresh> refresh;
  std::atomic<bool> window_shown_since_build{false};

  /// The icon; null once it is gone (an apply then ends without touching anything).
  Locked<std::shared_ptr<TrayBackend>> icon;
  MainThreadPoster post_to_main;
  TrayActions actions;
  Locked<TrayUpdateActions> update_actions;
  /// Where the animation task runs; none: no task is started (a test steps the frames).
  std::optional<boost::asio::any_io_executor> executor;
  /// Whether the desktop's settings switch animations off, asked on every tick.
  std::function<bool()> animations_off;

  /// The initial state: frame 0, idle, no status, no offer, tooltip `title`, and `title`
  /// at frame 0, idle, no offer as the last applied snapshot (what the icon was made with).
  TrayState(TrayFrames frames, std::string title, MainThreadPoster poster);
};

/// Takes a snapshot and, unless an apply is already scheduled (which then takes the
/// newer snapshot) or it equals the last applied one, posts `tray_apply_pending`. A
/// failed post clears the flags. Any thread.
void tray_request_refresh(const std::shared_ptr<TrayState>& state);

/// Applies pending snapshots until none differs from the last applied one: the tooltip
/// when its text changed, the menu (from the current status and offer) when the
/// activity or the offer changed, the icon when the frame changed. A missing icon or a
/// failed call ends the apply and clears the flags, so the next request tries again.
/// Main thread.
void tray_apply_pending(TrayState& state);

/// Stores the offer; a changed one requests a refresh.
void tray_set_update_offer(const std::shared_ptr<TrayState>& state, UpdateOffer offer);

/// The menu item `item_id` was chosen: "show" shows the window, "install-update" and
/// "restart-update" go to the updater's actions, "quit" asks the program to end; other
/// ids are ignored. Main thread.
void on_tray_menu_event(TrayState& state, std::string_view item_id);

/// Only a released left button shows the window; every other event is ignored.
void on_tray_icon_event(TrayState& state, const TrayIconEvent& event);

}  // namespace zelto::tray
