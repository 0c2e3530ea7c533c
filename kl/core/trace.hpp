#pragma once
// One spdlog logger per tracing target ("ovik_kl::core::schemas", "ovik_kl::boot", ...).

#include <memory>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

namespace ovik_kl {

/// The logger of a tracing target, made on first use and shared afterwards. Until a
/// program installs a sink of its own, each logger writes timestamped lines to stderr.
std::shared_ptr<spdlog::logger> tracing_logger(std::string_view target);

/// Makes `sink` the one sink of every tracing logger, those made so far and every later
/// one, and lets records of every level reach it: a program's sink filters by level and
/// target itself. Install it before other threads log, since the sink list of a logger
/// that is logging at that moment is replaced under it.
void install_tracing_sink(spdlog::sink_ptr sink);

/// Whether the record the calling thread is logging right now was written by the
/// zero-argument `log_record`: a fixed sentence, which carries no value of the moment
/// (no address, count or name) and may be kept where formatted records may not.
bool logging_constant_record() noexcept;

/// Marks the records logged on this thread while it lives as constant.
class ConstantRecordScope {
 public:
  ConstantRecordScope() noexcept;
  ~ConstantRecordScope();
  ConstantRecordScope(const ConstantRecordScope&) = delete;
  ConstantRecordScope& operator=(const ConstantRecordScope&) = delete;

 private:
  bool previous_;
};

/// Logs a fixed sentence, marked constant (see `logging_constant_record`).
inline void log_record(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text) {
  const ConstantRecordScope constant;
  logger.log(level, spdlog::string_view_t(text.data(), text.size()));
}

/// Logs a message formatted from at least one value; never marked constant.
template <class First, class... Rest>
void log_record(spdlog::logger& logger, spdlog::level::level_enum level,
                spdlog::format_string_t<First, Rest...> format, First&& first, Rest&&... rest) {
  logger.log(level, format, std::forward<First>(first), std::forward<Rest>(rest)...);
}

}  // namespace ovik_kl
