#pragma once
// The blocking error box through which the program tells the person why it will not
// open their data. The desktop shell implements it with a native message dialog on
// its main thread; code below the shell only holds this interface, and the
// command-line tool and the tests use the recording one.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::lib {

class RefusalDialog {
 public:
  virtual ~RefusalDialog() = default;
  /// Shows a modal box of the error level with `title`, `text` as its plain message
  /// (no markup) and a single OK button, and returns once it has been dismissed; what
  /// the person chose is not reported. An implementation that runs the box on another
  /// thread blocks the caller until then, so the caller must never be the thread that
  /// runs the box.
  virtual void show(std::string_view title, std::string_view text) = 0;
};

/// Shows the box through `dialog`.
void show_refusal_dialog(RefusalDialog& dialog, std::string_view title, std::string_view text);

/// Keeps every box it is asked to show, in order, and returns at once. Any thread may
/// call it.
class RecordingRefusalDialog final : public RefusalDialog {
 public:
  struct Shown {
    std::string title;
    std::string text;
    friend bool operator==(const Shown&, const Shown&) = default;
  };

  void show(std::string_view title, std::string_view text) override;
  /// The boxes shown so far.
  std::vector<Shown> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

}  // namespace zelto::lib
