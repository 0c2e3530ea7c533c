/*
 * Turns one model call into ledger rows that refer to one another. `trace_prompt_hash` builds the
 * state first, and `model_call_clock` must fill `called_at` before the prompt row, which is
 * stamped with it. Once the raw result has been read into a `ModelResponse`, the other three
 * writers combine it with the same state, joined by `prompt_ref` and `response_ref`. Each row goes
 * through `core::gate_write`, and a refusal comes back as an error value.
 */
#include "kl/ai/trace_rows.hpp"

#include <cmath>

#include "kl/core/fsl/row.hpp"
#include "kl/js/date.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::ai {
namespace {

namespace json = boost::json;
using core::fsl::Epistemic;

// Up to this value a double holds every whole number exactly.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// Both rows with token counts use this, so they store the same number for the same answer.
json::value token_json(double count) { return json::value(stored_token_count(count)); }

}  // namespace

std::uint64_t stored_token_count(double count) {
  // This must come before the cast, since converting a negative, infinite or NaN double to an
  // unsigned integer is undefined. So -1 and infinity both give 0, while 12.7 gives 12 and 1e300
  // gives the cap.
  if (!std::isfinite(count) || !(count >= 0)) return 0;
  return static_cast<std::uint64_t>(std::floor(std::min(count, kMaxSafeInteger)));
}

CallTraceState trace_prompt_hash(CallDescription call, bool openai_compatible) {
  CallTraceState state;
  // The messages are read here while `call` still owns them; it is moved into the state further
  // down.
  state.messages_value.reserve(call.messages.size());
  for (const ModelMessage& message : call.messages) state.messages_value.emplace_back(model_message_json(message));
  std::string text;
  // Hashing the JSON rather than the joined contents makes roles and boundaries count: "ab" then
  // "c" gets another key than "a" then "bc". The model and the limits stay out of the hash.
  js::js_stringify_value(text, json::value(state.messages_value));
  state.prompt_ref = "ai-prompts:" + core::fsl::sha256_hex(text);
  state.call = std::move(call);
  state.openai_compatible = openai_compatible;
  return state;
}

// The time-out sent is the attempt's own, without the grace the worker adds to its deadline.
json::object parse_model_request_from(const CallTraceState& state) {
  ModelRequest request{state.call.model, state.call.messages, state.call.max_tokens, state.call.timeout_ms};
  return model_request_json(request);
}

std::expected<void, AiError> model_call_clock(CallTraceState& state, core::KlRuntime& runtime) {
  // A runtime without a clock and a clock whose time has no ISO form end in the same error, and
  // `called_at` is left as it was.
  std::optional<std::string> now = runtime.clock ? js::js_iso_string(runtime.clock()) : std::nullopt;
  if (!now) return std::unexpected(AiError::other(std::string(js::kInvalidTimeValue)));
  state.called_at = std::move(*now);
  return {};
}

std::expected<void, AiError> ai_prompt_row(const CallTraceState& state, core::KlRuntime& runtime) {
  // A retry with the same messages stops here, and so does another call that shares them. The
  // stored row therefore keeps the model, actor, intent and time of the first call that wrote it;
  // the model a later call used is in its "ai-trace" and "model-call" rows.
  if (!runtime.log->index().rows_for_key(state.prompt_ref).empty()) return {};
  const CallDescription& call = state.call;
  core::fsl::Row row = core::fsl::stamped_row(state.prompt_ref, "ai-prompt", 1, call.actor, state.called_at,
                                              call.request.intent_id, Epistemic::observed, 3);
  row.emplace("model", call.model);
  row.emplace("messages", state.messages_value);
  row.emplace("intent_kind", call.request.intent_kind);
  auto written = core::gate_write(*runtime.log, std::move(row));
  // The gate's error is flattened to text here, while the three writers below hand back the
  // `GateError` itself.
  if (!written) return std::unexpected(AiError::other(written.error().display()));
  return {};
}

