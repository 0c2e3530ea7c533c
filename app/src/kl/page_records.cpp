#include "app/src/kl/page_records.hpp"

#include "kl/d2/served/served_view.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::kl {

namespace d2 = ovik_kl::d2;
namespace js = ovik_kl::js;

OpenConflictReply open_conflict_reply(const d2::ConflictRecord& conflict) {
  return OpenConflictReply{
      conflict.conflict_ref,
      conflict.neighbor_article,
      conflict.authored_claim,
      conflict.authored_claim_key,
      conflict.contradicting_quote,
      conflict.routed_to,
      conflict.resolvers,
      std::string(conflict.resolved ? kConflictPendingCorrectionStatus : kConflictOpenStatus),
  };
}

json::object open_conflict_json(const OpenConflictReply& conflict) {
  json::object out;
  out.emplace("conflict_ref", conflict.conflict_ref);
  out.emplace("neighbor_article", conflict.neighbor_article);
  out.emplace("authored_claim", conflict.authored_claim);
  out.emplace("authored_claim_key", conflict.authored_claim_key);
  out.emplace("contradicting_quote", conflict.contradicting_quote);
  out.emplace("routed_to", conflict.routed_to);
  out.emplace("holders", js::text_array(conflict.holders));
  out.emplace("status", conflict.status);
  return out;
}

json::object kl_view_json(const d2::EngineView& view) {
  json::object out = d2::served_view_json(view.view);
  json::array conflicts;
  conflicts.reserve(view.conflicts.size());
  for (const d2::ConflictRecord& conflict : view.conflicts) {
    conflicts.emplace_back(open_conflict_json(open_conflict_reply(conflict)));
  }
  out.emplace("conflicts", std::move(conflicts));
  return out;
}

std::string kl_view_text(const d2::EngineView& view) { return page_json_text(kl_view_json(view)); }

std::string page_json_text(const json::value& value) { return js::compact_json_text(value); }

std::string page_json_text(const json::object& object) { return js::compact_json_text(object); }

}  // namespace zelto::kl
