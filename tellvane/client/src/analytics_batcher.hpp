#pragma once
// Usage events: the capture that checks, stamps and queues an event without ever making
// the caller wait, and the thread "tellvane-batcher", which turns queued events into
// JSON records and writes them in batches (50 records, 100,000 bytes, 300 s at most) as
// ".batch" files of the outbox.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "kl/core/fsl/file_ops.hpp"
#include "tellvane/client/src/bounded_queue.hpp"
#include "tellvane/client/src/outbox_state.hpp"
#include "tellvane/client/src/telemetry_clock.hpp"

namespace tellvane {

inline constexpr std::string_view kBatcherThreadName = "tellvane-batcher";
inline constexpr std::size_t kAnalyticsQueueSlots = 1000;
inline constexpr std::size_t kMaxEventProperties = 16;
inline constexpr std::size_t kBatchMaxRecords = 50;
inline constexpr std::uint64_t kBatchMaxBytes = 100000;
inline constexpr std::chrono::seconds kBatchMaxAge{300};
inline constexpr std::chrono::seconds kBatcherIdleWait{3600};

/// The value of one property: a number, a boolean or a text.
using AnalyticsValue = std::variant<double, bool, std::string>;

struct AnalyticsProperty {
  std::string name;
  AnalyticsValue value;
};

struct AnalyticsEvent {
  /// A hyphenated version-4 UUID made at capture.
  std::string uuid;
  std::vector<AnalyticsProperty> properties;
  std::string name;
  std::uint64_t timestamp_ms = 0;
};

struct BatcherConfig {
  /// 32 lower-case hex digits.
  std::string project_key;
  std::string install_id;
  std::string release;
  std::string environment;
  std::string os_name = "Linux";
};

struct BatcherSeams {
  std::shared_ptr<TelemetryClock> clock = real_telemetry_clock();
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops = ovik_kl::core::fsl::posix_file_ops();
};

/// An event, or (empty) the stop request.
using BatcherMessage = std::optional<AnalyticsEvent>;
struct BatcherAck {};

/// The capture side of one batcher.
class AnalyticsHandle {
 public:
  AnalyticsHandle(std::shared_ptr<BoundedQueue<BatcherMessage>> events, std::shared_ptr<BoundedQueue<BatcherAck>> acks,
                  std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<TelemetryClock> clock);
  /// Closes the event queue: the batcher writes what it holds and ends.
  ~AnalyticsHandle();
  AnalyticsHandle(const AnalyticsHandle&) = delete;
  AnalyticsHandle& operator=(const AnalyticsHandle&) = delete;

  /// Checks, stamps and offers the event without waiting; whatever fails is dropped.
  void capture(std::string_view name, std::vector<AnalyticsProperty> properties);
  /// Tells the batcher to write what it holds and waits for its answer at most
  /// `timeout`; a second call returns at once, and captures afterwards are dropped.
  void shutdown(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<BoundedQueue<BatcherMessage>> events_;
  std::shared_ptr<BoundedQueue<BatcherAck>> acks_;
  std::mutex ack_lock_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<TelemetryClock> clock_;
};

/// 1 to 64 bytes, a lower-case letter first, then lower-case letters, digits and "_".
bool is_valid_event_name(std::string_view name);

/// The name when it is 1 to 64 bytes of digits, lower-case letters, "-", ".", ":" and
/// "_"; nothing otherwise.
std::optional<std::string> valid_screen_name(std::string_view name);

/// One event's record: uuid, event, distinct_id, timestamp (empty from the year 10000
/// on), properties (the event's, then "$release", "$environment", "$os").
std::string analytics_event_record(const AnalyticsEvent& event, const BatcherConfig& config);

/// {"api_key":...,"batch":[records joined by ","]}.
std::string analytics_batch_body(std::string_view project_key, const std::vector<std::string>& records);

/// Starts a batcher thread of its own and gives its handle (not published).
std::expected<std::shared_ptr<AnalyticsHandle>, std::error_code> launch_batcher(std::shared_ptr<OutboxState> outbox,
                                                                                BatcherConfig config,
                                                                                BatcherSeams seams = {});

/// Starts the process's batcher; a second start leaves the first in place.
std::error_code start_batcher(std::shared_ptr<OutboxState> outbox, BatcherConfig config, BatcherSeams seams = {});
/// Through the process's batcher; dropped when there is none or it was shut down.
void capture_event(std::string_view name, std::vector<AnalyticsProperty> properties);
void shutdown_batcher(std::chrono::milliseconds timeout);

}  // namespace tellvane
