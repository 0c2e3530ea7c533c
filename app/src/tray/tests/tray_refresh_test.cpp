/*
 * Drives the tray state on one thread with an icon that records its calls and a poster that holds
 * each apply until run_all, so a test decides what happens between a request and its apply. A
 * view, an offer or a tick changes the shared state and requests a refresh. The request posts an
 * apply unless one is already scheduled or nothing has changed, and the apply calls the icon only
 * for the parts that differ from those last applied. A test must therefore call run_all before it
 * looks at the icon's records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/tray/tests/support/fake_tray.hpp"
#include "app/src/tray/tray_state.hpp"
#include "app/src/tray/tray_view.hpp"

namespace zelto::tray {
namespace {

using testing::FakePoster;
using testing::FakeTray;

std::vector<std::string> labels(const std::vector<TrayMenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.label);
  return out;
}

TEST(TrayMenuItems, StatusShowUpdateQuit) {
  using Items = std::vector<TrayMenuItem>;
  EXPECT_EQ(tray_menu_items(std::nullopt, UpdateOffer::none), (Items{{"Show", "show", true}, {"Quit", "quit", true}}));
  // A status text becomes a disabled first item, so it can be read but not chosen.
  EXPECT_EQ(tray_menu_items("Building your workspace\u2026", UpdateOffer::none),
            (Items{{"Building your workspace\u2026", "status", false}, {"Show", "show", true}, {"Quit", "quit", true}}));
  EXPECT_EQ(tray_menu_items(std::nullopt, UpdateOffer::restart),
            (Items{{"Show", "show", true}, {"Restart to update", "restart-update", true}, {"Quit", "quit", true}}));
  EXPECT_EQ(tray_menu_items("Syncing\u2026", UpdateOffer::install),
            (Items{{"Syncing\u2026", "status", false},
                   {"Show", "show", true},
                   {"Install update", "install-update", true},
                   {"Quit", "quit", true}}));
  EXPECT_EQ(update_offer_from_code(0), UpdateOffer::none);
  EXPECT_EQ(update_offer_from_code(1), UpdateOffer::restart);
  EXPECT_EQ(update_offer_from_code(2), UpdateOffer::install);
  // Codes outside 0 to 2, negative ones too, are taken as install and not as none.
  EXPECT_EQ(update_offer_from_code(7), UpdateOffer::install);
  EXPECT_EQ(update_offer_from_code(-1), UpdateOffer::install);
}

class TrayRefresh : public ::testing::Test {
 protected:
  // The order of these members matters: the state's initializer uses the icon and the poster, and
  // the state, which holds a function pointing into the poster, is destroyed before it.
  std::shared_ptr<FakeTray> icon_ = std::make_shared<FakeTray>();
  FakePoster poster_;
  std::shared_ptr<TrayState> state_ = testing::fake_tray_state(icon_, poster_);

  TrayView building(std::string tooltip) {
    return {std::move(tooltip), std::string(kBuildingStatus), TrayActivity::building};
  }
};

TEST_F(TrayRefresh, TheMenuFollowsTheActivityAndTheOffer) {
  tray_apply_view(state_, building("Zelto \u2014 reading 1 of 4"));
  poster_.run_all();
  ASSERT_EQ(icon_->menus.size(), 1u);
  EXPECT_EQ(labels(icon_->menus.back()), (std::vector<std::string>{"Building your workspace\u2026", "Show", "Quit"}));
  EXPECT_FALSE(icon_->menus.back()[0].enabled);

  tray_apply_view(state_, {"Zelto", std::nullopt, TrayActivity::idle});
  poster_.run_all();
  EXPECT_EQ(labels(icon_->menus.back()), (std::vector<std::string>{"Show", "Quit"}));

  tray_set_update_offer(state_, UpdateOffer::restart);
  poster_.run_all();
  EXPECT_EQ(labels(icon_->menus.back()), (std::vector<std::string>{"Show", "Restart to update", "Quit"}));
  EXPECT_EQ(icon_->menus.back()[1].id, "restart-update");

  // The count is compared and not the icon's calls, since the repeated offer must be dropped
  // before anything is posted.
  const std::size_t posts = poster_.posts();
  tray_set_update_offer(state_, UpdateOffer::restart);
  EXPECT_EQ(poster_.posts(), posts) << "the same offer again requests nothing";
}

TEST_F(TrayRefresh, TwoRequestsBeforeThePosterRunsGiveOneApplyWithTheLaterSnapshot) {
  state_->tooltip.exchange("Zelto \u2014 one");
  tray_request_refresh(state_);
  state_->tooltip.exchange("Zelto \u2014 two");
  tray_request_refresh(state_);
  // The second request finds an apply already scheduled and relies on it. That apply reads the
  // tooltip when it runs, so "one" never reaches the icon.
  EXPECT_EQ(poster_.posts(), 1u);
  poster_.run_all();
  EXPECT_EQ(icon_->take_calls(), (std::vector<std::string>{"tooltip Zelto \u2014 two"}));
}

TEST_F(TrayRefresh, ARequestEqualToTheLastAppliedPostsNothing) {
  tray_request_refresh(state_);  // the initial state is what the icon was made with
  EXPECT_EQ(poster_.posts(), 0u);
  state_->tooltip.exchange("Zelto \u2014 syncing");
  tray_request_refresh(state_);
  poster_.run_all();
  tray_request_refresh(state_);
  EXPECT_EQ(poster_.posts(), 1u);

  // A change made and undone before the apply runs ends as no call at all.
  state_->tooltip.exchange("Zelto \u2014 other");
  tray_request_refresh(state_);
  state_->tooltip.exchange("Zelto \u2014 syncing");
  tray_request_refresh(state_);
  icon_->take_calls();
  poster_.run_all();
  EXPECT_TRUE(icon_->take_calls().empty());
  tray_request_refresh(state_);
  // One post came from "syncing" and one from "other". The request that restored "syncing" joined
  // the scheduled apply, and the one just above equals what was last applied.
  EXPECT_EQ(poster_.posts(), 2u);
  state_->tooltip.exchange("Zelto \u2014 third");
  tray_request_refresh(state_);
  EXPECT_EQ(poster_.posts(), 3u) << "the scheduled flag was cleared";
}

TEST_F(TrayRefresh, AFrameChangeOnlySwapsTheIcon) {
  tray_apply_view(state_, building("Zelto \u2014 building your workspace"));
  poster_.run_all();
  // No icon call is expected, because the frame is still 0, as it was when the icon was made.
  EXPECT_EQ(icon_->take_calls(),
            (std::vector<std::string>{"tooltip Zelto \u2014 building your workspace",
                                      "menu [status|Building your workspace\u2026|off] [show|Show] [quit|Quit]"}));
  // The fixture's state has no animation task, so the test makes each tick by hand and the frame
  // moves only here.
  tray_animation_tick(state_);
  poster_.run_all();
  EXPECT_EQ(icon_->take_calls(), (std::vector<std::string>{"icon 1"}));
  tray_apply_view(state_, building("Zelto \u2014 reading 3 of 9"));
  poster_.run_all();
  // The status text is the same as before, so the menu is not sent again; only the tooltip
  // differs.
  EXPECT_EQ(icon_->take_calls(), (std::vector<std::string>{"tooltip Zelto \u2014 reading 3 of 9"}));
}

TEST_F(TrayRefresh, AFailedTooltipClearsTheFlagsSoTheNextRequestAppliesAgain) {
  icon_->fail_tooltip = true;
  state_->tooltip.exchange("Zelto \u2014 syncing");
  tray_request_refresh(state_);
  poster_.run_all();
  EXPECT_EQ(icon_->take_calls(), (std::vector<std::string>{"tooltip Zelto \u2014 syncing"}));
  icon_->fail_tooltip = false;
  tray_request_refresh(state_);
  // The second post shows two things: the failed apply is no longer marked as scheduled, and the
  // refused tooltip was not recorded as applied. Were it recorded, this request would look
  // unchanged and the icon would keep its old text.
  EXPECT_EQ(poster_.posts(), 2u);
  poster_.run_all();
  EXPECT_EQ(icon_->take_calls(), (std::vector<std::string>{"tooltip Zelto \u2014 syncing"}));
}

TEST_F(TrayRefresh, AMissingIconOrARefusedPostIsTriedAgainLater) {
  auto icon = state_->icon.exchange(nullptr);
  state_->tooltip.exchange("Zelto \u2014 syncing");
  tray_request_refresh(state_);
  // The apply runs with no icon to call, so it must not record the tooltip as applied.
  poster_.run_all();
  state_->icon.exchange(icon);
  poster_.refuse(true);
  tray_request_refresh(state_);
  poster_.refuse(false);
  tray_request_refresh(state_);
  // The poster counts refused posts too: one apply that met no icon, one refused and one accepted
  // make 3. The third shows that a refusal does not leave the refresh marked as scheduled, which
  // would block later requests.
  EXPECT_EQ(poster_.posts(), 3u);
  poster_.run_all();
  EXPECT_EQ(icon_->take_calls(), (std::vector<std::string>{"tooltip Zelto \u2014 syncing"}));
}

TEST_F(TrayRefresh, TheMenuIsBuiltFromTheCurrentStatusAndOffer) {
  tray_apply_view(state_, building("Zelto \u2014 building your workspace"));
  // Changed after the snapshot was taken, before the apply runs.
  state_->status.exchange(std::string(kSyncingStatus));
  state_->update_offer.exchange(UpdateOffer::install);
  poster_.run_all();
  // The new status and offer were stored without a request of their own, yet the first menu
  // already shows them: the apply reads both when it builds the menu, not when the view came in.
  EXPECT_EQ(labels(icon_->menus.front()), (std::vector<std::string>{"Syncing\u2026", "Show", "Install update", "Quit"}));
}

TEST_F(TrayRefresh, AnApplyCatchesUpWithARequestMadeWhileItRuns) {
  // The icon's own call requests a refresh (as a handler on the main thread might).
  class Reentrant final : public TrayBackend {
   public:
    std::weak_ptr<TrayState> state;  // the state owns its icon
    std::vector<std::string> tooltips;
    std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
      tooltips.push_back(tooltip);
      // Only the first call makes a new request, so the apply has just one more round to do.
      if (tooltips.size() == 1) {
        auto held = state.lock();
        held->tooltip.exchange("Zelto \u2014 second");
        tray_request_refresh(held);
      }
      return {};
    }
    std::expected<void, std::string> set_menu(std::span<const TrayMenuItem>) override { return {}; }
    std::expected<void, std::string> set_icon(std::size_t, const TrayImage&) override { return {}; }
  };
  auto icon = std::make_shared<Reentrant>();
  icon->state = state_;
  state_->icon.exchange(icon);
  state_->tooltip.exchange("Zelto \u2014 first");
  tray_request_refresh(state_);
  poster_.run_all();
  EXPECT_EQ(icon->tooltips, (std::vector<std::string>{"Zelto \u2014 first", "Zelto \u2014 second"}));
  // The request made inside the apply posts nothing; the running apply goes round again and picks
  // up "second" before it clears the flag.
  EXPECT_EQ(poster_.posts(), 1u);
  EXPECT_EQ(state_->refresh.get().last_applied->tooltip, "Zelto \u2014 second");
  EXPECT_FALSE(state_->refresh.get().scheduled);
}

TEST_F(TrayRefresh, MenuAndIconEvents) {
  std::vector<std::string> done;
  state_->actions.show_window = [&] { done.push_back("show"); };
  state_->actions.quit = [&] { done.push_back("quit"); };
  on_tray_menu_event(*state_, "install-update");  // no updater wired yet: nothing
  state_->update_actions.exchange(TrayUpdateActions{[&] { done.push_back("install"); }, [&] { done.push_back("restart"); }});
  for (const char* id : {"show", "install-update", "restart-update", "quit", "status", "other"}) {
    on_tray_menu_event(*state_, id);
  }
  // The ids "status" and "other" match no action and are passed over, as was the early
  // "install-update".
  EXPECT_EQ(done, (std::vector<std::string>{"show", "install", "restart", "quit"}));

  done.clear();
  using Kind = TrayIconEvent::Kind;
  // Each entry differs from the one accepted event, a left click on release, in its button, its
  // state or its kind. Reacting to the press as well would show the window twice for one click.
  const std::vector<TrayIconEvent> ignored = {
      {Kind::click, TrayMouseButton::right, TrayButtonState::up},
      {Kind::click, TrayMouseButton::middle, TrayButtonState::up},
      {Kind::click, TrayMouseButton::left, TrayButtonState::down},
      {Kind::double_click, TrayMouseButton::left, TrayButtonState::up},
      {Kind::enter, TrayMouseButton::left, TrayButtonState::up},
      {Kind::move, TrayMouseButton::left, TrayButtonState::up},
      {Kind::leave, TrayMouseButton::left, TrayButtonState::up},
  };
  for (const auto& event : ignored) on_tray_icon_event(*state_, event);
  EXPECT_TRUE(done.empty());
  on_tray_icon_event(*state_, {Kind::click, TrayMouseButton::left, TrayButtonState::up});
  EXPECT_EQ(done, (std::vector<std::string>{"show"}));
}

TEST_F(TrayRefresh, TheFrameCyclesOnTicksAndRestsWhenIdle) {
  tray_apply_view(state_, building("Zelto \u2014 building your workspace"));
  poster_.run_all();
  icon_->take_calls();
  std::vector<std::size_t> frames;
  for (int i = 0; i < 9; ++i) {
    tray_animation_tick(state_);
    frames.push_back(state_->frame.get());
  }
  // There are eight frames, so the eighth tick wraps from 7 to 0 and the ninth gives 1.
  EXPECT_EQ(frames, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 0, 1}));
  poster_.run_all();
  EXPECT_EQ(icon_->take_calls(), (std::vector<std::string>{"icon 1"})) << "coalesced into the newest frame";
  tray_apply_view(state_, {"Zelto", std::nullopt, TrayActivity::idle});
  EXPECT_EQ(state_->frame.get(), 0u);
  poster_.run_all();
  // The icon last got frame 1, so going back to 0 is a change and is sent, after the tooltip and
  // the menu.
  EXPECT_EQ(icon_->take_calls(), (std::vector<std::string>{"tooltip Zelto", "menu [show|Show] [quit|Quit]", "icon 0"}));
  tray_animation_tick(state_);  // a tick that comes late, after the idle view
  EXPECT_EQ(state_->frame.get(), 0u);
}

TEST_F(TrayRefresh, AnimationsOffKeepFrameZeroWhileTheMenuShowsTheActivity) {
  bool off = true;
  // The lambda reads the local variable by reference, so the test can switch the setting midway.
  state_->animations_off = [&] { return off; };
  // Starts from a frame in mid-cycle, so that the 0 below must come from the view resetting it and
  // not from the initial state.
  state_->frame.exchange(5);
  tray_apply_view(state_, building("Zelto \u2014 building your workspace"));
  EXPECT_EQ(state_->frame.get(), 0u);
  tray_animation_tick(state_);
  tray_animation_tick(state_);
  EXPECT_EQ(state_->frame.get(), 0u);
  poster_.run_all();
  EXPECT_EQ(labels(icon_->menus.back()), (std::vector<std::string>{"Building your workspace\u2026", "Show", "Quit"}));
  off = false;
  // The setting is asked again on a tick, so the figure moves once animations are back on, without
  // a new view.
  tray_animation_tick(state_);
  EXPECT_EQ(state_->frame.get(), 1u);
}

TEST_F(TrayRefresh, ABuildingViewEndsTheWindowShownMark) {
  state_->window_shown_since_build.store(true);
  // Syncing is work too, but it leaves the mark alone; only the building view below clears it.
  tray_apply_view(state_, {"Zelto \u2014 syncing", std::string(kSyncingStatus), TrayActivity::syncing});
  EXPECT_TRUE(state_->window_shown_since_build.load());
  tray_apply_view(state_, building("Zelto \u2014 building your workspace"));
  EXPECT_FALSE(state_->window_shown_since_build.load());
}

}  // namespace
}  // namespace zelto::tray
