/*
 * Reduces the sources to one view, stores it in the shared state and runs the figure's animation.
 * A working view starts a task whose ticks move the frame and ask for a refresh; an idle view
 * aborts it. The state owns the task, while the task holds only a weak pointer back. Each change
 * reaches the icon through the refresh request.
 */
#include "app/src/tray/tray_view.hpp"

#include <fmt/format.h>
#include <utility>

#include "kl/runtime/interval_timer.hpp"

namespace zelto::tray {

namespace {

constexpr std::string_view kDash = " \u2014 ";

bool is_build_reason(runner::Reason reason) {
  return reason == runner::Reason::first_build || reason == runner::Reason::retry;
}

// With no callback set, animations count as on.
bool animations_off(const TrayState& state) { return state.animations_off && state.animations_off(); }

}  // namespace

TrayView tray_view_for_sources(std::string_view title, std::span<const runner::SourceState> sources,
                               bool reveal_pending) {
  TrayView view;
  for (const runner::SourceState& source : sources) {
    if (!source.current) continue;
    const runner::RunFact& run = *source.current;
    const bool building = is_build_reason(run.reason);
    view.activity = building ? TrayActivity::building : TrayActivity::syncing;
    view.status = std::string(building ? kBuildingStatus : kSyncingStatus);
    const runner::Counts& counts = run.counts;
    // A total of 0 falls through to the plain text, so "reading 0 of 0" is not shown. With 3 read
    // of 10 listed, the tooltip ends in "reading 3 of 10".
    if (run.stage == runner::Stage::reading && counts.listed > 0) {
      view.tooltip = fmt::format("{}{}reading {} of {}", title, kDash, counts.read, counts.listed);
    } else if (run.stage == runner::Stage::synthesizing && counts.ai_to_read > 0) {
      view.tooltip = fmt::format("{}{}recognizing {} of {}", title, kDash, counts.ai_read, counts.ai_to_read);
    } else {
      view.tooltip = fmt::format("{}{}{}", title, kDash, building ? "building your workspace" : "syncing");
    }
    return view;
  }
  // From here on the view keeps its defaults, idle and without a status, and only the tooltip
  // differs.
  if (reveal_pending) {
    view.tooltip = fmt::format("{}{}workspace ready", title, kDash);
    return view;
  }
  for (const runner::SourceState& source : sources) {
    if (source.last && is_build_reason(source.last->reason) && source.last->outcome == runner::Outcome::failed) {
      view.tooltip = fmt::format("{}{}build paused", title, kDash);
      return view;
    }
  }
  view.tooltip = std::string(title);
  return view;
}

void tray_apply_view(const std::shared_ptr<TrayState>& state, const TrayView& view) {
  if (!state) return;
  // The fields are stored one by one, so a snapshot taken in between can mix old and new. The
  // refresh request at the end comes after all of them and puts that right.
  state->activity.exchange(view.activity);
  state->tooltip.exchange(view.tooltip);
  state->status.exchange(view.status);
  if (view.activity != TrayActivity::idle) {
    if (view.activity == TrayActivity::building) state->window_shown_since_build.store(false);
    if (animations_off(*state)) state->frame.exchange(0);
    if (state->executor) {
      // Held over both the test and the start, so two threads cannot start two animations.
      std::lock_guard lock(state->animation.mutex);
      if (!state->animation.value) {
        state->animation.value =
            ovik_kl::engine::spawn_abortable(*state->executor, tray_animation_task(std::weak_ptr<TrayState>(state)));
      }
    }
  } else {
    tray_stop_animation(*state);
  }
  tray_request_refresh(state);
}

void tray_stop_animation(TrayState& state) {
  {
    std::lock_guard lock(state.animation.mutex);
    if (state.animation.value) {
      state.animation.value->abort();
      state.animation.value.reset();
    }
  }
  // Done after the animation lock is released, which keeps the two locks from nesting.
  state.frame.exchange(0);
}

void tray_animation_tick(const std::shared_ptr<TrayState>& state) {
  if (!state) return;
  const TrayActivity activity = state->activity.get();
  {
    // The desktop's setting is read under the frame lock, so a tick never lands a moving
    // frame after the setting has turned animations off.
    std::lock_guard lock(state->frame.mutex);
    if (activity == TrayActivity::idle || animations_off(*state)) {
      state->frame.value = 0;
    } else {
      // Wraps after the last pose: 7 becomes 8 % 8 = 0.
      state->frame.value = (state->frame.value + 1) % kTrayFrameCount;
    }
  }
  tray_request_refresh(state);
}

boost::asio::awaitable<void> tray_animation_task(std::weak_ptr<TrayState> weak) {
  std::optional<ovik_kl::engine::IntervalTimer> timer;
  {
    // The strong pointer ends with this block, so the task does not keep the state alive while it
    // waits.
    auto state = weak.lock();
    if (!state || !state->executor) co_return;
    timer.emplace(*state->executor, kTrayAnimationPeriod);
  }
  // The first tick moves nothing; the figure steps from the second one on.
  auto first = timer->tick();
  co_await std::move(first);
  for (;;) {
    auto tick = timer->tick();
    co_await std::move(tick);
    auto state = weak.lock();
    if (!state) co_return;
    tray_animation_tick(state);
  }
}

}  // namespace zelto::tray
