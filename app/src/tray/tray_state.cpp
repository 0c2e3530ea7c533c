/*
 * Carries state changes from any thread to the tray icon on the main thread. A request compares a
 * snapshot with the last applied one and posts an apply; requests made meanwhile only replace the
 * pending snapshot, so a burst ends in its newest state. The refresh lock guards this record and
 * is released during the icon calls. Menu and icon events go the other way, into the stored
 * actions.
 */
#include "app/src/tray/tray_state.hpp"

#include <utility>

namespace zelto::tray {

namespace {

// Called with the refresh lock held, so the field locks come after it.
TraySnapshot take_snapshot(const TrayState& state) {
  TraySnapshot snapshot;
  snapshot.activity = state.activity.get();
  snapshot.frame = snapshot.activity == TrayActivity::idle ? 0 : state.frame.get();
  // The frame later indexes the decoded pictures, so it must stay below their count.
  if (snapshot.frame >= kTrayFrameCount) snapshot.frame = 0;
  std::lock_guard tooltip(state.tooltip.mutex);
  snapshot.tooltip = state.tooltip.value;
  snapshot.offer = state.update_offer.get();
  return snapshot;
}

void clear_refresh_flags(TrayState& state) {
  std::lock_guard lock(state.refresh.mutex);
  state.refresh.value.scheduled = false;
  state.refresh.value.applying = false;
}

// Touches only what differs from `last`; the menu is built from the status and offer
// as they are now, which a later snapshot may not have caught up with yet.
std::expected<void, std::string> apply_one(TrayState& state, TrayBackend& icon, const TraySnapshot& next,
                                           const std::optional<TraySnapshot>& last) {
  if (!last || last->tooltip != next.tooltip) {
    if (auto set = icon.set_tooltip(next.tooltip); !set) return set;
  }
  // An animation tick changes only the frame, so it does not rebuild the menu.
  if (!last || last->activity != next.activity || last->offer != next.offer) {
    const auto status = state.status.get();
    const auto offer = state.update_offer.get();
    const auto items = tray_menu_items(status, offer);
    if (auto set = icon.set_menu(items); !set) return set;
  }
  if (!last || last->frame != next.frame) {
    if (auto set = icon.set_icon(next.frame, state.frames[next.frame]); !set) return set;
  }
  return {};
}

}  // namespace

TrayState::TrayState(TrayFrames decoded, std::string title, MainThreadPoster poster)
    : frames(std::move(decoded)), post_to_main(std::move(poster)) {
  // Copied here before the next line moves the title away.
  tooltip.value = title;
  refresh.value.last_applied = TraySnapshot{std::move(title), 0, TrayActivity::idle, UpdateOffer::none};
}

void tray_request_refresh(const std::shared_ptr<TrayState>& state) {
  if (!state) return;
  {
    std::lock_guard lock(state->refresh.mutex);
    TrayRefresh& refresh = state->refresh.value;
    TraySnapshot snapshot = take_snapshot(*state);
    if (refresh.scheduled) {
      refresh.pending = std::move(snapshot);
      return;
    }
    // A snapshot left pending by a failed post or apply skips this exit; the apply then drops it
    // if nothing differs.
    if (!refresh.pending && snapshot == refresh.last_applied) return;
    refresh.pending = std::move(snapshot);
    refresh.scheduled = true;
  }
  // Posted outside the lock: the poster may run the function at once, and the apply takes the same
  // non-recursive mutex. The captured pointer keeps the state alive until the function has run.
  const bool posted = state->post_to_main && state->post_to_main([state] { tray_apply_pending(*state); });
  if (!posted) clear_refresh_flags(*state);
}

void tray_apply_pending(TrayState& state) {
  TraySnapshot next;
  std::optional<TraySnapshot> last;
  {
    std::lock_guard lock(state.refresh.mutex);
    TrayRefresh& refresh = state.refresh.value;
    if (refresh.applying) return;
    // The state may have changed back before the apply ran, as with a frame going 0, 1, 0.
    if (!refresh.pending || *refresh.pending == refresh.last_applied) {
      refresh.pending.reset();
      refresh.scheduled = false;
      return;
    }
    refresh.applying = true;
    next = std::move(*refresh.pending);
    refresh.pending.reset();
    last = refresh.last_applied;
  }
  for (;;) {
    // Read anew in each round; the local copy keeps the icon alive through the calls even if the
    // state lets go of it.
    std::shared_ptr<TrayBackend> icon = state.icon.get();
    if (!icon || !apply_one(state, *icon, next, last)) {
      // The snapshot is dropped and the last applied one kept, so the next request
      // finds the difference again.
      clear_refresh_flags(state);
      return;
    }
    std::lock_guard lock(state.refresh.mutex);
    TrayRefresh& refresh = state.refresh.value;
    refresh.last_applied = next;
    // A newer snapshot came in during the icon calls. With frame 2 last, 3 just applied and 5
    // pending, the next round compares 5 with 3. The flags stay set, so no second apply is posted.
    if (refresh.pending && *refresh.pending != next) {
      last = std::move(next);
      next = std::move(*refresh.pending);
      refresh.pending.reset();
      continue;
    }
    refresh.pending.reset();
    refresh.applying = false;
    refresh.scheduled = false;
    return;
  }
}

void tray_set_update_offer(const std::shared_ptr<TrayState>& state, UpdateOffer offer) {
  if (!state) return;
  // The exchange compares and stores under one lock, so of two threads setting the same new offer
  // only one asks for a refresh.
  if (state->update_offer.exchange(offer) != offer) tray_request_refresh(state);
}

void on_tray_menu_event(TrayState& state, std::string_view item_id) {
  // The action is copied out and run after the updater actions' lock is released, so it may
  // replace those actions without a deadlock.
  std::function<void()> action;
  if (item_id == kShowItemId) {
    action = state.actions.show_window;
  } else if (item_id == kQuitItemId) {
    action = state.actions.quit;
  } else if (item_id == kInstallUpdateItemId) {
    action = state.update_actions.get().install_update;
  } else if (item_id == kRestartUpdateItemId) {
    action = state.update_actions.get().restart_into_update;
  }
  if (action) action();
}

void on_tray_icon_event(TrayState& state, const TrayIconEvent& event) {
  if (event.kind != TrayIconEvent::Kind::click || event.button != TrayMouseButton::left ||
      event.state != TrayButtonState::up) {
    return;
  }
  if (state.actions.show_window) state.actions.show_window();
}

}  // namespace zelto::tray
