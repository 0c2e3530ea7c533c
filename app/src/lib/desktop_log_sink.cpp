/*
 * Turns log records into redacted UTC lines and sends each to the console descriptor and then to
 * the rotating file. One mutex covers the building of a line and both writes, so lines from
 * several threads stay whole and in the same order in both places. A background thread, started
 * when the interval is above zero, periodically writes out what the file has gathered.
 */
#include "app/src/lib/desktop_log_sink.hpp"

#include <utility>

#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/platform/redact_bearer.hpp"
#include "connectors/runner/platform/signal_stack.hpp"

namespace zelto::lib {

namespace {

namespace fsl = ovik_kl::core::fsl;

// The cached stamp is cut just after this dot, and each record adds its own milliseconds there.
constexpr std::string_view kSecondsEnd = ".";

}  // namespace

std::expected<std::shared_ptr<DesktopLogSink>, std::string> DesktopLogSink::open(DesktopLogSettings settings) {
  auto file = RotatingLogFile::open(settings.file);
  if (!file) return std::unexpected(std::move(file.error()));
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<DesktopLogSink> sink(new DesktopLogSink(std::move(settings), std::move(*file)));
  return sink;
}

DesktopLogSink::DesktopLogSink(DesktopLogSettings settings, std::unique_ptr<RotatingLogFile> file)
    : file_(std::move(file)),
      ops_(settings.file.ops ? settings.file.ops : fsl::posix_file_ops()),
      console_fd_(settings.console_fd) {
  set_level(spdlog::level::info);
  if (settings.flush_interval.count() > 0) {
    // Started last, when the members it uses through this are ready.
    flusher_ = std::jthread([this, interval = settings.flush_interval](std::stop_token stop) {
      zelto::runner::give_thread_signal_stack();
      flush_every(std::move(stop), interval);
    });
  }
}

DesktopLogSink::~DesktopLogSink() {
  if (flusher_.joinable()) {
    flusher_.request_stop();
    // Joined before mutex_ is taken: the thread's flush needs that mutex, so joining while holding
    // it could wait forever.
    flusher_.join();
  }
  const std::lock_guard lock(mutex_);
  file_.reset();
}

void DesktopLogSink::flush_every(std::stop_token stop, std::chrono::milliseconds interval) {
  std::unique_lock lock(wake_mutex_);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so a spurious wakeup does not flush early. A stop request
    // ends the wait at once, and the check below then leaves without another flush.
    if (wake_.wait_for(lock, stop, interval, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    flush();
    lock.lock();
  }
}

void DesktopLogSink::log(const spdlog::details::log_msg& record) {
  // The level off ranks above the others, so the lower bound alone would let it through.
  if (record.level < spdlog::level::info || record.level == spdlog::level::off) return;
  const std::int64_t ms = runner::epoch_ms_of(record.time);
  const std::lock_guard lock(mutex_);
  // The date text is rebuilt only when the second changes. The empty check covers a first record
  // whose second equals the initial -1.
  if (ms / 1000 != stamp_second_ || stamp_.empty()) {
    stamp_second_ = ms / 1000;
    stamp_ = runner::iso_time_from_ms(stamp_second_ * 1000);
    stamp_.resize(stamp_.find(kSecondsEnd) + kSecondsEnd.size());
  }
  line_.assign(stamp_);
  // Digits are written one by one to keep leading zeros: 89 gives 0, 8 and 9.
  const auto milliseconds = static_cast<int>(ms % 1000);
  line_ += static_cast<char>('0' + milliseconds / 100);
  line_ += static_cast<char>('0' + milliseconds / 10 % 10);
  line_ += static_cast<char>('0' + milliseconds % 10);
  line_ += "Z ";
  const spdlog::string_view_t level = spdlog::level::to_string_view(record.level);
  line_.append(level.data(), level.size());
  line_ += ' ';
  line_.append(record.logger_name.data(), record.logger_name.size());
  line_ += ": ";
  line_.append(record.payload.data(), record.payload.size());
  line_ += '\n';
  // Redaction runs on the finished line, so the logger name is covered as well as the message,
  // before either output sees it.
  const std::string redacted = runner::redact_bearer(line_);
  if (console_fd_ >= 0) fsl::write_all(*ops_, console_fd_, redacted.data(), redacted.size());
  if (!file_) return;
  file_->append(redacted);
  // Goes straight to the file, since the sink's own flush would lock mutex_ a second time.
  if (record.level >= spdlog::level::warn) file_->flush();
}

void DesktopLogSink::flush() {
  const std::lock_guard lock(mutex_);
  if (file_) file_->flush();
}

std::uint64_t DesktopLogSink::file_size() {
  const std::lock_guard lock(mutex_);
  return file_ ? file_->size() : 0;
}

}  // namespace zelto::lib
