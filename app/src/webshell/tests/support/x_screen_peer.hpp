#pragma once
// The X screen as a window manager would see it, for tests of what a program asks the
// desktop to do with its windows when no window manager runs: the toplevels of a
// process, whether they are mapped, how they ask to start, their titles, and the
// requests sent to the root window (a minimise is a WM_CHANGE_STATE message there). It
// selects SubstructureNotify on the root, never the redirect a window manager holds, so
// windows still map by themselves. Its own connection to the screen; any one thread.

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelto::webshell::testing {

class XScreenPeer {
 public:
  /// Connects to DISPLAY; `connected` tells whether that worked.
  XScreenPeer();
  ~XScreenPeer();
  XScreenPeer(const XScreenPeer&) = delete;
  XScreenPeer& operator=(const XScreenPeer&) = delete;

  bool connected() const { return display_ != nullptr; }

  /// The root's viewable children whose _NET_WM_PID is `pid`: the toplevels the process
  /// shows (GDK's leader window carries the pid too, but is never mapped).
  std::vector<unsigned long> shown_windows_of(pid_t pid);
  /// Whether `window` is viewable (mapped, and so are its ancestors).
  bool viewable(unsigned long window);
  /// Whether WM_HINTS asks the window manager to map `window` minimised.
  bool starts_minimized(unsigned long window);
  /// _NET_WM_NAME (UTF-8).
  std::string title(unsigned long window);
  /// What the desktop's close button sends: WM_PROTOCOLS with WM_DELETE_WINDOW.
  void request_close(unsigned long window);
  /// The WM_CHANGE_STATE requests to IconicState for `window` seen so far (reads what
  /// has arrived first).
  std::size_t minimize_requests(unsigned long window);

 private:
  void read_arrived();

  void* display_ = nullptr;
  std::vector<unsigned long> minimized_;
};

}  // namespace zelto::webshell::testing
