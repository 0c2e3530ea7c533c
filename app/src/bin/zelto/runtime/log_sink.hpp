#pragma once
// The tool's one log sink: which records of the knowledge layer, the connectors and the
// shared code reach the user, as "<level> <message>" lines on standard error.

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelto::cli {

/// Most severe first; a maximum of `off` lets nothing through.
enum class LogLevel : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

/// spdlog's level as one of ours (critical counts as error); `off` for spdlog's off.
LogLevel log_level_of(spdlog::level::level_enum level);

/// "error", "warn", "info", "debug" or "trace".
std::string_view log_level_name(LogLevel level);

/// Passes warn and error records of any target, and the other levels only from targets
/// that begin with "ovik_kl" (the knowledge layer), each as far as the maximum level
/// allows. Bearer tokens in a message print as "[redacted]": warnings of the connectors
/// and the runner carry HTTP error texts that may quote an Authorization header.
class CliLogSink final : public spdlog::sinks::sink {
 public:
  explicit CliLogSink(LogLevel maximum, int fd = 2);

  void set_maximum(LogLevel maximum) { maximum_.store(maximum, std::memory_order_relaxed); }
  LogLevel maximum() const { return maximum_.load(std::memory_order_relaxed); }

  bool enabled(LogLevel level, std::string_view target) const;

  /// One write(2) per line and no buffering, so lines of several threads never mix.
  void log(const spdlog::details::log_msg& record) override;
  void flush() override {}
  // The line's form is fixed: "<level> <message>".
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::atomic<LogLevel> maximum_;
  int fd_;
};

/// The maximum level of a run: info, or error under `--quiet`.
LogLevel run_log_level(bool quiet);

/// Installs the sink writing to standard error for every tracing logger of the process,
/// at `maximum`, and routes the knowledge layer's progress notes to it as info records
/// (failure notes stay on standard error). Once per process: a later call only sets the
/// maximum.
void install_cli_log_sink(LogLevel maximum);

}  // namespace zelto::cli
