/*
 * Filters spdlog records by level and logger name and writes each one that passes as a single
 * redacted line to a file descriptor. Installing hands one shared sink to the knowledge layer's
 * tracing and sends its progress notes back through a tracing logger, so they meet the same
 * filter. Failure notes bypass the sink and its maximum.
 */
#include "app/src/bin/zelto/runtime/log_sink.hpp"

#include <mutex>

#include "app/src/bin/zelto/output/output.hpp"
#include "connectors/runner/platform/redact_bearer.hpp"
#include "kl/ai/stderr_line.hpp"
#include "kl/core/trace.hpp"

namespace zelto::cli {

namespace {

constexpr std::string_view kKnowledgeLayerTargetPrefix = "ovik_kl";
// The target the knowledge layer's progress notes are logged under.
constexpr std::string_view kReadNotesTarget = "ovik_kl::notes";

}  // namespace

LogLevel log_level_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::trace;
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return LogLevel::error;
    // Takes in spdlog's off, which `enabled` then refuses whatever the maximum.
    default: return LogLevel::off;
  }
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warn: return "warn";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
    case LogLevel::trace: return "trace";
    case LogLevel::off: break;
  }
  return "off";
}

CliLogSink::CliLogSink(LogLevel maximum, int fd) : maximum_(maximum), fd_(fd) {}

// Values grow with verbosity: under a maximum of info (3), debug (4) is refused. `off` is 0 and
// would pass that comparison, hence its own test.
bool CliLogSink::enabled(LogLevel level, std::string_view target) const {
  if (level == LogLevel::off || level > maximum()) return false;
  if (level == LogLevel::error || level == LogLevel::warn) return true;
  return target.starts_with(kKnowledgeLayerTargetPrefix);
}

void CliLogSink::log(const spdlog::details::log_msg& record) {
  LogLevel level = log_level_of(record.level);
  if (!enabled(level, std::string_view(record.logger_name.data(), record.logger_name.size()))) return;
  std::string line(log_level_name(level));
  line += ' ';
  line += runner::redact_bearer(std::string_view(record.payload.data(), record.payload.size()));
  line += '\n';
  write_to_descriptor(fd_, line);
}

LogLevel run_log_level(bool quiet) { return quiet ? LogLevel::error : LogLevel::info; }

void install_cli_log_sink(LogLevel maximum) {
  static std::once_flag installed;
  static std::shared_ptr<CliLogSink> sink;
  std::call_once(installed, [maximum] {
    sink = std::make_shared<CliLogSink>(maximum);
    ovik_kl::install_tracing_sink(sink);
    // Progress of the read (second asks, retries, stage and summary lines) is an info
    // record of this log, so --quiet leaves it out; failures stay on standard error as
    // they are, whatever the level.
    ovik_kl::ai::set_note_route([](ovik_kl::ai::NoteKind kind, std::string_view line) {
      if (kind == ovik_kl::ai::NoteKind::failure) {
        ovik_kl::ai::write_note_to_stderr(line);
        return;
      }
      ovik_kl::tracing_logger(kReadNotesTarget)->info("{}", line);
    });
  });
  // A later call skips the lambda, so this is its whole effect. `call_once` makes concurrent first
  // callers wait, so `sink` is set by now.
  sink->set_maximum(maximum);
}

}  // namespace zelto::cli
