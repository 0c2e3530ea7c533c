#pragma once
// Reading one client call into a `ModelResponse`: the answer's content, finish reason,
// token counts, the exact text the trace rows keep, its content-addressed reference and
// a parse status. The reader never fails because the provider failed: a transport
// failure, an HTTP error status or a malformed record becomes a response whose error is
// set, so every call leaves the same trace rows. Only an invalid clock fails it. The
// answer's bytes and failure texts become valid UTF-8 here, before any row holds them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "kl/ai/request.hpp"
#include "kl/core/dispatcher.hpp"

namespace ovik_kl::ai {

enum class ParseStatus : std::uint8_t { ok = 0, schema_rejected = 1, malformed = 2, empty = 3 };

/// "ok", "schema-rejected", "malformed", "empty".
std::string_view parse_status_name(ParseStatus status);

struct ModelResponse {
  std::string content;
  std::optional<std::string> finish_reason;
  std::optional<std::string> provider;
  double tokens_in = 0;
  double tokens_out = 0;
  std::optional<double> reasoning_tokens;
  std::string completed_at;
  std::string raw_response;
  std::string response_ref;   // "ai-responses:" + response_hash
  std::string response_hash;  // SHA-256 of raw_response followed by the intent id
  std::optional<AiError> error;
  ParseStatus parse_status = ParseStatus::empty;
};

/// {"error": fmt_ai_error(error), "type": "fetch-failure"} as JSON.stringify writes it.
std::string fetch_failure_record(const AiError& error);


/// Reads one call's result for the intent; `openai_compatible` picks the answer format.
/// Fails only with `AiError::Other` "RangeError: Invalid time value" when the clock has
/// no valid time.
std::expected<ModelResponse, AiError> parse_raw_response(std::string_view intent_id, bool openai_compatible,
                                                         const core::EngineClock& clock,
                                                         const RawCallResult& result);

/// choices[0].finish_reason when a non-empty string, else "".
std::string openai_finish_reason(const boost::json::value& answer);
/// "stop_reason" mapped: max_tokens → length, end_turn and stop_sequence → stop, other
/// non-empty strings unchanged, else "".
std::string anthropic_finish_reason(const boost::json::value& answer);

}  // namespace ovik_kl::ai
