/*
 * Turns one raw call result into a ModelResponse for either of two answer formats.
 * parse_raw_response reads the clock, then either records a failure or lets read_answer fill in
 * content, counts and finish reason. Both paths meet again at the hash, so raw_response must be
 * final by then.
 */
#include "kl/ai/answers.hpp"

#include <array>

#include <boost/json/object.hpp>

#include "kl/core/fsl/row.hpp"
#include "kl/js/date.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::ai {
namespace {

namespace json = boost::json;

// Null or a non-object gives null, which lets lookups be nested without checks between them. If
// "usage" is missing, member(member(usage, "completion_tokens_details"), "reasoning_tokens") is
// simply null.
js::ValueView member(js::ValueView value, std::string_view key) {
  if (value == nullptr) return nullptr;
  std::optional<js::ObjectView> object = value->if_object();
  return object ? object->if_contains(key) : nullptr;
}

double number_or_zero(js::ValueView value) {
  return value != nullptr && value->is_number() ? js::number_as_double(*value) : 0.0;
}

// What the body gave: its content, or the finding that it is malformed.
struct ContentReading {
  std::string content;
  bool malformed = false;
};

// Absent or null text counts as empty, while any other non-string is malformed. Trimming means a
// whitespace-only answer also ends up as ParseStatus::empty.
ContentReading text_content(js::ValueView content) {
  if (content == nullptr || content->is_null()) return {};
  if (!content->is_string()) return {{}, true};
  return {std::string(js::js_trim(content->get_string())), false};
}

ContentReading openai_content(const json::value& answer) {
  js::ValueView choices = member(&answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return {};
  js::ValueView content = member(member(choices->get_array().front(), "message"), "content");
  return text_content(content);
}

ContentReading anthropic_content(const json::value& answer) {
  js::ValueView content = member(&answer, "content");
  if (content == nullptr || content->is_null()) return {};
  if (!content->is_array()) return {{}, true};
  // The first text block decides the result and later ones are not read. For example,
  // [{"type":"thinking"},{"type":"text","text":" hi "}] gives "hi".
  for (js::ValueView element : content->get_array()) {
    // A null element met before the text block spoils the whole answer, whereas a number or string
    // element has no "type" and is skipped.
    if (element.is_null()) return {{}, true};
    js::ValueView type = member(element, "type");
    if (type == nullptr || !type->is_string() || type->get_string() != "text") continue;
    return text_content(member(element, "text"));
  }
  return {};
}

// All three fields are checked before ok is acted on, so an HTTP error always carries a real
// status and body. A nullopt result also guarantees that rawBody exists and is a string, which
// parse_raw_response relies on.
std::optional<AiError> record_error(const json::object& record) {
  js::ValueView ok = record.if_contains("ok");
  if (ok == nullptr || !ok->is_bool()) return AiError::failure("Error: a raw response needs a boolean ok");
  js::ValueView status = record.if_contains("status");
  std::optional<std::uint64_t> code = status ? js::as_non_negative_integer(*status) : std::nullopt;
  // The bound keeps the cast to uint16_t below exact: 65535 passes, while 65536 would wrap to 0.
  if (!code || *code >= 65536) return AiError::failure("Error: a raw response needs a numeric status");
  js::ValueView body = record.if_contains("rawBody");
  if (body == nullptr || !body->is_string()) return AiError::failure("Error: a raw response needs a string rawBody");
  if (!ok->get_bool()) return AiError::http(static_cast<std::uint16_t>(*code), std::string(body->get_string()));
  return std::nullopt;
}

void read_answer(ModelResponse& response, std::string_view body, bool openai_compatible) {
  // The answer's bytes become text here, before any row or error quotes them.
  response.raw_response = js::to_valid_utf8(body);
  auto parsed = js::parse_json(response.raw_response);
  // A body of plain null is treated like unparsable text. Another scalar such as 5 gets through,
  // finds no members and ends as empty.
  if (!parsed || parsed->is_null()) {
    response.parse_status = ParseStatus::malformed;
    return;
  }
  const json::value& answer = *parsed;
  ContentReading content = openai_compatible ? openai_content(answer) : anthropic_content(answer);
  // Leaves before the usage is read, so a malformed answer keeps zero token counts and no finish
  // reason, but still has its raw_response.
  if (content.malformed) {
    response.parse_status = ParseStatus::malformed;
    return;
  }
  response.content = std::move(content.content);
  js::ValueView usage = member(&answer, "usage");
  if (openai_compatible) {
    response.tokens_in = number_or_zero(member(usage, "prompt_tokens"));
    response.tokens_out = number_or_zero(member(usage, "completion_tokens"));
    js::ValueView reasoning = member(member(usage, "completion_tokens_details"), "reasoning_tokens");
    // Stays unset when not reported, so a reported 0 can be told from no report; tokens_in and
    // tokens_out make no such distinction.
    if (reasoning != nullptr && reasoning->is_number()) response.reasoning_tokens = js::number_as_double(*reasoning);
    js::ValueView provider = member(&answer, "provider");
    if (provider != nullptr && provider->is_string() && !provider->get_string().empty()) {
      response.provider = std::string(provider->get_string());
    }
    std::string finish = openai_finish_reason(answer);
    if (!finish.empty()) response.finish_reason = std::move(finish);
  } else {
    response.tokens_in = number_or_zero(member(usage, "input_tokens"));
    response.tokens_out = number_or_zero(member(usage, "output_tokens"));
    std::string finish = anthropic_finish_reason(answer);
    if (!finish.empty()) response.finish_reason = std::move(finish);
  }
  // An answer without text is empty even when its token counts and finish reason were filled in.
  response.parse_status = response.content.empty() ? ParseStatus::empty : ParseStatus::ok;
}

}  // namespace

std::string_view parse_status_name(ParseStatus status) {
  switch (status) {
    case ParseStatus::ok:
      return "ok";
    case ParseStatus::schema_rejected:
      return "schema-rejected";
    case ParseStatus::malformed:
      return "malformed";
    case ParseStatus::empty:
      return "empty";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new status lacks a name.
  return "malformed";
}

std::string fetch_failure_record(const AiError& error) {
  json::object record;
  record.reserve(2);
  record.emplace("error", fmt_ai_error(error));
  record.emplace("type", "fetch-failure");
  return js::js_stringify(record);
}

std::expected<ModelResponse, AiError> parse_raw_response(std::string_view intent_id, bool openai_compatible,
                                                         const core::EngineClock& clock,
                                                         const RawCallResult& result) {
  // An unset clock and an unrepresentable time both give nullopt. This is tested before the
  // result, so a bad clock wins over a failed call.
  std::optional<std::string> now = clock ? js::js_iso_string(clock()) : std::nullopt;
  if (!now) return std::unexpected(AiError::other(std::string(js::kInvalidTimeValue)));
  ModelResponse response;
  std::optional<AiError> error;
  if (!result) {
    error = AiError::failure(js::to_valid_utf8(result.error()));
  } else {
    error = record_error(*result);
  }
  if (error) {
    // The record must be built before error is moved into the response. For an HTTP error,
    // raw_response therefore holds this record and not the provider's body.
    response.raw_response = fetch_failure_record(*error);
    response.parse_status = ParseStatus::malformed;
    response.error = std::move(error);
  } else {
    read_answer(response, result->at("rawBody").get_string(), openai_compatible);
  }
  // Mixing in the intent id gives identical answers to different intents different references.
  response.response_hash = core::fsl::sha256_hex(response.raw_response, intent_id);
  response.response_ref = "ai-responses:" + response.response_hash;
  response.completed_at = std::move(*now);
  return response;
}

std::string openai_finish_reason(const json::value& answer) {
  js::ValueView choices = member(&answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return {};
  js::ValueView reason = member(choices->get_array().front(), "finish_reason");
  if (reason == nullptr || !reason->is_string()) return {};
  return std::string(reason->get_string());
}

// Unlisted reasons pass through, so "tool_use" stays "tool_use", while "max_tokens" becomes
// "length".
std::string anthropic_finish_reason(const json::value& answer) {
  js::ValueView reason = member(&answer, "stop_reason");
  if (reason == nullptr || !reason->is_string()) return {};
  std::string_view text = reason->get_string();
  if (text == "max_tokens") return "length";
  if (text == "end_turn" || text == "stop_sequence") return "stop";
  return std::string(text);
}

}  // namespace ovik_kl::ai
