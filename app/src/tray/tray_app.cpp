/*
 * Installs the tray in an application and gives the rest of the program functions that need only
 * that application. Setup registers two managed objects, the tray state and the watch on the
 * desktop's tray; later calls look these up and pass the work to the state's own functions, so
 * setup has to come first. Views arrive either through the sink, for each list of sources, or when
 * the window is shown. Both paths consult the state's window-shown flag, which keeps a finished
 * hint from returning.
 */
#include "app/src/tray/tray_app.hpp"

#include <utility>

#include "app/src/context/app_title.hpp"
#include "app/src/sources/source_events.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/tray/animation_setting.hpp"
#include "app/src/tray/appindicator_tray.hpp"
#include "app/src/tray/desktop_tray.hpp"
#include "app/src/tray/tray_host.hpp"
#include "app/src/world/context_state.hpp"
#include "connectors/runner/runner.hpp"

namespace zelto::tray {

namespace {

// Holds the state strongly and a title fixed at creation. The activity handed in is ignored, since
// the view derives its own from the sources.
class TraySourcesSink final : public lib::TrayStatusSink {
 public:
  TraySourcesSink(std::shared_ptr<TrayState> state, std::string title) : state_(std::move(state)), title_(std::move(title)) {}

  // The feed reads the pending-reveal flag only when the activity changes; a window shown
  // since then has ended the hint, so the flag counts only while it has not been shown.
  void apply_sources(TrayActivity, std::span<const runner::SourceState> sources, bool reveal_pending) override {
    const bool pending = reveal_pending && !state_->window_shown_since_build.load();
    tray_apply_view(state_, tray_view_for_sources(title_, sources, pending));
  }

 private:
  std::shared_ptr<TrayState> state_;
  std::string title_;
};

std::string product_name(const webshell::App& app) {
  const std::string& name = app.config().product_name;
  return name.empty() ? std::string(context::kDefaultProductName) : name;
}

}  // namespace

// Works from the fixed icon id alone, so it needs neither the application nor a registered state.
void tray_remove_frame_files() { remove_appindicator_frame_folder(kTrayIconId); }

std::string tray_program_title(const webshell::App& app) {
  // May be null when no context is registered. The local pointer keeps the context alive while
  // app_title reads it through the raw pointer below.
  auto context_state = app.states().try_get<world::ContextState>();
  context::TitleSource source;
  source.identifier = app.config().identifier;
  if (!app.config().product_name.empty()) source.product_name = app.config().product_name;
  source.context = context_state.get();
  return context::app_title(source);
}

// Every step that reports an error comes before the first manage() call, so a failed setup leaves
// nothing registered.
std::expected<void, std::string> tray_setup(const webshell::App& app, TraySetup setup) {
  auto frames = decode_tray_frames();
  if (!frames) return std::unexpected(std::move(frames.error()));
  const std::string title = tray_program_title(app);
  MainThreadPoster poster = setup.post_to_main ? std::move(setup.post_to_main)
                                               : MainThreadPoster([app](std::move_only_function<void()> fn) {
                                                   return app.run_on_main(std::move(fn));
                                                 });
  auto state = std::make_shared<TrayState>(std::move(*frames), title, std::move(poster));
  state->actions = std::move(setup.actions);
  state->executor = std::move(setup.executor);
  state->animations_off = setup.animations_off ? std::move(setup.animations_off)
                                               : std::function<bool()>([] { return desktop_animations_off(); });

  TrayIconSpec spec;
  spec.id = std::string(kTrayIconId);
  // A view into the state's frames, not the local ones, which were moved from above. The icon may
  // use it for as long as the state exists.
  spec.frames = state->frames;
  spec.frame = 0;
  spec.tooltip = title;
  spec.menu = tray_menu_items(std::nullopt, UpdateOffer::none);
  // The icon's handlers reach the state weakly: the state owns the icon.
  std::weak_ptr<TrayState> weak = state;
  spec.handlers.on_menu = [weak](std::string_view id) {
    if (auto held = weak.lock()) on_tray_menu_event(*held, id);
  };
  spec.handlers.on_icon = [weak](const TrayIconEvent& event) {
    if (auto held = weak.lock()) on_tray_icon_event(*held, event);
  };
  TrayBackendFactory make_icon = setup.make_icon ? std::move(setup.make_icon)
                                                 : TrayBackendFactory([](const TrayIconSpec& icon_spec)
                                                                          -> std::expected<std::shared_ptr<TrayBackend>, std::string> {
                                                     // The result also tells which kind of tray was made;
                                                     // only the backend is passed on.
                                                     auto made = create_desktop_tray(icon_spec);
                                                     if (!made) return std::unexpected(std::move(made.error()));
                                                     return std::move(made->backend);
                                                   });
  std::shared_ptr<TrayHostWatch> host = TrayHostWatch::start();
  auto icon = make_icon(spec);
  if (!icon) return std::unexpected(std::move(icon.error()));
  // The icon goes in before the state is registered, so whoever looks the state up afterwards
  // finds it complete.
  state->icon.exchange(std::move(*icon));
  app.manage(std::move(state));
  app.manage(std::move(host));
  return {};
}

bool tray_desktop_shows_tray(const webshell::App& app) {
  auto host = app.states().try_get<TrayHostWatch>();
  return host && host->present();
}

std::shared_ptr<TrayState> managed_tray(const webshell::App& app) { return app.states().try_get<TrayState>(); }

void tray_request_refresh(const webshell::App& app) { tray_request_refresh(managed_tray(app)); }

void tray_set_update_offer(const webshell::App& app, UpdateOffer offer) { tray_set_update_offer(managed_tray(app), offer); }

void tray_set_update_actions(const webshell::App& app, TrayUpdateActions actions) {
  // Replaces both updater actions in one exchange, so a menu event does not meet a mix of old and
  // new.
  if (auto state = managed_tray(app)) state->update_actions.exchange(std::move(actions));
}

void tray_apply_view(const webshell::App& app, const TrayView& view) { tray_apply_view(managed_tray(app), view); }

bool tray_reveal_pending(const webshell::App& app) {
  // The flag outranks the database: once the window was shown, a stored pending reveal no longer
  // counts.
  if (auto state = managed_tray(app); state && state->window_shown_since_build.load()) return false;
  auto db = app.states().try_get<store::StateDb>();
  return db && sources::tray_reveal_pending(*db);
}

void tray_note_window_shown(const webshell::App& app) {
  auto state = managed_tray(app);
  // Must come before the view is made: tray_reveal_pending below reads this flag, and a store
  // after it could bring "workspace ready" back into the tooltip.
  if (state) state->window_shown_since_build.store(true);
  auto runner = app.states().try_get<runner::Runner>();
  if (!runner) {
    tray_request_refresh(state);
    return;
  }
  const auto sources = runner->sources_snapshot();
  // Uses the full program title, whereas the sink's views carry the product name only.
  tray_apply_view(state, tray_view_for_sources(tray_program_title(app), sources, tray_reveal_pending(app)));
}

std::shared_ptr<lib::TrayStatusSink> tray_status_sink(const webshell::App& app) {
  auto state = managed_tray(app);
  if (!state) return nullptr;
  // The sink shares ownership of the state, so it can still apply views as long as the feed holds
  // it.
  return std::make_shared<TraySourcesSink>(std::move(state), product_name(app));
}

}  // namespace zelto::tray
