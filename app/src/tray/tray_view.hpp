#pragma once
// What the tray shows for the runner's sources (the tooltip with the title and the
// current run's progress, the menu's status line, the activity), how such a view is
// stored in the tray's state, and the animation that steps the figure every 200 ms
// while the sources work.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/tray/tray_state.hpp"
#include "connectors/runner/source_state.hpp"

namespace zelto::tray {

inline constexpr std::string_view kBuildingStatus = "Building your workspace\u2026";
inline constexpr std::string_view kSyncingStatus = "Syncing\u2026";
inline constexpr std::chrono::milliseconds kTrayAnimationPeriod{200};

struct TrayView {
  std::string tooltip;
  /// The menu's disabled first line: present exactly when the activity is not idle.
  std::optional<std::string> status;
  TrayActivity activity = TrayActivity::idle;
  bool operator==(const TrayView&) const = default;
};

/// Pure. The first source in list order with a run in flight decides: building for a
/// first build or a retry, else syncing; the tooltip is `title` + " — " + "reading R of
/// L" (stage reading, L above 0), "recognizing A of T" (stage synthesizing, T above 0),
/// or "building your workspace" / "syncing". With no run in flight: `title` + " —
/// workspace ready" when `reveal_pending`, + " — build paused" when a source's last run
/// is a failed first build or retry, else `title` alone.
TrayView tray_view_for_sources(std::string_view title, std::span<const runner::SourceState> sources,
                               bool reveal_pending);

/// Stores the activity, the tooltip and the status (one lock at a time); a building view
/// clears window_shown_since_build; a working view puts the frame on 0 when animations
/// are off and starts the animation unless it runs; an idle view stops it. Then
/// requests a refresh. Nothing without a state.
void tray_apply_view(const std::shared_ptr<TrayState>& state, const TrayView& view);

/// Aborts the animation task, if any, and puts the figure back on frame 0.
void tray_stop_animation(TrayState& state);

/// One tick of the animation: frame 0 while idle or with animations off, else the next
/// frame (modulo 8); then a refresh.
void tray_animation_tick(const std::shared_ptr<TrayState>& state);

/// Ticks every 200 ms until aborted or until the state is gone.
boost::asio::awaitable<void> tray_animation_task(std::weak_ptr<TrayState> state);

}  // namespace zelto::tray
