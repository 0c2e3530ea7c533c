/*
 * Keeps log messages in memory as structured lines a test can compare. LogCapture adds a
 * CaptureSink to a target's logger on construction and takes it off on destruction, leaving the
 * other sinks in place and receiving.
 */
#pragma once
// Captures what a tracing target logs while the capture lives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "kl/core/trace.hpp"

namespace ovik_kl::testing {

struct LoggedLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LoggedLine> lines() {
    // base_sink holds this same mutex while it calls sink_it_, so the copy can't race with a
    // logging thread.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    // The message only views its name and text, so both are copied to outlive the call.
    lines_.push_back({std::string(message.logger_name.data(), message.logger_name.size()), message.level,
                      std::string(message.payload.data(), message.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LoggedLine> lines_;
};

class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : logger_(tracing_logger(target)), sink_(std::make_shared<CaptureSink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
  }
  std::vector<LoggedLine> lines() { return sink_->lines(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace ovik_kl::testing