std::expected<ModelResponse, AiError> parse_raw_response(const CallTraceState& state, core::KlRuntime& runtime,
                                                         const RawCallResult& result) {
  // Calls the four-argument overload, not itself. The clock is handed on as a function, not as a
  // time already read.
  return parse_raw_response(state.call.request.intent_id, state.openai_compatible, runtime.clock, result);
}

std::expected<void, core::GateError> ai_response_row(const CallTraceState& state, core::KlRuntime& runtime,
                                                     const ModelResponse& answer) {
  // Stamped with the time the answer was completed, unlike the prompt row, which carries the time
  // of the call.
  core::fsl::Row row = core::fsl::stamped_row(answer.response_ref, "ai-response", 1, state.call.actor,
                                              answer.completed_at, state.call.request.intent_id,
                                              Epistemic::observed, 3);
  // May name a prompt row that an earlier call wrote.
  row.emplace("prompt_ref", state.prompt_ref);
  row.emplace("raw_response", answer.raw_response);
  row.emplace("parse_status", parse_status_name(answer.parse_status));
  auto written = core::gate_write(*runtime.log, std::move(row));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<std::string, core::GateError> ai_call_trace_row(const CallTraceState& state,
                                                              core::KlRuntime& runtime,
                                                              const ModelResponse& answer) {
  const CallDescription& call = state.call;
  // The key comes from the intent alone, so a retry under the same intent builds the same key
  // again.
  std::string key = "meta:ai-trace:" + call.request.intent_id;
  core::fsl::Row row = core::fsl::stamped_row(key, "ai-trace", 1, call.actor, answer.completed_at,
                                              call.request.intent_id, Epistemic::observed, 10);
  row.emplace("intent_id", call.request.intent_id);
  // The trace id is stored in this row and not in the "model-call" row.
  row.emplace("trace_id", call.request.trace_id);
  row.emplace("model", call.model);
  row.emplace("prompt_ref", state.prompt_ref);
  row.emplace("response_ref", answer.response_ref);
  row.emplace("tokens_in", token_json(answer.tokens_in));
  row.emplace("tokens_out", token_json(answer.tokens_out));
  row.emplace("parse_status", parse_status_name(answer.parse_status));
  row.emplace("called_at", state.called_at);
  row.emplace("completed_at", answer.completed_at);
  auto written = core::gate_write(*runtime.log, std::move(row));
  if (!written) return std::unexpected(std::move(written.error()));
  return key;
}

std::expected<std::string, core::GateError> model_call_row(const CallTraceState& state, core::KlRuntime& runtime,
                                                           const ModelResponse& answer) {
  const CallDescription& call = state.call;
  // Another prefix than the trace row's keeps the two rows of one intent apart.
  std::string key = "meta:model-call:" + call.request.intent_id;
  core::fsl::Row row = core::fsl::stamped_row(key, "model-call", 1, call.actor, answer.completed_at,
                                              call.request.intent_id, Epistemic::observed, 10);
  row.emplace("model", call.model);
  row.emplace("prompt_ref", state.prompt_ref);
  row.emplace("response_ref", answer.response_ref);
  row.emplace("response_hash", answer.response_hash);
  row.emplace("tokens_in", token_json(answer.tokens_in));
  row.emplace("tokens_out", token_json(answer.tokens_out));
  row.emplace("parse_status", parse_status_name(answer.parse_status));
  // When the provider gave no finish reason the field is left out, not stored as null, so readers
  // must allow for its absence.
  if (answer.finish_reason) row.emplace("finish_reason", *answer.finish_reason);
  row.emplace("called_at", state.called_at);
  row.emplace("completed_at", answer.completed_at);
  auto written = core::gate_write(*runtime.log, std::move(row));
  if (!written) return std::unexpected(std::move(written.error()));
  return key;
}

}  // namespace ovik_kl::ai
