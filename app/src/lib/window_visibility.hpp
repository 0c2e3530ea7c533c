#pragma once
// Whether the person can see the main window now, for the layers below the shell that
// act differently when it is hidden in the tray. The shell implements it.

namespace zelto::lib {

class WindowVisibility {
 public:
  virtual ~WindowVisibility() = default;
  /// True when the main window exists and reports itself visible; a missing window or a
  /// failed query gives false. May be called from any thread.
  virtual bool is_main_window_visible() const = 0;
};

}  // namespace zelto::lib
