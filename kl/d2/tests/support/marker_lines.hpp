#pragma once
// The marker-read tests' runtime and their one-line view of a marker index, so that an
// assertion on the whole index reads as a short list of texts.

#include <string>
#include <vector>

#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2::testing {

/// A runtime whose gate knows abstentions, their retries and identity markers.
inline TestRuntime marker_runtime() {
  return TestRuntime({"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "IDENTITY_MARKER_V1"});
}

/// What the last bracket of a marker line lists.
enum class MarkerLineTail { aliases, refs };

/// "slug label kind [handle;...] [alias or ref;...]", one line per marker in index order.
inline std::vector<std::string> marker_index_lines(const MarkerIndex& index, MarkerLineTail tail) {
  std::vector<std::string> lines;
  for (const auto& [slug, record] : index.markers.entries()) {
    std::string line = slug + " " + record.label + " " + std::string(entity_kind_text(record.entity_kind)) + " [";
    for (const std::string& handle : record.handles.texts()) line += handle + ";";
    line += "] [";
    if (tail == MarkerLineTail::aliases) {
      for (const auto& [alias, evidence] : record.aliases.entries()) line += alias + ";";
    } else {
      for (const std::string& ref : record.refs.texts()) line += ref + ";";
    }
    lines.push_back(line + "]");
  }
  return lines;
}

}  // namespace ovik_kl::d2::testing
