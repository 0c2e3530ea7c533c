#pragma once
// The desktop program's log: every record of level info or more as one line on standard
// output and in the rotating log file of the log folder. Each line passes through the
// bearer redaction first, since warnings quote HTTP error texts that may carry an
// Authorization header. A line looks like
// "2025-03-04T05:06:07.089Z warning app_lib: the message" (UTC).
//
// File lines are gathered and written out at least every `flush_interval`, at once for
// a warning or an error, on flush, and when the sink ends; standard output gets each
// line as it comes.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/sink.h>

#include "app/src/lib/rotating_log_file.hpp"

namespace zelto::lib {

struct DesktopLogSettings {
  RotatingLogSettings file;
  /// Where each line also goes (standard output); -1 for nowhere.
  int console_fd = STDOUT_FILENO;
  /// The longest a line waits for the file; zero leaves it to `flush` and the buffer.
  std::chrono::milliseconds flush_interval{1000};
};

class DesktopLogSink final : public spdlog::sinks::sink {
 public:
  /// Opens the log file (see RotatingLogFile::open for what it creates and its error).
  static std::expected<std::shared_ptr<DesktopLogSink>, std::string> open(DesktopLogSettings settings);

  DesktopLogSink(const DesktopLogSink&) = delete;
  DesktopLogSink& operator=(const DesktopLogSink&) = delete;
  ~DesktopLogSink() override;

  /// Callers check `should_log` first, as a logger does: records below info are not
  /// written.
  void log(const spdlog::details::log_msg& record) override;
  void flush() override;
  // The line's form is fixed.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  /// The size of the current log file with what is gathered.
  std::uint64_t file_size();

 private:
  DesktopLogSink(DesktopLogSettings settings, std::unique_ptr<RotatingLogFile> file);
  void flush_every(std::stop_token stop, std::chrono::milliseconds interval);

  std::mutex mutex_;
  std::unique_ptr<RotatingLogFile> file_;
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops_;
  int console_fd_;
  /// The record time's text up to its second ("2025-03-04T05:06:07."), kept while the
  /// second lasts.
  std::int64_t stamp_second_ = -1;
  std::string stamp_;
  std::string line_;

  std::mutex wake_mutex_;
  std::condition_variable_any wake_;
  std::jthread flusher_;  // last: it stops before the rest goes
};

}  // namespace zelto::lib
