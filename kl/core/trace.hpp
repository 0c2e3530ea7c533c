#pragma once
// One spdlog logger per tracing target ("ovik_kl::core::schemas", "ovik_kl::boot", ...).

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace ovik_kl {

/// The logger of a tracing target, made on first use and shared afterwards.
std::shared_ptr<spdlog::logger> tracing_logger(std::string_view target);

}  // namespace ovik_kl
