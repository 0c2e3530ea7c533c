#include "kl/core/trace.hpp"

#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace ovik_kl {

std::shared_ptr<spdlog::logger> tracing_logger(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(
      name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v", spdlog::pattern_time_type::utc);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace ovik_kl
