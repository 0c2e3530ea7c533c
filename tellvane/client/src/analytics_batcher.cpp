/*
 * Events pass from any calling thread through a bounded queue to one batcher thread, which alone
 * touches the batch in progress. A capture checks the event, stamps it and offers it without
 * waiting; the thread turns it into JSON text and gathers the records until count, size, age,
 * shutdown or a closed queue makes it write them to the outbox folder and wake the sender. The
 * handle and the thread share the two queues and the running flag, and shutdown clears that flag
 * before it sends its wake-up message. The free functions at the end reach one published handle
 * through an atomic pointer.
 */
#include "tellvane/client/src/analytics_batcher.hpp"

#include <cmath>

#include <boost/json/object.hpp>

#include "kl/core/dispatcher.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/thread_names.hpp"
#include "tellvane/client/src/time_text.hpp"

namespace tellvane {

namespace json = boost::json;
using std::chrono::milliseconds;

namespace {

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One bad property refuses the whole event. NaN and the infinities are refused because JSON has no
// number form for them.
bool passes_event_checks(std::string_view name, const std::vector<AnalyticsProperty>& properties) {
  if (!is_valid_event_name(name) || properties.size() > kMaxEventProperties) return false;
  for (const AnalyticsProperty& property : properties) {
    if (!is_valid_event_name(property.name)) return false;
    if (const double* number = std::get_if<double>(&property.value); number != nullptr && !std::isfinite(*number)) {
      return false;
    }
  }
  return true;
}

// Owned by the batcher thread alone.
struct BatcherState {
  BatcherConfig config;
  std::shared_ptr<OutboxState> outbox;
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops;
  std::shared_ptr<TelemetryClock> clock;
  std::shared_ptr<BoundedQueue<BatcherMessage>> events;
  std::shared_ptr<BoundedQueue<BatcherAck>> acks;
  std::shared_ptr<std::atomic<bool>> running;
  std::vector<std::string> pending;
  // Monotonic time at which the oldest pending record was added; set exactly while `pending` holds
  // something.
  std::optional<milliseconds> first_pending;
  // Bytes of a body without records. With a 32-digit key that is 11 + 34 + 10 + 2 = 57.
  std::uint64_t base_size = 0;
  // Running size of the body, counting a comma for each record, so it is one byte above the real
  // length: records of 400 and 500 bytes give 57 + 401 + 501 = 959 for a body of 958.
  std::uint64_t size = 0;
};

void flush_batch(BatcherState& state) {
  if (state.pending.empty()) return;
  const std::string body = analytics_batch_body(state.config.project_key, state.pending);
  // A batch that cannot be written is lost; the next one starts empty.
  (void)write_outbox_file(*state.ops, state.outbox->outbox_folder, OutboxFileKind::batch, body,
                          state.clock->wall_ms());
  // Records, age and size are reset together; a stale size or start time would make the next batch
  // flush too early.
  state.pending.clear();
  state.first_pending.reset();
  state.size = state.base_size;
  wake_sender(*state.outbox);
}

void add_to_batch(BatcherState& state, const AnalyticsEvent& event) {
  std::string record = analytics_event_record(event, state.config);
  const std::uint64_t length = record.size();
  // The flush comes before the record is added. At size 99,500 a record of 600 bytes would make
  // 100,101, so the old batch is written and the record opens a new one. A record too large by
  // itself is still accepted, alone in its batch.
  if (!state.pending.empty() && state.size + length + 1 > kBatchMaxBytes) flush_batch(state);
  // Tested after the possible flush above, so the record that opens a new batch also starts its
  // age.
  if (state.pending.empty()) state.first_pending = state.clock->monotonic();
  state.pending.push_back(std::move(record));
  state.size += length + 1;
  if (state.pending.size() >= kBatchMaxRecords) flush_batch(state);
}

void batcher_thread_main(BatcherState state) {
  state.base_size = analytics_batch_body(state.config.project_key, {}).size();
  state.size = state.base_size;
  for (;;) {
    milliseconds wait = kBatcherIdleWait;
    if (state.first_pending) {
      const milliseconds age = state.clock->monotonic() - *state.first_pending;
      // The wait is what remains of the oldest record's allowance: at an age of 120 s it is 180 s.
      // Later records do not extend it.
      wait = age >= kBatchMaxAge ? milliseconds(0) : std::chrono::duration_cast<milliseconds>(kBatchMaxAge) - age;
    }
    std::variant<BatcherMessage, QueueWait> next = state.events->receive_for(*state.clock, wait);
    if (auto* message = std::get_if<BatcherMessage>(&next)) {
      // An empty message adds nothing; it only ends the wait so that the running flag below is
      // looked at.
      if (*message) add_to_batch(state, **message);
    } else if (std::get<QueueWait>(next) == QueueWait::timed_out) {
      flush_batch(state);
    } else {
      // The queue reports closed only once it is empty, so this flush covers the last queued
      // event. No answer is sent on this path.
      flush_batch(state);
      state.events->consumer_ended();
      return;
    }
    if (state.running->load()) continue;
    // Events queued before the shutdown are still taken in, and the answer is offered only after
    // the final flush, so a caller that receives it knows the write has been attempted.
    while (std::optional<BatcherMessage> left = state.events->try_receive()) {
      if (*left) add_to_batch(state, **left);
    }
    flush_batch(state);
    (void)state.acks->offer(BatcherAck{});
    state.events->consumer_ended();
    return;
  }
}

// The process's batcher: set once, never replaced.
std::mutex g_batcher_set_lock;
std::shared_ptr<AnalyticsHandle> g_batcher_owner;
// Lets captures find the handle without the lock. The owner above is never reset while the program
// runs, which keeps this pointer valid.
std::atomic<AnalyticsHandle*> g_batcher{nullptr};

}  // namespace

bool is_valid_event_name(std::string_view name) {
  // The emptiness test must come first, since `front()` needs a character.
  if (name.empty() || name.size() > 64 || !is_lower_letter(name.front())) return false;
  for (const char c : name) {
    if (!is_lower_letter(c) && !is_digit(c) && c != '_') return false;
  }
  return true;
}

// Unlike an event name, the first character may be any allowed one: "2-a:b" passes here.
std::optional<std::string> valid_screen_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (const char c : name) {
    if (!is_lower_letter(c) && !is_digit(c) && c != '-' && c != '.' && c != ':' && c != '_') return std::nullopt;
  }
  return std::string(name);
}

