/*
 * Holds the live run's marker in memory and rewrites its file after each change, with one mutex
 * around both steps. new_run_state builds the run, write_first_run_marker creates the folder that
 * later writes need, session updates, panics and the session keeper then change the marker, and
 * end_run_cleanly sets a flag that turns later writes into nothing. The signal handler shares none
 * of this state: it can interrupt a thread that holds the mutex, so it takes no lock and reads
 * only a path published beforehand through an atomic pointer.
 */
#include "tellvane/client/src/run_state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kl/core/dispatcher.hpp"
#include "kl/js/json.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/time_text.hpp"

namespace tellvane {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The terminated marker's path for the signal handler: published once with release,
// read with acquire, never freed.
std::atomic<const char*> g_terminated_marker_path{nullptr};

// Runs in signal context, so it must keep to calls POSIX allows there: no allocation, no lock, no
// stream. errno is saved and put back because the interrupted code may be about to read it.
extern "C" void termination_signal_handler(int signal_number) {
  const int saved_errno = errno;
  if (const char* path = g_terminated_marker_path.load(std::memory_order_acquire)) {
    // The file's existence is the whole message, so nothing is written into it, and one that is
    // already there is left as it is.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  struct sigaction current {};
  // Goes on only while this function is still the installed handler. If another handler was put in
  // later and calls this one, the marker is left behind and control returns to that handler, which
  // decides how the process ends.
  if (::sigaction(signal_number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
      current.sa_handler != &termination_signal_handler) {
    errno = saved_errno;
    return;
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  // The handler is installed without SA_NODEFER, so the raised signal stays blocked until this
  // function returns; only then does the default action end the process.
  errno = saved_errno;
}

// The remainder is cut off: 1999 ms gives 1.
std::uint64_t whole_seconds(std::uint64_t ms) { return ms / 1000; }

std::string hex_uuid() {
  std::string id = ovik_kl::core::random_uuid_v4();
  std::erase(id, '-');
  return id;
}

// Under the run's lock: writes the marker unless the run is stopped; the error is the
// caller's to drop.
std::error_code write_marker_locked(RunState& run) {
  // A skipped write returns the same empty error code as one that went through.
  if (run.stopped.load()) return {};
  return write_run_marker(*run.ops, run_marker_path(run.data_folder, run.run_id), run.marker);
}

// A missing key and a value of another type look the same to the caller.
std::optional<std::string> member_text(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace

// The padding makes ids of different start times sort by time as plain text: 5 ms and process 42
// give "0000000000005-42".
std::string format_run_id(std::uint64_t start_ms, std::uint64_t pid) { return fmt::format("{:013}-{}", start_ms, pid); }

// The clock is read once, so the id and `started` name the same moment: 1700000001999 ms stands in
// the id in full and in `started` as 1700000001.
std::shared_ptr<RunState> new_run_state(fs::path data_folder, std::string release, std::string environment,
                                        RunStateSeams seams) {
  auto run = std::make_shared<RunState>();
  const std::uint64_t start_ms = seams.clock->wall_ms();
  run->run_id = format_run_id(start_ms, seams.pid ? *seams.pid : static_cast<std::uint64_t>(::getpid()));
  run->data_folder = std::move(data_folder);
  run->ops = std::move(seams.ops);
  run->clock = std::move(seams.clock);
  RunMarker& marker = run->marker;
  marker.started = whole_seconds(start_ms);
  marker.updated = marker.started;
  marker.release = std::move(release);
  marker.environment = std::move(environment);
  marker.crash_event_id = hex_uuid();
  marker.fallback_sid = ovik_kl::core::random_uuid_v4();
  return run;
}

// `stopped` is tested before anything else, so a run that has already ended does not bring its
// folder back. If the folder cannot be made, that error is returned and no marker is written.
std::error_code write_first_run_marker(RunState& run) {
  std::lock_guard lock(run.lock);
  if (run.stopped.load()) return {};
  run.marker.bundle_root = find_bundle_root();
  if (const std::error_code error = make_private_folders(*run.ops, running_folder(run.data_folder))) return error;
  return write_marker_locked(run);
}

// With session A open in the marker, "exited" for B is dropped, while "ok" for B takes the marker
// over. Once A is closed, "crashed" for B is adopted as well, but a further update for A changes
// nothing.
void mirror_session_update(RunState& run, const json::object& update, std::optional<std::uint64_t> session_number) {
  const std::optional<std::string> sid = member_text(update, "sid");
  const std::string status = member_text(update, "status").value_or("ok");
  std::lock_guard lock(run.lock);
  RunMarker& marker = run.marker;
  bool adopt = false;
  if (marker.sid) {
    if (sid == marker.sid) {
      adopt = false;
    } else if (is_open_status(marker.status) && !is_open_status(status)) {
      return;  // a foreign closing update never closes the recorded session
    } else {
      adopt = true;
    }
  } else {
    adopt = sid.has_value();
  }
  if (adopt) {
    // An update can arrive late: with number 7 recorded, another session with number 6 is ignored.
    // When either number is absent there is nothing to compare and the session is adopted.
    if (session_number && marker.session_number && *session_number < *marker.session_number) return;
    marker.sid = sid;
    marker.session_number = session_number;
    // Without this reset the max below would carry the former session's errors into the new one.
    marker.errors = 0;
    marker.waiting = false;
    std::optional<std::uint64_t> started;
    if (const std::optional<std::string> text = member_text(update, "started")) started = rfc3339_text_ms(*text);
    marker.session_started = started;
    // The end begins at the start, and refresh_session_end moves it on from there.
    marker.session_end = started;
  } else if (!is_open_status(marker.status)) {
    return;  // a closed session is final
  }
  marker.status = status;
  if (const json::value* errors = update.if_contains("errors")) {
    // With 3 recorded, a late update that says 2 leaves 3.
    if (const auto count = ovik_kl::js::as_non_negative_integer(*errors)) marker.errors = std::max(marker.errors, *count);
  }
  // This is the time of the mirroring, not the timestamp inside the update.
  marker.updated = whole_seconds(run.clock->wall_ms());
  (void)write_marker_locked(run);
}

// A second panic replaces the first. The values stay in memory even if this write fails, so the
// next marker write that succeeds carries them.
void record_run_panic(RunState& run, std::uint64_t write_ms, std::optional<std::string> sid) {
  std::lock_guard lock(run.lock);
  run.marker.panic_at = write_ms;
  run.marker.panic_opened = std::move(sid);
  (void)write_marker_locked(run);
}

bool refresh_session_end(RunState& run, std::string_view sid, std::uint64_t end_ms, bool waiting) {
  std::lock_guard lock(run.lock);
  // Without this the keeper would take the stop for a failed write and try again.
  if (run.stopped.load()) return true;
  RunMarker& marker = run.marker;
  if (!marker.sid || *marker.sid != sid || !is_open_status(marker.status)) return false;
  marker.session_end = end_ms;
  marker.waiting = waiting;
  marker.updated = whole_seconds(run.clock->wall_ms());
  // An error code is true on failure, so the negation reports a write that went through. The
  // fields above stay changed in memory either way.
  return !write_marker_locked(run);
}

// The flag is set under the lock the writers hold, so a write under way ends first and no later
// one can put the marker back after its removal.
void end_run_cleanly(RunState& run) {
  std::lock_guard lock(run.lock);
  run.stopped.store(true);
  (void)run.ops->remove(run_marker_path(run.data_folder, run.run_id).string());
  (void)run.ops->remove(terminated_marker_path(run.data_folder, run.run_id).string());
}

void install_termination_handlers(const fs::path& path) {
  const std::string& text = path.native();
  // open would take such a path as cut off at the zero byte, so no handler is installed for it.
  if (text.find('\0') != std::string::npos) return;
  // Kept for the life of the process: the handler may read it at any moment.
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  // Published before the first handler is installed, so a signal that arrives at once finds the
  // path. The release pairs with the handler's acquire and makes the copied bytes visible to it.
  g_terminated_marker_path.store(copy, std::memory_order_release);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    // An ignored signal is not at its default either: a program started under nohup keeps ignoring
    // SIGHUP.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = &termination_signal_handler;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;
    (void)::sigaction(signal_number, &handler, nullptr);
  }
}

}  // namespace tellvane
