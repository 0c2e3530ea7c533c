#pragma once
// The four rows every model call leaves on the ledger, all observed: the prompt
// ("ai-prompt", stored once per distinct message list, keyed by its content hash), the
// raw response ("ai-response", keyed by the hash of the answer text and the intent),
// the trace summary ("ai-trace") and the call record ("model-call"), both keyed by the
// intent. None carries the provider's URL, headers or key. Each writer runs under the
// engine lock, so a row's checks and its append are one step.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "kl/ai/answers.hpp"
#include "kl/ai/extraction.hpp"
#include "kl/ai/request.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"

namespace ovik_kl::ai {

/// What one attempt asks, as the worker hands it over (the client and host aside).
struct CallDescription {
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> timeout_ms;
  std::string model;
  std::vector<ModelMessage> messages;
  ModelCallRequest request;
  std::string actor;
};

/// One call's trace state, made before anything is written and read by every later step.
struct CallTraceState {
  CallDescription call;
  std::string prompt_ref;          // "ai-prompts:" + 64 hex digits
  std::string called_at;           // empty until `model_call_clock` sets it
  boost::json::array messages_value;  // [{"role", "content"}, ...]
  bool openai_compatible = true;   // the client's answer format
};

/// Builds the messages value and prompt_ref: SHA-256 of the messages' JSON.stringify
/// text only, so calls with the same messages share one ai-prompt row.
CallTraceState trace_prompt_hash(CallDescription call, bool openai_compatible);

/// The request the client receives: model, messages, maxTokens, timeoutMs.
boost::json::object parse_model_request_from(const CallTraceState& state);

/// Reads the engine clock into called_at; `AiError::Other` "RangeError: Invalid time
/// value" (called_at left empty) when it has no valid time.
std::expected<void, AiError> model_call_clock(CallTraceState& state, core::KlRuntime& runtime);

/// Writes the ai-prompt row unless a row under its key exists; a refused write reads
/// "FSL write rejected: <reason>" (or the ledger's own text) as `AiError::Other`.
std::expected<void, AiError> ai_prompt_row(const CallTraceState& state, core::KlRuntime& runtime);

/// The answer read for this call's trace state (its intent and answer format).
std::expected<ModelResponse, AiError> parse_raw_response(const CallTraceState& state, core::KlRuntime& runtime,
                                                         const RawCallResult& result);

std::expected<void, core::GateError> ai_response_row(const CallTraceState& state, core::KlRuntime& runtime,
                                                     const ModelResponse& answer);
/// Writes the ai-trace row; answers its key.
std::expected<std::string, core::GateError> ai_call_trace_row(const CallTraceState& state,
                                                              core::KlRuntime& runtime,
                                                              const ModelResponse& answer);
/// Writes the model-call row; answers its key.
std::expected<std::string, core::GateError> model_call_row(const CallTraceState& state, core::KlRuntime& runtime,
                                                           const ModelResponse& answer);

/// A token count as the rows store it: a non-negative integer (the floor), 0 when the
/// count is not a finite number >= 0, at most 2^53 - 1. A provider's fractional or
/// negative usage must not make the gate refuse the row and lose a good answer.
std::uint64_t stored_token_count(double count);

}  // namespace ovik_kl::ai
