#include "kl/d2/commitments/commitment_view.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

json::object commitment_party_json(const CommitmentParty& party) {
  json::object object;
  if (party.slug) object["slug"] = *party.slug;
  object["label"] = party.label;
  return object;
}

json::object commitment_project_json(const CommitmentProject& project) {
  json::object object;
  object["slug"] = project.slug;
  object["label"] = project.label;
  return object;
}

json::object commitment_citation_json(const CommitmentCitation& citation) {
  json::object object;
  object["ref"] = citation.cited_ref;
  object["quote"] = citation.cited_quote;
  return object;
}

json::object commitment_to_json(const Commitment& commitment) {
  json::object object;
  object["id"] = commitment.id;
  object["committer"] = commitment_party_json(commitment.committer);
  object["to"] = commitment_party_json(commitment.to);
  if (commitment.requester) object["requester"] = commitment_party_json(*commitment.requester);
  object["direction"] = commitment.direction;
  if (commitment.correspondence) object["correspondence"] = *commitment.correspondence;
  if (commitment.project) object["project"] = commitment_project_json(*commitment.project);
  object["title"] = commitment.title;
  if (commitment.due_date) object["due_date"] = *commitment.due_date;
  if (commitment.due_date_set_by_owner) object["due_date_set_by"] = "owner";
  if (commitment.raw_temporal) object["raw_temporal"] = *commitment.raw_temporal;
  object["state"] = commitment_state_text(commitment.state);
  if (commitment.state == CommitmentState::proposed && commitment.proposal_kind) {
    object["proposal_kind"] = proposal_kind_text(*commitment.proposal_kind);
  }
  if (commitment.set_by != CommitmentSetBy::none) object["set_by"] = commitment_set_by_text(commitment.set_by);
  if (commitment.reason) object["reason"] = *commitment.reason;
  if (commitment.authored_by) object["authored_by"] = record_json(*commitment.authored_by);
  if (commitment.made_at) object["made_at"] = *commitment.made_at;
  json::array citations;
  for (const CommitmentCitation& citation : commitment.citations) citations.push_back(commitment_citation_json(citation));
  object["citations"] = std::move(citations);
  object["hearsay"] = commitment.hearsay;
  object["refs"] = js::text_array(commitment.refs);
  return object;
}

namespace {

// Commitments a block: small enough that a round's texts stay small, large enough that a
// block's work outweighs handing it to a thread.
constexpr std::size_t kJsonBlock = 64;

}  // namespace

void write_commitments_json(std::size_t count, const std::function<const Commitment&(std::size_t)>& commitment_at,
                            const std::function<void(std::string_view)>& take) {
  const std::size_t threads = core::fsl::load_threads(0);
  std::vector<std::string> texts(threads);
  for (std::size_t round = 0; round < count; round += threads * kJsonBlock) {
    const std::size_t blocks = std::min(threads, (count - round + kJsonBlock - 1) / kJsonBlock);
    core::fsl::run_side_by_side(blocks, [&](std::size_t block) {
      std::string& text = texts[block];
      text.clear();
      const std::size_t begin = round + block * kJsonBlock;
      const std::size_t end = std::min(begin + kJsonBlock, count);
      for (std::size_t i = begin; i < end; ++i) {
        if (i != 0) text.push_back(',');
        js::append_compact_json(text, commitment_to_json(commitment_at(i)));
      }
    });
    for (std::size_t block = 0; block < blocks; ++block) take(texts[block]);
  }
}

}  // namespace ovik_kl::d2
