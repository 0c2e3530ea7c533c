#pragma once
// Small text operations shared by several d2 modules: ECMAScript white-space handling, the detail of a failed worker call and an agent's JSON. Keys and
// details are built from these, so each rule must come out identical on every run.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::ai {
struct AiError;
}

namespace ovik_kl::d2 {

/// The ECMAScript trim of the text, as a new text.
std::string trimmed_text(std::string_view text);

/// The texts with the separator between each two.
std::string joined_texts(std::span<const std::string> texts, std::string_view separator);

/// Trimmed, every inner run of ECMAScript white space one U+0020 (U+0085 is no white
/// space; U+FEFF is).
std::string collapse_js_whitespace(std::string_view text);

/// "re-projection worker threw: " + the first 120 UTF-16 units of the error's display
/// text (a split pair becomes U+FFFD).
std::string worker_threw_detail(const ai::AiError& error);

/// null without an agent, else {"name", "version"}.
boost::json::value agent_info_json(const std::optional<core::AgentInfo>& agent);

}  // namespace ovik_kl::d2
