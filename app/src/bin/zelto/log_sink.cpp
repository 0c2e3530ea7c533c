/*
 * Turns log records into single lines on a descriptor, filtering them by level and by logger name.
 * A record's level is mapped first, because the filter and the printed name both use the tool's
 * own scale. One sink serves the whole process, and its maximum can be changed after it is
 * installed.
 */
#include "app/src/bin/zelto/log_sink.hpp"

#include <mutex>

#include "app/src/bin/zelto/output.hpp"
#include "connectors/runner/platform/redact_bearer.hpp"
#include "kl/core/trace.hpp"

namespace zelto::cli {

namespace {

constexpr std::string_view kKnowledgeLayerTargetPrefix = "ovik_kl";

}  // namespace

LogLevel log_level_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::trace;
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warn;
    case spdlog::level::err:
    // Critical has no level of its own and prints as "error"; whatever maps to off is rejected by
    // `enabled`.
    case spdlog::level::critical: return LogLevel::error;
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

bool CliLogSink::enabled(LogLevel level, std::string_view target) const {
  if (level == LogLevel::off || level > maximum()) return false;
  // Warnings and errors pass from every logger, while finer levels need the knowledge layer's
  // prefix, so an info record of another logger is dropped even at maximum trace.
  if (level == LogLevel::error || level == LogLevel::warn) return true;
  return target.starts_with(kKnowledgeLayerTargetPrefix);
}

void CliLogSink::log(const spdlog::details::log_msg& record) {
  LogLevel level = log_level_of(record.level);
  if (!enabled(level, std::string_view(record.logger_name.data(), record.logger_name.size()))) return;
  // The line is assembled whole so that it goes out in one call, with the payload redacted before
  // it is added.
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
  // Only the first call creates and installs the sink; later calls just change its maximum.
  std::call_once(installed, [maximum] {
    sink = std::make_shared<CliLogSink>(maximum);
    ovik_kl::install_tracing_sink(sink);
  });
  sink->set_maximum(maximum);
}

}  // namespace zelto::cli
