#pragma once
// The AI slot: one process-wide counting semaphore through which every exchange with a
// model provider passes, so the process never has more exchanges in flight than the
// slot count, whatever mix of passes, stages and agents is calling. The slot layer also
// enforces the request's time-out and turns the exchange's outcome into the fetch-style
// record the rest of the model-call layer reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kl/ai/request.hpp"

namespace zelto::runner {
class HttpPlatform;
}

namespace ovik_kl::ai {

using ProviderHeaders = std::vector<std::pair<std::string, std::string>>;

/// The provider answered, whatever the status.
struct TransportAnswer {
  std::uint16_t status = 0;
  std::string body;
};
/// The exchange was cut off.
struct TransportAborted {};
/// The exchange failed; the message names why.
struct TransportFailure {
  std::string message;
};
using TransportOutcome = std::variant<TransportAnswer, TransportAborted, TransportFailure>;

/// Sends one POST with the headers in order and the body as compact JSON text. The
/// time-out is passed on as a hint; the slot layer enforces it. Cancelling the awaiting
/// task must drop the exchange (and its connection).
class ModelTransport {
 public:
  virtual ~ModelTransport() = default;
  virtual boost::asio::awaitable<TransportOutcome> post(std::string url, ProviderHeaders headers,
                                                        boost::json::value body,
                                                        std::optional<std::uint64_t> timeout_ms) = 0;
};

/// The transport over the program's HTTP platform: the body is written by the
/// ECMAScript stringify rules, so number texts are what a provider sees from Node.
std::shared_ptr<ModelTransport> platform_transport(zelto::runner::HttpPlatform platform);

/// One exchange a client hands to the slot.
struct ProviderExchange {
  std::shared_ptr<ModelTransport> transport;
  std::string url;
  ProviderHeaders headers;
  boost::json::value body;
  std::optional<std::uint64_t> timeout_ms;
};

inline constexpr std::uint32_t kDefaultAiSlotCount = 4;
inline constexpr std::uint32_t kMaxAiSlotCount = 32;

/// The process-wide slot count (an atomic load).
std::uint32_t ai_slot_count();

/// Sets the slot count, clamped to 1..32, while the semaphore does not exist yet; once
/// the first exchange reached the slot the count is fixed for the life of the process.
/// Answers whether the count was set.
bool offer_ai_slot_count(std::uint64_t wished);

/// Waits for a permit (in arrival order), runs the exchange racing its time-out, and
/// answers the `RawResponse` record of an answer (any status) or the failure text:
/// "AbortError: The signal has been aborted" when cut off, "TypeError: <message>" when
/// the transport failed. The permit is released when the result is made or the task is
/// dropped; a task dropped while waiting takes no permit.
boost::asio::awaitable<RawCallResult> send_with_ai_slot(ProviderExchange exchange);

/// "AbortError: The signal has been aborted" or "TypeError: " + the message, with the
/// secrets of any URL in it redacted.
std::string fetch_error_text(const TransportOutcome& failure);

/// {"ok": 200 <= status <= 299, "status", "rawBody"}.
boost::json::object raw_response_record(std::uint16_t status, std::string body);

}  // namespace ovik_kl::ai
