#pragma once
// A ledger's rows as lines that two runs of the same work over the same input share:
// each row stringified without its hashes (`_hash`, `_prev_hash`: they chain the random
// ids in) and its write time, with every random id (a version-4 UUID anywhere in a
// text) replaced by its place among the ids first met, "uuid#1", "uuid#2", ... A run
// that writes other rows, other fields or another order gives other lines.

#include <cstddef>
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
    std::string out;
    std::size_t last = 0;
    // Ids do not overlap: a scan from the end of each one finds them as a left-to-right
    // search for the pattern would.
    for (std::size_t at = 0; at + kIdLength <= text.size();) {
      if (!random_id_at(text, at)) {
        ++at;
        continue;
      }
      out.append(text, last, at - last);
      auto [place, added] = ids_.try_emplace(text.substr(at, kIdLength), ids_.size() + 1);
      out += "uuid#" + std::to_string(place->second);
      at += kIdLength;
      last = at;
    }
    out.append(text, last);
    return out;
  }

 private:
  static constexpr std::size_t kIdLength = 36;

  // Whether a version-4 UUID in lower-case hex starts at `at`: 8-4-4-4-12 digits, the
  // version digit 4 and the variant digit 8, 9, a or b. A scan rather than a regular
  // expression: the tests mask ledgers of many megabytes in sanitized, unoptimised
  // builds, where std::regex reads a few megabytes a second.
  static bool random_id_at(std::string_view text, std::size_t at) {
    for (std::size_t i = 0; i < kIdLength; ++i) {
      const char c = text[at + i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
      } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return false;
      }
    }
    const char variant = text[at + 19];
    return text[at + 14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
  }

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
