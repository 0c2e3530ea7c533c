#pragma once
// The transport the error-event library holds: it turns every envelope into bytes on
// the reporting thread and queues them (64 at most) for the one writer thread, which
// scrubs and rebuilds each envelope into outbox files and wakes the sender. A thread
// that reports its own fatal error writes on the spot, since the process may end
// before the writer gets to the message.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "kl/core/fsl/file_ops.hpp"
#include "tellvane/client/src/outbox_state.hpp"
#include "tellvane/client/src/text_scrub.hpp"
#include "tellvane/events/event_client.hpp"

namespace tellvane {

inline constexpr std::size_t kWriterQueueSlots = 64;
inline constexpr std::size_t kSessionsPerFile = 10;

/// The outside effects of the writer: the file system, and a hook the writer calls
/// before it takes each message (tests hold the writer there).
struct WriterSeams {
  std::shared_ptr<ovik_kl::core::fsl::FileOps> file_ops = ovik_kl::core::fsl::posix_file_ops();
  std::function<void()> before_message;
};

class WriterQueue;

class OutboxTransport final : public events::Transport {
 public:
  OutboxTransport(std::shared_ptr<WriterQueue> queue, std::shared_ptr<OutboxState> state,
                  std::shared_ptr<const ScrubContext> context, std::shared_ptr<ovik_kl::core::fsl::FileOps> ops);
  ~OutboxTransport() override;

  /// Serializes the envelope (with the thread's pending session updates when it
  /// carries an event) and hands it to `enqueue_envelope`.
  void send(events::Envelope envelope) override;
  bool flush(std::chrono::milliseconds timeout) override;
  bool shutdown(std::chrono::milliseconds timeout) override;

  /// Hands one serialized envelope to the writer without waiting; a full queue or a
  /// gone writer drops it.
  void enqueue_envelope(std::string bytes);

  OutboxState& state() const { return *state_; }

 private:
  std::shared_ptr<WriterQueue> queue_;
  std::shared_ptr<OutboxState> state_;
  std::shared_ptr<const ScrubContext> context_;
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops_;
};

/// Starts the thread "tellvane-writer" and gives the transport, or the error when the
/// thread cannot start. The writer ends once the transport (every sending end) is
/// released and the queue is empty.
std::expected<std::shared_ptr<OutboxTransport>, std::error_code> start_outbox_writer(
    std::shared_ptr<OutboxState> state, std::shared_ptr<const ScrubContext> context, WriterSeams seams = {});

/// Rebuilds one envelope into outbox files: the scrubbed event (the first one the
/// scrubber keeps) and up to 10 session updates in the first file, further updates 10
/// a file; other item types are dropped. Bytes that do not parse write nothing and do
/// not wake the sender; otherwise the sender is woken, file or not. With `track` and a
/// run state in the slot, every kept session update is mirrored into the run marker and
/// a stored panic event is recorded there; an earlier run's envelope goes with `track`
/// off.
void write_envelope_to_outbox(OutboxState& state, const ScrubContext& context, std::string_view bytes,
                              std::uint64_t write_ms, bool track, ovik_kl::core::fsl::FileOps& ops);

/// A waiting flush: true once nothing handed over is unwritten, false when `timeout`
/// passes first or when called on the writer thread; wakes the sender on success.
bool outbox_transport_flush(OutboxState& state, std::chrono::milliseconds timeout);

/// An envelope prepared ahead of time: it holds one pending write from its creation,
/// and hands its bytes over when released.
class OutboxEnvelopeGuard {
 public:
  OutboxEnvelopeGuard(std::shared_ptr<OutboxTransport> transport, std::string bytes);
  ~OutboxEnvelopeGuard();
  OutboxEnvelopeGuard(const OutboxEnvelopeGuard&) = delete;
  OutboxEnvelopeGuard& operator=(const OutboxEnvelopeGuard&) = delete;

 private:
  std::shared_ptr<OutboxTransport> transport_;
  std::optional<std::string> bytes_;
};

}  // namespace tellvane
