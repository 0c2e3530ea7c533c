/*
 * Takes envelopes from reporting threads and turns them into outbox files. The usual path is
 * `send`, `enqueue_envelope`, the bounded queue, then the writer thread, which calls
 * `write_envelope_to_outbox` and wakes the sender; a thread unwinding from a fatal error calls
 * that function directly. `pending_writes` ties the parts together: it goes up before a message is
 * offered and down once the message is written or dropped, and a flush waits for zero. Each
 * increment therefore needs exactly one matching decrement on every path.
 */
#include "tellvane/client/src/outbox_transport.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/bounded_queue.hpp"
#include "tellvane/client/src/event_scrub.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/run_state.hpp"
#include "tellvane/client/src/session_scrub.hpp"
#include "tellvane/client/src/thread_names.hpp"

namespace tellvane {

namespace json = boost::json;

// The bounded queue between the reporting threads and the writer. The transport holds
// the one sending end; when it is released and the queue is empty the writer ends.
class WriterQueue : public BoundedQueue<std::string> {
 public:
  WriterQueue() : BoundedQueue(kWriterQueueSlots) {}
};

// The flag is set under the lock, so a sender that has just tested it and is about to sleep cannot
// miss the change. A wake with nobody waiting is remembered until the next wait.
void wake_sender(OutboxState& state) {
  std::lock_guard lock(state.wake_lock);
  state.wake = true;
  state.wake_signal.notify_all();
}

namespace {

// The writer thread is left out even while it unwinds: its own report is queued, and its loop
// takes it up after catching the fault.
bool writes_on_this_thread() { return events::is_unwinding_from_fatal_error() && !is_writer_thread(); }

bool write_files(OutboxState& state, ovik_kl::core::fsl::FileOps& ops, const std::vector<OutgoingItem>& items,
                 const json::value& header, std::uint64_t write_ms) {
  // An envelope whose items were all dropped leaves no empty file behind. False thus means
  // "nothing stored", whether there was nothing to store or the write failed.
  if (items.empty()) return false;
  const std::string bytes = serialize_outbox_envelope(header, items);
  return write_outbox_file(ops, state.outbox_folder, OutboxFileKind::envelope, bytes, write_ms).has_value();
}

// The number is read from the payload as it arrived, so it is there even when the scrubbed update
// no longer has it.
struct KeptSession {
  json::value update;
  std::optional<std::uint64_t> session_number;
};

// Looks for `exception.values[i].mechanism.type` equal to "panic"; one matching entry is enough.
// Entries of another shape are passed over, and a missing level means no panic.
bool is_panic_event(const json::object& event) {
  const json::value* exception = event.if_contains("exception");
  if (exception == nullptr || !exception->is_object()) return false;
  const json::value* values = exception->as_object().if_contains("values");
  if (values == nullptr || !values->is_array()) return false;
  for (const json::value& value : values->as_array()) {
    if (!value.is_object()) continue;
    const json::value* mechanism = value.as_object().if_contains("mechanism");
    if (mechanism == nullptr || !mechanism->is_object()) continue;
    const json::value* type = mechanism->as_object().if_contains("type");
    if (type != nullptr && type->is_string() && type->as_string() == "panic") return true;
  }
  return false;
}

// The session a panic's envelope opened: the first kept update with init true and
// status "ok".
std::optional<std::string> opened_session(const std::vector<KeptSession>& sessions) {
  for (const KeptSession& kept : sessions) {
    if (!kept.update.is_object()) continue;
    const json::object& update = kept.update.as_object();
    const json::value* init = update.if_contains("init");
    const json::value* status = update.if_contains("status");
    if (init == nullptr || *init != true || status == nullptr || *status != "ok") continue;
    const json::value* sid = update.if_contains("sid");
    if (sid != nullptr && sid->is_string()) return std::string(sid->as_string());
    // The first match decides: without a string `sid` the answer is empty, and later updates are
    // not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Works in three passes: parse and scrub all items, mirror the kept sessions into the run marker,
// then write the files. Nothing is written before scrubbing is over, so a fault there leaves no
// partial set of files.
void write_envelope_to_outbox(OutboxState& state, const ScrubContext& context, std::string_view bytes,
                              std::uint64_t write_ms, bool track, ovik_kl::core::fsl::FileOps& ops) {
  const auto parsed = parse_outbox_envelope(bytes);
  if (!parsed) return;
  std::optional<json::object> event;
  std::vector<KeptSession> sessions;
  for (const ParsedItem& item : *parsed) {
    const json::value* type = item.header.if_contains("type");
    if (type == nullptr || !type->is_string()) continue;
    if (*type == "event") {
      // Tests for a kept event, not a seen one: if the first event does not parse or the scrubber
      // drops it, the next still gets its chance.
      if (event) continue;
      const auto payload = ovik_kl::js::parse_json(item.payload);
      if (!payload) continue;
      event = scrub_event(context, *payload);
    } else if (*type == "session") {
      const auto payload = ovik_kl::js::parse_json(item.payload);
      if (!payload) continue;
      std::optional<std::uint64_t> number;
      if (payload->is_object()) {
        if (const json::value* given = payload->as_object().if_contains("session_number")) {
          number = ovik_kl::js::as_non_negative_integer(*given);
        }
      }
      if (auto update = scrub_session_update(context, *payload)) sessions.push_back({std::move(*update), number});
    }
  }
  RunState* const run = track ? state.run_state.get() : nullptr;
  // Done before any file is written, so the run marker follows the sessions even when the outbox
  // write fails.
  if (run != nullptr) {
    for (const KeptSession& kept : sessions) {
      if (kept.update.is_object()) mirror_session_update(*run, kept.update.as_object(), kept.session_number);
    }
  }
  std::size_t next_session = 0;
  // `next_session` is a cursor shared by all files of this envelope. With an event and 23 updates,
  // the first file gets the event and updates 0 to 9, the second 10 to 19, the third 20 to 22.
  auto take_sessions = [&](std::vector<OutgoingItem>& items) {
    const std::size_t end = std::min(sessions.size(), next_session + kSessionsPerFile);
    items.reserve(items.size() + (end - next_session));
    for (; next_session < end; ++next_session) {
      items.push_back({"session", ovik_kl::js::js_stringify(sessions[next_session].update)});
    }
  };
  {
    std::vector<OutgoingItem> items;
    json::object header;
    if (event) {
      // The header repeats the id of the scrubbed event, or null if it has none. Without an event
      // the header stays an empty object.
      const json::value* id = event->if_contains("event_id");
      header["event_id"] = id != nullptr ? *id : json::value(nullptr);
      items.push_back({"event", ovik_kl::js::js_stringify(*event)});
    }
    take_sessions(items);
    const bool written = write_files(state, ops, items, header, write_ms);
    // Recorded only once the file is stored; otherwise the marker would speak of a panic report
    // that is not in the outbox.
    if (run != nullptr && written && event && is_panic_event(*event)) {
      record_run_panic(*run, write_ms, opened_session(sessions));
    }
  }
  // Runs only for more than 10 updates. A failed file does not stop the ones after it.
  while (next_session < sessions.size()) {
    std::vector<OutgoingItem> items;
    take_sessions(items);
    write_files(state, ops, items, json::object{}, write_ms);
  }
  // Waking without a new file costs little: the sender lists the folder and goes back to its wait.
  wake_sender(state);
}

OutboxTransport::OutboxTransport(std::shared_ptr<WriterQueue> queue, std::shared_ptr<OutboxState> state,
                                 std::shared_ptr<const ScrubContext> context,
                                 std::shared_ptr<ovik_kl::core::fsl::FileOps> ops)
    : queue_(std::move(queue)), state_(std::move(state)), context_(std::move(context)), ops_(std::move(ops)) {}

// Lets the writer drain the queue and end; without this its `receive` would wait for good. The
// thread holds its own references to queue and state, so both outlive the transport.
OutboxTransport::~OutboxTransport() { queue_->close_sending_end(); }

void OutboxTransport::send(events::Envelope envelope) {
  std::vector<json::value> updates;
  // Taken on the reporting thread, as the pending updates belong to it. An envelope without an
  // event leaves them for a later one.
  if (events::envelope_carries_event(envelope)) updates = take_pending_session_updates();
  std::string bytes = events::serialize_envelope(envelope);
  for (const json::value& update : updates) append_envelope_item(bytes, "session", ovik_kl::js::js_stringify(update));
  enqueue_envelope(std::move(bytes));
}

void OutboxTransport::enqueue_envelope(std::string bytes) {
  if (writes_on_this_thread()) {
    // Finished when the call returns, so it needs no pending count.
    write_envelope_to_outbox(*state_, *context_, bytes, now_unix_ms(), true, *ops_);
    return;
  }
  // Counted before the offer. The other way round, the writer could finish first and take the
  // count from 0 to the largest 64-bit value, or a flush could see 0 with a message still queued.
  state_->pending_writes.fetch_add(1);
  if (!queue_->offer(std::move(bytes))) state_->pending_writes.fetch_sub(1);
}

bool outbox_transport_flush(OutboxState& state, std::chrono::milliseconds timeout) {
  // The writer would be waiting for its own work to finish.
  if (is_writer_thread()) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // A time-out that the clock cannot add is no deadline.
  const bool bounded = timeout < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // With `milliseconds::max()` the sum would overflow, so the deadline becomes the clock's maximum
  // and the loop ends only at zero.
  const Clock::time_point deadline = bounded ? now + timeout : Clock::time_point::max();
  // The count is tested before the clock, so a zero time-out still succeeds when nothing is
  // pending. Envelopes handed over during the wait, and unreleased guards, hold the flush back
  // too.
  while (state.pending_writes.load() != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  wake_sender(state);
  return true;
}

bool OutboxTransport::flush(std::chrono::milliseconds timeout) { return outbox_transport_flush(*state_, timeout); }
// Only waits, like `flush`; the writer goes on until the transport is destroyed.
bool OutboxTransport::shutdown(std::chrono::milliseconds timeout) { return outbox_transport_flush(*state_, timeout); }

std::expected<std::shared_ptr<OutboxTransport>, std::error_code> start_outbox_writer(
    std::shared_ptr<OutboxState> state, std::shared_ptr<const ScrubContext> context, WriterSeams seams) {
  auto queue = std::make_shared<WriterQueue>();
  // Captures copies, so the moves into the transport below do not affect the thread.
  auto body = [queue, state, context, seams] {
    // Comes before the first message, so the marker is attempted before any session update is
    // mirrored. A failure is ignored and the writer still runs.
    if (state->run_state) (void)write_first_run_marker(*state->run_state);
    for (;;) {
      if (seams.before_message) seams.before_message();
      std::optional<std::string> bytes = queue->receive();
      if (!bytes) break;
      try {
        write_envelope_to_outbox(*state, *context, *bytes, now_unix_ms(), true, *seams.file_ops);
      } catch (...) {
        // A fault inside one message ends only the work on that message.
      }
      // Placed after the catch, so a message that threw is settled as well; otherwise every later
      // flush would time out.
      state->pending_writes.fetch_sub(1);
    }
    queue->consumer_ended();
  };
  if (const std::error_code error = spawn_named(std::string(kWriterThreadName), body)) {
    return std::unexpected(error);
  }
  return std::make_shared<OutboxTransport>(queue, std::move(state), std::move(context), std::move(seams.file_ops));
}

OutboxEnvelopeGuard::OutboxEnvelopeGuard(std::shared_ptr<OutboxTransport> transport, std::string bytes)
    : transport_(std::move(transport)), bytes_(std::move(bytes)) {
  transport_->state().pending_writes.fetch_add(1);
}

OutboxEnvelopeGuard::~OutboxEnvelopeGuard() {
  if (!bytes_) return;
  std::string bytes = std::move(*bytes_);
  bytes_.reset();
  // enqueue_envelope counts its own pending write; this guard's is settled here.
  transport_->enqueue_envelope(std::move(bytes));
  // Given back only after `enqueue_envelope` has counted its own write, so the total goes 1, 2, 1
  // and not through 0, where a flush would report success too early.
  transport_->state().pending_writes.fetch_sub(1);
}

}  // namespace tellvane
