/*
 * Builds short texts and one JSON value from borrowed views; each function returns a fresh result
 * and keeps no state, and the `js` helpers do the ECMAScript trimming and UTF-16 slicing.
 */
#include "kl/d2/text/text_ops.hpp"

#include "kl/ai/request.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

std::string trimmed_text(std::string_view text) { return std::string(js::js_trim(text)); }

std::string joined_texts(std::span<const std::string> texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

std::string collapse_js_whitespace(std::string_view text) {
  std::string_view trimmed = js::js_trim(text);
  std::string out;
  out.reserve(trimmed.size());
  std::size_t pos = 0;
  // One space goes out when a run begins and `in_run` swallows the rest, so "a \t b" gives "a b";
  // the trim beforehand leaves no run at either end.
  bool in_run = false;
  while (pos < trimmed.size()) {
    std::size_t start = pos;
    char32_t c = js::decode_utf8(trimmed, pos);
    if (js::is_js_whitespace(c)) {
      if (!in_run) out += ' ';
      in_run = true;
    } else {
      out.append(trimmed.substr(start, pos - start));
      in_run = false;
    }
  }
  return out;
}

std::string worker_threw_detail(const ai::AiError& error) {
  return "re-projection worker threw: " + js::utf16_slice(ai::fmt_ai_error(error), 0, 120);
}

boost::json::value agent_info_json(const std::optional<core::AgentInfo>& agent) {
  if (!agent) return nullptr;
  return boost::json::object{{"name", agent->name}, {"version", agent->version}};
}

}  // namespace ovik_kl::d2
