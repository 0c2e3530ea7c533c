#pragma once
// The telemetry client's view of the log: a sink that hands every record, of any level,
// to the client's hook before it passes the record on to the program's log. The client
// sits above this layer, so it is reached through `LogHook` only.

#include <memory>
#include <string>

#include <spdlog/sinks/sink.h>

namespace zelto::lib {

class LogHook {
 public:
  virtual ~LogHook() = default;
  /// Sees one record on the thread that logs it, before the log does. The hook decides
  /// for itself which levels and targets it keeps. It must not log through the
  /// program's logger; a record it logs all the same goes to the log only, never back to
  /// the hook. An exception it throws is dropped and the record is still logged.
  virtual void on_record(const spdlog::details::log_msg& record) = 0;
};

class LogHookSink final : public spdlog::sinks::sink {
 public:
  /// Lets every level through to the hook; `destination` filters by its own level.
  LogHookSink(std::shared_ptr<LogHook> hook, spdlog::sink_ptr destination);

  void log(const spdlog::details::log_msg& record) override;
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  std::shared_ptr<LogHook> hook_;
  spdlog::sink_ptr destination_;
};

}  // namespace zelto::lib