std::string analytics_event_record(const AnalyticsEvent& event, const BatcherConfig& config) {
  json::object properties;
  for (const AnalyticsProperty& property : event.properties) {
    json::value value;
    if (const double* number = std::get_if<double>(&property.value)) {
      value = *number;
    } else if (const bool* flag = std::get_if<bool>(&property.value)) {
      value = *flag;
    } else {
      value = std::get<std::string>(property.value);
    }
    // A name given twice keeps its first place and takes the last value.
    properties[property.name] = std::move(value);
  }
  // Checked property names cannot contain "$", so these three never overwrite a property of a
  // captured event.
  properties["$release"] = config.release;
  properties["$environment"] = config.environment;
  properties["$os"] = config.os_name;
  json::object record;
  record["uuid"] = event.uuid;
  record["event"] = event.name;
  record["distinct_id"] = config.install_id;
  record["timestamp"] = rfc3339_ms_text(event.timestamp_ms).value_or(std::string());
  record["properties"] = std::move(properties);
  return ovik_kl::js::js_stringify(record);
}

// Records are inserted as they stand and must already be JSON text; only the key is quoted here.
std::string analytics_batch_body(std::string_view project_key, const std::vector<std::string>& records) {
  std::string body = "{\"api_key\":";
  ovik_kl::js::js_quote_string(body, project_key);
  body += ",\"batch\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) body += ',';
    body += records[i];
  }
  body += "]}";
  return body;
}

