#pragma once
// The commitment as the agent tools, the web page and the command-line tool show it:
// an insertion-ordered object whose key order is part of the format. Optional keys are
// left out, never written as null; the record's `value` is not shown.

#include <boost/json/object.hpp>

#include "kl/d2/commitments/commitments.hpp"

namespace ovik_kl::d2 {

boost::json::object commitment_to_json(const Commitment& commitment);
/// {"slug"?, "label"}.
boost::json::object commitment_party_json(const CommitmentParty& party);
/// {"slug", "label"}.
boost::json::object commitment_project_json(const CommitmentProject& project);
/// {"ref", "quote"}.
boost::json::object commitment_citation_json(const CommitmentCitation& citation);

}  // namespace ovik_kl::d2
