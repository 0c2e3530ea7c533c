#include "tellvane/client/src/client_start.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/file_ops.hpp"
#include "kl/core/fsl/replace_file.hpp"
#include "kl/js/text.hpp"
#include "tellvane/client/src/analytics_batcher.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/outbox_sender.hpp"
#include "tellvane/client/src/outbox_transport.hpp"
#include "tellvane/client/src/run_state.hpp"
#include "tellvane/client/src/session_tracker.hpp"
#include "tellvane/client/src/thread_names.hpp"
#include "tellvane/client/src/uuid_text.hpp"
#include "tellvane/client/src/crash_events.hpp"
#include "tellvane/client/src/crash_scan.hpp"
#include "tellvane/native/crash_monitor.hpp"
#include "tellvane/native/monitor_start.hpp"

namespace tellvane {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_entry_check_done{false};
std::atomic<bool> g_client_started{false};
std::atomic<bool> g_events_ready{false};

// The crash monitor's handle lives here once its start thread has connected it.
struct MonitorSlot {
  std::mutex lock;
  bool stopped = false;
  std::shared_ptr<void> handle;
};

MonitorSlot& monitor_slot() {
  static MonitorSlot slot;
  return slot;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t from = 0;
  while (from < all.size()) {
    const std::size_t end = all.find('\0', from);
    args.push_back(all.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return args;
}

void write_install_id(ovik_kl::core::fsl::FileOps& ops, const fs::path& data_folder, const std::string& id) {
  if (make_private_folders(ops, data_folder)) return;
  ovik_kl::core::fsl::ReplaceFileOptions options;
  options.temp_path = (data_folder / ".install_id.tmp").string();
  // No sync: an id lost to a power cut is made again at the next start, and the start
  // must not wait on the disk.
  options.sync_file = false;
  options.sync_folder = false;
  // A failed write leaves no id; the next start makes one again.
  (void)ovik_kl::core::fsl::replace_file(ops, (data_folder / "install_id").string(), id, options);
}

}  // namespace

void run_crash_monitor_if_asked() {
  const std::vector<std::string> args = process_arguments();
  if (args.size() >= 2 && args[1] == kCrashMonitorFlag) {
    const std::string socket_path = args.size() > 2 ? args[2] : std::string();
    const std::string dump_path = args.size() > 3 ? args[3] : std::string();
    std::_Exit(crash_monitor_main(socket_path, dump_path));
  }
  // The libraries this program links report no structured diagnostics of their own,
  // so the subscriber that drops them has nothing to install.
  g_entry_check_done.store(true);
}

bool entry_check_done() { return g_entry_check_done.load(); }
bool events_ready() { return g_events_ready.load(); }

void remove_stale_temp_files(const fs::path& outbox_folder) {
  std::error_code error;
  fs::directory_iterator it(outbox_folder, error);
  if (error) return;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return;
    const std::string name = it->path().filename().string();
    if (name.size() > 3 && name.ends_with(".tmp")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

std::string read_or_make_install_id(ovik_kl::core::fsl::FileOps& ops, const fs::path& data_folder) {
  std::ifstream in(data_folder / "install_id", std::ios::binary);
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is the id "trimmed of white space" (a person may have edited it).
    const std::string_view stripped = ovik_kl::js::trim_unicode_white_space(text);
    if (canonical_uuid_text(stripped)) return std::string(stripped);
  }
  std::string id = ovik_kl::core::random_uuid_v4();
  write_install_id(ops, data_folder, id);
  return id;
}

std::optional<std::string> home_folder_text(const char* home) {
  if (home == nullptr) return std::nullopt;
  std::string text(home);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() <= 1) return std::nullopt;
  return text;
}

std::string source_root_text(std::string_view source_root) {
  std::string text(source_root);
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> dsn_text(const zelto::runner::Url& intake_url, std::string_view project_key,
                                    std::uint32_t project_number) {
  // A URL without a host, or with the "file" scheme, cannot take a user name.
  if (!intake_url.host || intake_url.host->empty() || intake_url.scheme == "file" || intake_url.has_opaque_path) {
    return std::nullopt;
  }
  zelto::runner::Url url = intake_url;
  url.username = std::string(project_key);
  url.path = {std::to_string(project_number)};
  std::string text = url.href();
  if (!events::parse_dsn(text)) return std::nullopt;
  return text;
}

TelemetryHandle start_telemetry_client(TelemetryOptions options) {
  TelemetryHandle handle;
  handle.stop = std::make_shared<std::atomic<bool>>(false);
  if (g_client_started.exchange(true)) return handle;

  const fs::path outbox_folder = options.data_folder / "outbox";
  remove_stale_temp_files(outbox_folder);
  auto state = std::make_shared<OutboxState>();
  state->outbox_folder = outbox_folder;
  std::shared_ptr<RunState> run = new_run_state(options.data_folder, options.release, options.environment);
  state->run_state = run;

  const std::string install_id = read_or_make_install_id(*ovik_kl::core::fsl::posix_file_ops(), options.data_folder);
  auto context = std::make_shared<ScrubContext>();
  context->install_id = install_id;
  context->source_root = source_root_text(options.source_root);
  context->release = options.release;
  context->environment = options.environment;
  context->home_dir = home_folder_text(std::getenv("HOME"));
  context->os_name = "Linux";
  context->context_provider = options.context_provider;
  context->own_image_only = true;

  auto transport = start_outbox_writer(state, context);
  if (!transport) return handle;
  install_termination_handlers(terminated_marker_path(options.data_folder, run->run_id));

  events::ClientOptions library;
  library.dsn = dsn_text(options.intake_url, options.project_key, options.project_number);
  library.release = options.release;
  library.environment = options.environment;
  library.in_app_include = options.in_app_prefixes;
  library.before_send = std::move(options.before_send);
  library.transport_factory = [shared = std::shared_ptr<events::Transport>(*transport)] { return shared; };
  library.max_breadcrumbs = 50;
  library.shutdown_timeout = std::chrono::milliseconds(1000);
  handle.client_guard = events::init_event_client(std::move(library));
  g_events_ready.store(true);

  start_session_tracking(run, options.session_grace, options.release, options.environment, *transport);
  BatcherConfig batcher;
  batcher.project_key = options.project_key;
  batcher.install_id = install_id;
  batcher.release = options.release;
  batcher.environment = options.environment;
  batcher.os_name = "Linux";
  (void)start_batcher(state, std::move(batcher));

  SenderConfig sender;
  sender.intake_url = options.intake_url;
  sender.project_key = options.project_key;
  sender.project_number = options.project_number;
  sender.token_provider = options.token_provider;
  (void)start_sender_thread(std::move(sender), state, handle.stop);

  CrashScanState scan;
  scan.client = {options.data_folder, options.in_app_prefixes};
  scan.current_run_id = run->run_id;
  scan.scrub = *context;
  scan.outbox = state;
  scan.stop = handle.stop;
  scan.earlier_run_envelope = [](const ScanClientValues& client, const EarlierRun& earlier) {
    return earlier_run_envelope(client, earlier);
  };
  start_crash_scan(std::move(scan));
  // Only an executable whose entry answers the monitor switch may start itself as one.
  if (entry_check_done()) {
    (void)spawn_named(std::string(kMonitorStartThreadName),
                      [dump = crash_dump_path(options.data_folder, run->run_id).string()] {
                        MonitorSlot& slot = monitor_slot();
                        monitor_start_thread_main(dump, slot.lock, slot.stopped, slot.handle);
                      });
  }

  handle.outbox_state = std::move(state);
  handle.run_state = std::move(run);
  return handle;
}

namespace {
constexpr std::chrono::seconds kSenderEndWait{1};
constexpr std::chrono::seconds kBatcherShutdownWait{1};
}  // namespace

void shutdown_telemetry_client(TelemetryHandle& handle) {
  if (handle.outbox_state) {
    shutdown_batcher(kBatcherShutdownWait);
    end_session_tracking();
  }
  if (auto guard = std::move(handle.client_guard)) {
    g_events_ready.store(false);
    guard->close();
  }
  if (std::shared_ptr<RunState> run = std::move(handle.run_state)) end_run_cleanly(*run);
  std::shared_ptr<OutboxState> state = std::move(handle.outbox_state);
  if (!state) {
    if (handle.stop) handle.stop->store(true);
    return;
  }
  {
    // The monitor slot is released before the wake lock is taken.
    MonitorSlot& slot = monitor_slot();
    std::lock_guard lock(slot.lock);
    slot.stopped = true;
    slot.handle.reset();
  }
  if (handle.stop) handle.stop->store(true);
  wake_sender(*state);
  // The sender ends at its next look at the stop; its step in flight (one upload at most)
  // gets a moment to finish, so its connection is closed before the process goes on to
  // exit. A sender that does not end in time is left to the process's end.
  std::unique_lock lock(state->wake_lock);
  state->wake_signal.wait_for(lock, kSenderEndWait, [&] { return !state->sender_running; });
}

}  // namespace tellvane
