/*
 * Keeps one flag in step with the owner of the watcher's bus name. A blocking query sets it first,
 * then GLib's two callbacks pass later changes to the same setter, which also does the logging.
 */
#include "app/src/tray/tray_host.hpp"

#include <gio/gio.h>

#include "app/src/tray/desktop_tray.hpp"
#include "app/src/tray/status_notifier.hpp"
#include "kl/core/trace.hpp"

namespace zelto::tray {

namespace {

// Once per process: a panel that restarts must not repeat it.
void log_no_tray_once() {
  static std::atomic<bool> logged{false};
  // The exchange lets exactly one caller through, even if two arrive together.
  if (logged.exchange(true)) return;
  ovik_kl::tracing_logger(kTrayLogTarget)
      ->warn("the desktop shows no tray (no status notifier watcher is on the session bus): the window's close "
             "button minimises it until a tray appears");
}

void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer watch) {
  static_cast<TrayHostWatch*>(watch)->set_present(true);
}

void on_vanished(GDBusConnection*, const gchar*, gpointer watch) {
  static_cast<TrayHostWatch*>(watch)->set_present(false);
}

}  // namespace

std::shared_ptr<TrayHostWatch> TrayHostWatch::start() {
  std::shared_ptr<TrayHostWatch> watch(new TrayHostWatch());
  watch->set_present(status_notifier_watcher_present());
  // The watch holds a plain pointer: the destructor ends the watch before the object goes.
  watch->watch_id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kStatusNotifierWatcherName.data(),
                                      G_BUS_NAME_WATCHER_FLAGS_NONE, &on_appeared, &on_vanished, watch.get(), nullptr);
  return watch;
}

TrayHostWatch::~TrayHostWatch() {
  // The id is still 0 if the watch was never registered, and then there is nothing to end.
  if (watch_id_) g_bus_unwatch_name(watch_id_);
}

void TrayHostWatch::set_present(bool present) {
  // The old value tells a real appearance from a repeated one. During the first query the id is
  // still 0, so a watcher found at the start is not logged as newly arrived.
  const bool was = present_.exchange(present);
  if (!present) {
    log_no_tray_once();
  } else if (!was && watch_id_) {
    ovik_kl::tracing_logger(kTrayLogTarget)->info("a status notifier watcher is on the session bus: the tray is shown");
  }
}

}  // namespace zelto::tray