AnalyticsHandle::AnalyticsHandle(std::shared_ptr<BoundedQueue<BatcherMessage>> events,
                                 std::shared_ptr<BoundedQueue<BatcherAck>> acks,
                                 std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<TelemetryClock> clock)
    : events_(std::move(events)), acks_(std::move(acks)), running_(std::move(running)), clock_(std::move(clock)) {}

AnalyticsHandle::~AnalyticsHandle() { events_->close_sending_end(); }

void AnalyticsHandle::capture(std::string_view name, std::vector<AnalyticsProperty> properties) {
  if (!running_->load()) return;
  const std::uint64_t timestamp = clock_->wall_ms();
  if (!passes_event_checks(name, properties)) return;
  // The name is copied because the event outlives the caller's view of it.
  AnalyticsEvent event{ovik_kl::core::random_uuid_v4(), std::move(properties), std::string(name), timestamp};
  (void)events_->offer(std::move(event));
}

void AnalyticsHandle::shutdown(milliseconds timeout) {
  // The exchange lets one caller through. Clearing the flag before the message is offered matters:
  // in the other order the batcher could take the message, still see the flag set and go back to
  // waiting.
  if (!running_->exchange(false)) return;
  // A full queue is no reason to stop: the batcher sees the cleared flag after its next
  // message.
  if (!events_->offer(BatcherMessage{}) && events_->sending_end_closed()) return;
  std::lock_guard lock(ack_lock_);
  // The program's exit waits on this; it is bounded by real time.
  (void)acks_->receive_for(*real_telemetry_clock(), timeout);
}

std::expected<std::shared_ptr<AnalyticsHandle>, std::error_code> launch_batcher(std::shared_ptr<OutboxState> outbox,
                                                                                BatcherConfig config,
                                                                                BatcherSeams seams) {
  auto events = std::make_shared<BoundedQueue<BatcherMessage>>(kAnalyticsQueueSlots);
  auto acks = std::make_shared<BoundedQueue<BatcherAck>>(1);
  auto running = std::make_shared<std::atomic<bool>>(true);
  BatcherState state;
  state.config = std::move(config);
  state.outbox = std::move(outbox);
  state.ops = std::move(seams.ops);
  // Copied, not moved, because the handle made below takes the same clock.
  state.clock = seams.clock;
  state.events = events;
  state.acks = acks;
  state.running = running;
  if (const std::error_code error = spawn_named(std::string(kBatcherThreadName),
                                                [state = std::move(state)]() mutable { batcher_thread_main(std::move(state)); })) {
    return std::unexpected(error);
  }
  return std::make_shared<AnalyticsHandle>(std::move(events), std::move(acks), std::move(running), std::move(seams.clock));
}

std::error_code start_batcher(std::shared_ptr<OutboxState> outbox, BatcherConfig config, BatcherSeams seams) {
  auto handle = launch_batcher(std::move(outbox), std::move(config), std::move(seams));
  if (!handle) return handle.error();
  std::lock_guard lock(g_batcher_set_lock);
  // A second batcher's queue closes with its handle here; its thread then ends.
  if (g_batcher_owner) return {};
  g_batcher_owner = std::move(*handle);
  // Stored after the owner is set; release here and acquire in the readers make the finished
  // handle visible to them.
  g_batcher.store(g_batcher_owner.get(), std::memory_order_release);
  return {};
}

void capture_event(std::string_view name, std::vector<AnalyticsProperty> properties) {
  if (AnalyticsHandle* handle = g_batcher.load(std::memory_order_acquire)) handle->capture(name, std::move(properties));
}

void shutdown_batcher(milliseconds timeout) {
  if (AnalyticsHandle* handle = g_batcher.load(std::memory_order_acquire)) handle->shutdown(timeout);
}

}  // namespace tellvane
