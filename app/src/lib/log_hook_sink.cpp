#include "app/src/lib/log_hook_sink.hpp"

#include <utility>

namespace zelto::lib {

namespace {

// Set while this thread runs the hook, so that a record the hook logs skips it.
thread_local bool in_log_hook = false;

class InLogHook {
 public:
  InLogHook() { in_log_hook = true; }
  ~InLogHook() { in_log_hook = false; }
  InLogHook(const InLogHook&) = delete;
  InLogHook& operator=(const InLogHook&) = delete;
};

}  // namespace

LogHookSink::LogHookSink(std::shared_ptr<LogHook> hook, spdlog::sink_ptr destination)
    : hook_(std::move(hook)), destination_(std::move(destination)) {
  set_level(spdlog::level::trace);
}

void LogHookSink::log(const spdlog::details::log_msg& record) {
  if (hook_ && !in_log_hook) {
    const InLogHook inside;
    try {
      hook_->on_record(record);
    } catch (...) {
      // The telemetry client's trouble never costs the program its log line.
    }
  }
  if (destination_ && destination_->should_log(record.level)) destination_->log(record);
}

void LogHookSink::flush() {
  if (destination_) destination_->flush();
}

void LogHookSink::set_pattern(const std::string& pattern) {
  if (destination_) destination_->set_pattern(pattern);
}

void LogHookSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  if (destination_) destination_->set_formatter(std::move(formatter));
}

}  // namespace zelto::lib
