/*
 * Hands out one shared logger per target name and can move them all to a sink the program installs
 * later. Creation and installation take the same mutex, so a logger is either built on the
 * installed sink or rerouted to it. Apart from that, a per-thread flag tells whether the record
 * being logged is constant.
 */
#include "kl/core/trace.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace ovik_kl {

namespace {

struct TracingLoggers {
  std::mutex mutex;
  spdlog::sink_ptr installed;  // empty until a program installs its sink
  std::vector<std::shared_ptr<spdlog::logger>> made;
};

TracingLoggers& tracing_loggers() {
  static TracingLoggers loggers;
  return loggers;
}

void route_to_installed_sink(spdlog::logger& logger, const spdlog::sink_ptr& sink) {
  logger.sinks().assign({sink});
  logger.set_level(spdlog::level::trace);
}

thread_local bool t_constant_record = false;

}  // namespace

bool logging_constant_record() noexcept { return t_constant_record; }

// The earlier value is kept and put back, so the end of a nested scope leaves the outer one's mark
// standing.
ConstantRecordScope::ConstantRecordScope() noexcept : previous_(t_constant_record) { t_constant_record = true; }
ConstantRecordScope::~ConstantRecordScope() { t_constant_record = previous_; }

std::shared_ptr<spdlog::logger> tracing_logger(std::string_view target) {
  auto& loggers = tracing_loggers();
  std::lock_guard lock(loggers.mutex);
  std::string name(target);
  // Looked up under the lock because spdlog throws when a name is registered twice.
  if (auto existing = spdlog::get(name)) return existing;
  std::shared_ptr<spdlog::logger> logger;
  if (loggers.installed) {
    logger = std::make_shared<spdlog::logger>(name, loggers.installed);
    logger->set_level(spdlog::level::trace);
  } else {
    logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // The pattern ends its time in a literal Z, so the time must be rendered in UTC.
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v", spdlog::pattern_time_type::utc);
  }
  spdlog::register_logger(logger);
  loggers.made.push_back(logger);
  return logger;
}

void install_tracing_sink(spdlog::sink_ptr sink) {
  auto& loggers = tracing_loggers();
  std::lock_guard lock(loggers.mutex);
  for (const auto& logger : loggers.made) route_to_installed_sink(*logger, sink);
  loggers.installed = std::move(sink);
}

}  // namespace ovik_kl
