/*
 * Looks at other programs' windows through a separate X connection and asks them to close. The
 * constructor opens the connection and selects events about the root's children; without a
 * connection the queries answer empty, false or zero. Window properties and states are read from
 * the server at each call. Minimise requests come as events instead: they wait in Xlib's queue
 * until a count is asked for, then go into a list that grows for the life of the object.
 */
#include "app/src/webshell/tests/support/x_screen_peer.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace zelto::webshell::testing {

namespace {

// The header holds the connection as void*, so it needs no Xlib include; this gives the type back.
Display* x(void* display) { return static_cast<Display*>(display); }

// One property's items of format 32 (XGetWindowProperty hands them as longs).
std::vector<unsigned long> property_longs(Display* display, Window window, Atom property, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  // The length counts 32-bit units, so at most 64 items are read. A property of another type still
  // answers Success but with no items, and a missing one has format 0; both end as an empty
  // vector.
  if (XGetWindowProperty(display, window, property, 0, 64, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    items.assign(longs, longs + count);
  }
  // Xlib may hand over a buffer even when there are no items, so it is freed outside the branch
  // above.
  if (data != nullptr) XFree(data);
  return items;
}

}  // namespace

XScreenPeer::XScreenPeer() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  display_ = display;
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // Waits until the server has handled the selection, so a request sent to the root after the
  // constructor returns is not missed.
  XSync(display, False);
}

XScreenPeer::~XScreenPeer() {
  if (display_ != nullptr) XCloseDisplay(x(display_));
}

std::vector<unsigned long> XScreenPeer::shown_windows_of(pid_t pid) {
  std::vector<unsigned long> found;
  if (!connected()) return found;
  Display* display = x(display_);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // With no window manager to reparent them, toplevels are direct children of the root, so one
  // level of the tree is enough.
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return found;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  for (unsigned int i = 0; i < count; ++i) {
    const auto pids = property_longs(display, children[i], pid_atom, XA_CARDINAL);
    // A window without the property gives an empty vector, so the size is tested before the first
    // item is read.
    if (pids.size() == 1 && static_cast<pid_t>(pids[0]) == pid && viewable(children[i])) {
      found.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool XScreenPeer::viewable(unsigned long window) {
  if (!connected()) return false;
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x(display_), window, &attributes) != 0 && attributes.map_state == IsViewable;
}

bool XScreenPeer::starts_minimized(unsigned long window) {
  if (!connected()) return false;
  XWMHints* hints = XGetWMHints(x(display_), window);
  if (hints == nullptr) return false;
  // initial_state means something only when StateHint is set in the flags.
  const bool iconic = (hints->flags & StateHint) != 0 && hints->initial_state == IconicState;
  XFree(hints);
  return iconic;
}

std::string XScreenPeer::title(unsigned long window) {
  if (!connected()) return {};
  Display* display = x(display_);
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // 1024 units of 32 bits allow a title of up to 4096 bytes; for format 8 the count is in bytes.
  if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &actual, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 8) {
    text.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return text;
}

void XScreenPeer::request_close(unsigned long window) {
  if (!connected()) return;
  Display* display = x(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever that client has selected.
  XSendEvent(display, window, False, NoEventMask, &event);
  // Without the flush the message could stay in Xlib's output buffer, as nothing here waits for a
  // reply.
  XFlush(display);
}

std::size_t XScreenPeer::minimize_requests(unsigned long window) {
  read_arrived();
  return static_cast<std::size_t>(std::ranges::count(minimized_, window));
}

void XScreenPeer::read_arrived() {
  if (!connected()) return;
  Display* display = x(display_);
  const Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
  // XNextEvent blocks on an empty queue, so XPending is asked before each read. Events of other
  // kinds are taken off the queue and dropped.
  while (XPending(display) > 0) {
    XEvent event{};
    XNextEvent(display, &event);
    if (event.type == ClientMessage && event.xclient.message_type == change_state &&
        event.xclient.data.l[0] == IconicState) {
      // The message goes to the root, but its window field names the window to minimise.
      minimized_.push_back(event.xclient.window);
    }
  }
}

}  // namespace zelto::webshell::testing
