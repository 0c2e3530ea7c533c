#pragma once
// Whether the desktop shows a tray: a status notifier watcher owns its name on the
// session bus. Without one the tray icon is seen nowhere, so a window put away into the
// tray could not be brought back; the main window asks this before it hides.

#include <atomic>
#include <memory>

namespace zelto::tray {

/// The watch of the watcher's name, on the main loop: a watcher that appears or goes
/// after the start changes the answer. Made and ended on the main thread.
class TrayHostWatch {
 public:
  /// Reads the answer at once (a blocking bus call), so the start's own decisions have
  /// it, then follows the name. Logs once per process that the desktop shows no tray
  /// when no watcher is there.
  static std::shared_ptr<TrayHostWatch> start();

  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;
  ~TrayHostWatch();

  /// Whether a watcher owns its name now; any thread.
  bool present() const { return present_.load(); }

  /// What the watch saw: the name got an owner, or lost it. Main thread.
  void set_present(bool present);

 private:
  TrayHostWatch() = default;

  std::atomic<bool> present_{false};
  unsigned watch_id_ = 0;
};

}  // namespace zelto::tray
