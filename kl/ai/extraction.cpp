#include "kl/ai/extraction.hpp"

#include "kl/js/json.hpp"
#include "kl/js/text.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::ai {
namespace {

// The span from the first `open` to the close that balances it, counting only outside
// JSON strings; none when the text ends first. One forward pass over the bytes.
std::optional<std::string_view> balanced_span(std::string_view text, char open, char close) {
  std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

ModelCallRequest build_model_call_request(std::string_view trace_id, std::string_view intent_id,
                                          std::string_view intent_kind, boost::json::object payload) {
  ModelCallRequest request;
  request.intent_id = std::string(intent_id);
  request.trace_id = std::string(trace_id);
  request.intent_kind = std::string(intent_kind);
  request.payload = std::move(payload);
  request.parent_intent_id = std::string(trace_id);
  request.consistency = core::Consistency::eventual;
  request.latency_tolerance = core::LatencyTolerance::high;
  return request;
}

std::optional<boost::json::value> extract_json_answer(std::string_view text) {
  std::string_view working = text;
  if (auto fence = d2::FENCED_JSON_RE->first_match(text)) working = fence->group(1);
  std::optional<std::string_view> candidate = balanced_span(working, '{', '}');
  if (!candidate) candidate = balanced_span(working, '[', ']');
  if (!candidate) candidate = js::js_trim(working);
  auto parsed = js::parse_json(*candidate);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace ovik_kl::ai
