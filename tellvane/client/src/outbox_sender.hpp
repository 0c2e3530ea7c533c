#pragma once
// The one sender thread: it uploads the outbox one file at a time, oldest first,
// deletes what the service took or refused for good, and otherwise waits: an idle wait
// that a new file cuts short, or a back-off that only the client's stop cuts short.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/url.hpp"
#include "tellvane/client/src/outbox_state.hpp"
#include "tellvane/client/src/providers.hpp"

namespace tellvane {

using Seconds = std::chrono::seconds;

struct SenderSettings {
  Seconds idle_wait{3600};
  Seconds no_token_wait{60};
  Seconds unauthorized_wait{600};
  Seconds backoff_initial{60};
  Seconds backoff_max{3600};
  Seconds retry_after_default{60};
  Seconds retry_after_min{1};
  Seconds retry_after_max{3600};
  Seconds request_timeout{30};
};

struct StepResult {
  enum class Kind { send_next, idle, backoff };
  Kind kind = Kind::send_next;
  std::chrono::milliseconds wait{0};

  bool operator==(const StepResult&) const = default;
};

/// How the sender waits; tests record the waits instead of sleeping.
class SenderWaits {
 public:
  virtual ~SenderWaits() = default;
  /// Waits up to `duration` or until woken; clears the wake flag.
  virtual void idle(OutboxState& state, std::chrono::milliseconds duration) = 0;
  /// Waits `duration`; only the stop flag ends it early.
  virtual void backoff(OutboxState& state, std::chrono::milliseconds duration, const std::atomic<bool>& stop) = 0;
};

/// The condition-variable waits of the live program.
std::shared_ptr<SenderWaits> real_sender_waits();

struct SenderConfig {
  zelto::runner::Url intake_url;
  std::string project_key;
  std::uint32_t project_number = 1;
  std::shared_ptr<TokenProvider> token_provider;
};

struct SenderState {
  std::string envelope_url;
  std::string batch_url;
  std::string auth_header;
  std::chrono::milliseconds backoff{0};
  SenderSettings settings;
  std::shared_ptr<TokenProvider> token_provider;
  std::shared_ptr<OutboxState> outbox;
  zelto::runner::Url intake_url;
  std::optional<zelto::runner::HttpPlatform> http;
};

SenderState new_sender_state(const SenderConfig& config, std::shared_ptr<OutboxState> outbox);

/// One step: prune, take the oldest file, check it, upload it and act on the answer.
StepResult send_next(SenderState& state);

/// The seconds a "retry-after" value asks for, when it is usable: visible ASCII and
/// tabs only, and once trimmed an unsigned base-10 number (optional "+") in 64 bits.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

/// The body of "tellvane-sender": steps and waits until the stop flag is set.
void sender_thread_main(SenderConfig config, std::shared_ptr<OutboxState> outbox,
                        std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SenderWaits> waits);

/// Starts the detached thread "tellvane-sender".
std::error_code start_sender_thread(SenderConfig config, std::shared_ptr<OutboxState> outbox,
                                    std::shared_ptr<std::atomic<bool>> stop,
                                    std::shared_ptr<SenderWaits> waits = real_sender_waits());

}  // namespace tellvane
