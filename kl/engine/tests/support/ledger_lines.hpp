#pragma once
// A ledger's rows as lines that two runs of the same work over the same input share:
// each row stringified without its hashes (`_hash`, `_prev_hash`: they chain the random
// ids in) and its write time, with every random id (a version-4 UUID anywhere in a
// text) replaced by its place among the ids first met, "uuid#1", "uuid#2", ... A run
// that writes other rows, other fields or another order gives other lines.

#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "kl/core/fsl/log.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::engine::testing {

/// A text with every random id (a version-4 UUID anywhere in it) replaced by its place
/// among the ids first met in the texts this mask has seen: "uuid#1", "uuid#2", ...
class RandomIdMask {
 public:
  std::string operator()(const std::string& text) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::string out;
    std::size_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid); it != std::sregex_iterator(); ++it) {
      out.append(text, last, static_cast<std::size_t>(it->position()) - last);
      auto [place, added] = ids_.try_emplace(it->str(), ids_.size() + 1);
      out += "uuid#" + std::to_string(place->second);
      last = static_cast<std::size_t>(it->position() + it->length());
    }
    out.append(text, last);
    return out;
  }

 private:
  std::unordered_map<std::string, std::size_t> ids_;
};

class LedgerLines {
 public:
  /// The lines of `rows[from..]`.
  std::vector<std::string> lines(const std::vector<core::fsl::SharedRow>& rows, std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < rows.size(); ++i) out.push_back(line(*rows[i]));
    return out;
  }

  std::string line(const core::fsl::StoredRow& row) {
    boost::json::object fields = boost::json::parse(js::js_stringify(row)).as_object();
    for (std::string_view volatile_field : {"_hash", "_prev_hash", "_created_at"}) fields.erase(volatile_field);
    return without_random_ids(js::js_stringify(fields));
  }

 private:
  std::string without_random_ids(const std::string& text) { return mask_(text); }

  RandomIdMask mask_;
};

}  // namespace ovik_kl::engine::testing
