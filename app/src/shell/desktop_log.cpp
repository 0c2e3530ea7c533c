/*
 * Puts the process's log sink together, installs it for the tracing loggers and keeps a second
 * reference to it, so that `flush_desktop_log` can reach it later from any thread.
 */
#include "app/src/shell/desktop_log.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/src/lib/desktop_log_sink.hpp"
#include "app/src/lib/log_hook_sink.hpp"
#include "kl/core/trace.hpp"

namespace zelto::shell {

namespace {

std::atomic<bool> log_installed{false};

struct InstalledLog {
  std::mutex mutex;
  spdlog::sink_ptr sink;
};

// Built on first use, and C++ makes that initialisation thread-safe.
InstalledLog& installed_log() {
  static InstalledLog log;
  return log;
}

// The same line form as the file's, for a run that has no file.
spdlog::sink_ptr console_only_sink() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v", spdlog::pattern_time_type::utc));
  // The level sits on this sink alone, so a hook wrapped around it still receives lower records.
  sink->set_level(spdlog::level::info);
  return sink;
}

}  // namespace

std::filesystem::path log_folder(const std::filesystem::path& data_folder) { return data_folder / "logs"; }

std::expected<void, std::string> install_desktop_log(const std::optional<std::filesystem::path>& data_folder,
                                                     std::string_view product_name,
                                                     std::shared_ptr<lib::LogHook> hook) {
  // `exchange` sets the flag and reads its old value in one step, so of two simultaneous callers
  // just one goes on.
  if (log_installed.exchange(true)) return std::unexpected(std::string("the log is already installed"));
  spdlog::sink_ptr destination;
  std::optional<std::string> file_off;
  if (data_folder) {
    lib::DesktopLogSettings settings;
    settings.file.folder = log_folder(*data_folder);
    settings.file.stem = std::string(product_name);
    auto sink = lib::DesktopLogSink::open(std::move(settings));
    if (sink) {
      destination = std::move(*sink);
    } else {
      file_off = std::move(sink.error());
    }
  } else {
    file_off = "no data folder";
  }
  // Covers both a missing folder and a file that did not open.
  if (!destination) destination = console_only_sink();
  spdlog::sink_ptr installed = destination;
  if (hook) installed = std::make_shared<lib::LogHookSink>(std::move(hook), std::move(destination));
  {
    auto& log = installed_log();
    const std::lock_guard lock(log.mutex);
    log.sink = installed;
  }
  ovik_kl::install_tracing_sink(std::move(installed));
  // Logged only after the installation, so the warning itself goes through the new sink.
  if (file_off) {
    ovik_kl::tracing_logger(kShellLogTarget)->warn("the log file is off, the log goes to standard output only: {}",
                                                   *file_off);
  }
  return {};
}

void flush_desktop_log() {
  spdlog::sink_ptr sink;
  {
    auto& log = installed_log();
    const std::lock_guard lock(log.mutex);
    // The pointer is copied under the lock and flushed outside it, so a slow write does not hold
    // the mutex.
    sink = log.sink;
  }
  if (sink) sink->flush();
}

}  // namespace zelto::shell
