#pragma once
// The served view as the web page receives it: the view's twenty keys, written
// by the served view's own record writers, followed by the open conflicts.
// Every record the program sends the page goes out as compact JSON text in the
// one page number form (kl/js/compact_json.hpp): a whole float keeps ".0", NaN
// and the infinities are null, and JSON passed through from rows keeps its
// member order and its integer or float kind.

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kl/d2/conflicts/conflicts.hpp"
#include "kl/d2/served/served_access.hpp"

namespace zelto::kl {

namespace json = boost::json;

inline constexpr std::string_view kConflictOpenStatus = "open";
inline constexpr std::string_view kConflictPendingCorrectionStatus = "pending-correction";

/// One open conflict of the view answer. Named apart from the record fold's own
/// `d2::OpenConflict`, which is a different record.
struct OpenConflictReply {
  std::string conflict_ref;
  std::string neighbor_article;
  std::string authored_claim;
  std::string authored_claim_key;
  std::string contradicting_quote;
  std::string routed_to;
  /// Who may resolve it, in the conflict list's order.
  std::vector<std::string> holders;
  /// `kConflictOpenStatus` while nobody decided,
  /// `kConflictPendingCorrectionStatus` once a resolution stands whose
  /// correction is outstanding.
  std::string status;
  bool operator==(const OpenConflictReply&) const = default;
};

OpenConflictReply open_conflict_reply(const ovik_kl::d2::ConflictRecord& conflict);

/// {"conflict_ref", "neighbor_article", "authored_claim", "authored_claim_key",
/// "contradicting_quote", "routed_to", "holders", "status"}.
json::object open_conflict_json(const OpenConflictReply& conflict);

/// The view answer as a value: `served_view_json` and then "conflicts".
json::object kl_view_json(const ovik_kl::d2::EngineView& view);

/// The view answer's text.
std::string kl_view_text(const ovik_kl::d2::EngineView& view);

/// The compact page text of any record value.
std::string page_json_text(const json::value& value);
std::string page_json_text(const json::object& object);

}  // namespace zelto::kl
