#pragma once
// The lines the agent server logs while a test runs, debug lines included.

#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "app/src/agent/mcp_identity.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::agent::testing {

class ServerLogCapture {
 public:
  ServerLogCapture() : logger_(ovik_kl::tracing_logger(kAgentServerLogTarget)), previous_(logger_->level()) {
    logger_->set_level(spdlog::level::debug);
  }
  ~ServerLogCapture() { logger_->set_level(previous_); }
  ServerLogCapture(const ServerLogCapture&) = delete;
  ServerLogCapture& operator=(const ServerLogCapture&) = delete;

  /// Each line as "<level> <text>", in the order logged.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& line : capture_.lines()) {
      out.push_back(std::string(spdlog::level::to_string_view(line.level).data(),
                                spdlog::level::to_string_view(line.level).size()) +
                    " " + line.text);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum previous_;
  ovik_kl::testing::LogCapture capture_{kAgentServerLogTarget};
};

}  // namespace zelto::agent::testing
