#include "app/src/shell/ending_signals.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

namespace zelto::shell {

namespace {

struct EndingWatch;

struct EndingSignal {
  EndingWatch* watch = nullptr;
  int number = 0;
  /// The action the signal had before the watch took it over.
  struct sigaction before {};
  /// The main loop's source that watches it; 0 when it is not watched.
  guint source = 0;
};

struct EndingWatch {
  std::function<void()> before_end;
  EndingSignal signals[2];
};

// The one watch of the process, as the signals are the process's; main thread only.
EndingWatch* g_watch = nullptr;

[[noreturn]] void end_by(const EndingSignal& ending) {
  ::sigaction(ending.number, &ending.before, nullptr);
  ::raise(ending.number);
  // The earlier handler returned without ending the process: the signal's own end.
  ::signal(ending.number, SIG_DFL);
  ::raise(ending.number);
  ::_exit(128 + ending.number);
}

gboolean on_ending_signal(gpointer data) {
  const auto& ending = *static_cast<const EndingSignal*>(data);
  if (ending.watch->before_end) ending.watch->before_end();
  end_by(ending);
}

}  // namespace

void watch_ending_signals(std::function<void()> before_end) {
  if (g_watch != nullptr) return;
  // Kept for the rest of the process: a stopped watch's sources may still be released
  // after the stop.
  g_watch = new EndingWatch{std::move(before_end), {}};
  const int numbers[] = {SIGTERM, SIGINT};
  for (int i = 0; i < 2; ++i) {
    EndingSignal& ending = g_watch->signals[i];
    ending.watch = g_watch;
    ending.number = numbers[i];
    if (::sigaction(ending.number, nullptr, &ending.before) != 0) continue;
    const bool ignored = (ending.before.sa_flags & SA_SIGINFO) == 0 && ending.before.sa_handler == SIG_IGN;
    if (ignored) continue;
    ending.source = g_unix_signal_add(ending.number, on_ending_signal, &ending);
  }
}

void stop_watching_ending_signals() {
  if (g_watch == nullptr) return;
  for (EndingSignal& ending : g_watch->signals) {
    if (ending.source == 0) continue;
    // The source's removal gives the signal the default action; the earlier one follows.
    g_source_remove(ending.source);
    ending.source = 0;
    ::sigaction(ending.number, &ending.before, nullptr);
  }
}

}  // namespace zelto::shell
