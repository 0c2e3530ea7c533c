#pragma once
// The program's windows, named by a text label, each holding one web view of the page.
// A Window is a handle: it names its window by label and finds it again at each
// operation, so a handle to a window that is gone answers an error and does nothing.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

namespace zelto::webshell {

namespace detail {
struct AppCore;
}

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

/// What a window is created with. `url` is a path of the page's asset scheme
/// ("index.html" is the page's start) or an absolute URL; a window loads only the
/// program's own origin and about:blank (see navigation_policy.hpp), so any other URL is
/// refused. A window is visible at creation unless `visible` is false. Sizes are logical
/// pixels of the inner (content) area.
struct WindowConfig {
  std::string label;
  std::string url = "index.html";
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool visible = true;
  bool resizable = true;
};

/// How strongly a window asks for the person's attention. On this desktop both set the
/// window's urgency hint, which the window drops when it gets the focus.
enum class AttentionKind { critical, informational };

/// Handed to the close-requested handlers: one of them may keep the window open.
class CloseRequestApi {
 public:
  void prevent_close() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

namespace window_event {
/// The person asked to close the window (its close button, the desktop's close). Unless a
/// handler calls prevent_close, the window is destroyed after the handlers ran.
struct CloseRequested {
  CloseRequestApi& api;
};
struct Focused {
  bool focused;
};
/// The inner size changed (logical pixels).
struct Resized {
  Size size;
};
/// The web view finished loading `url`.
struct PageLoaded {
  std::string url;
};
/// The web view's content process ended: "crashed", "exceeded-memory-limit" or
/// "terminated-by-api".
struct WebProcessEnded {
  std::string reason;
};
/// The window is gone; the handle's operations answer errors from now on.
struct Destroyed {};
}  // namespace window_event

using WindowEvent = std::variant<window_event::CloseRequested, window_event::Focused, window_event::Resized,
                                 window_event::PageLoaded, window_event::WebProcessEnded, window_event::Destroyed>;

class Window;
using WindowEventHandler = std::function<void(const Window& window, const WindowEvent& event)>;

/// How the channels of a detached window's page send (see Window::detached): the
/// channel's id and one message. It runs in the sender's thread under the channel's lock,
/// one message at a time, so it must not send on the same channel itself.
using ChannelSend =
    std::function<std::expected<void, std::string>(std::uint64_t channel, const boost::json::value& message)>;

/// Threading: every operation may be called from any thread. On the main thread it runs
/// at once and answers its real result. From another thread an operation that changes
/// the window (show, hide, ...) is queued to the main thread in call order and answers
/// success once queued (an error only when the window or the event loop is gone then);
/// an operation that answers a value (is_visible, title, inner_size) waits for the main
/// thread, so it must never be called from a thread that the main thread is waiting for.
class Window {
 public:
  /// A handle to no window: every operation answers an error.
  Window() = default;

  /// A handle that names the window `label` with no window of this process behind it,
  /// for a host of the page outside GTK: like a handle to a window that is gone, every
  /// operation answers "window `<label>` does not exist" and does nothing. The channels
  /// of its page (Channel::from_arg) send with `send`; without one they answer that error.
  static Window detached(std::string label, ChannelSend send = {});

  const std::string& label() const { return label_; }
  /// Whether the window exists now.
  bool exists() const;

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> unminimize() const;
  /// Asks the desktop to minimise the window (it stays in the task list). A window not
  /// yet shown starts minimised when it is shown.
  std::expected<void, std::string> minimize() const;
  /// Raises the window and gives it the focus.
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> request_user_attention(AttentionKind kind) const;
  /// Whether the desktop's taskbar leaves the window out.
  std::expected<void, std::string> set_skip_taskbar(bool skip) const;
  std::expected<void, std::string> set_title(std::string title) const;
  /// Destroys the window without a close request.
  std::expected<void, std::string> close() const;
  /// Runs `script` in the page (nothing is answered).
  std::expected<void, std::string> eval(std::string script) const;
  /// Ends the web view's content process (the page then reports WebProcessEnded).
  std::expected<void, std::string> terminate_web_process() const;

  /// Sends the event `event` with `payload` to this window's page only.
  std::expected<void, std::string> emit(std::string_view event, const boost::json::value& payload) const;

  std::expected<bool, std::string> is_visible() const;
  std::expected<std::string, std::string> title() const;
  std::expected<Size, std::string> inner_size() const;
  /// The page's URL as the web view shows it now.
  std::expected<std::string, std::string> url() const;

  /// Adds a handler of this window's events; handlers run on the main thread, in the
  /// order they were added. Events before the handler was added are not replayed.
  void on_event(WindowEventHandler handler) const;

  /// Main thread only: the window's GtkWindow* (as void*, so this header stays free of
  /// GTK), null when the window is gone. For plug-ins and tests of higher layers.
  void* native_window() const;
  /// Main thread only: the window's WebKitWebView*, null when gone.
  void* native_web_view() const;

  friend bool operator==(const Window& a, const Window& b) {
    return a.core_ == b.core_ && a.label_ == b.label_ && a.channel_send_ == b.channel_send_;
  }

 private:
  friend struct detail::AppCore;
  friend class Channel;
  Window(std::shared_ptr<detail::AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
  // Set on detached handles only.
  std::shared_ptr<const ChannelSend> channel_send_;
};

}  // namespace zelto::webshell
