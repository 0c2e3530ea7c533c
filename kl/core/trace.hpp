#pragma once
// One spdlog logger per tracing target ("ovik_kl::core::schemas", "ovik_kl::boot", ...).

#include <memory>
#include <string_view>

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

}  // namespace ovik_kl
