#pragma once
// The commitment as the agent tools, the web page and the command-line tool show it:
// an insertion-ordered object whose key order is part of the format. Optional keys are
// left out, never written as null; the record's `value` is not shown.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kl/d2/commitments/commitments.hpp"

namespace ovik_kl::d2 {

boost::json::object commitment_to_json(const Commitment& commitment);
/// Appends the compact JSON text of `commitment_to_json(commitment)`, the same bytes,
/// without building the object.
void append_commitment_json(std::string& out, const Commitment& commitment);
/// The compact texts of `count` commitments' objects (`commitment_at(i)` in order), a
/// comma between each two, handed to `take` a block of them at a time: the blocks of a
/// round are written side by side, one a thread, and handed on in order on the calling
/// thread while the next round is written, so a long list is never held whole, as a tree
/// or as text.
void write_commitments_json(std::size_t count, const std::function<const Commitment&(std::size_t)>& commitment_at,
                            const std::function<void(std::string_view)>& take);
/// {"slug"?, "label"}.
boost::json::object commitment_party_json(const CommitmentParty& party);
/// {"slug", "label"}.
boost::json::object commitment_project_json(const CommitmentProject& project);
/// {"ref", "quote"}.
boost::json::object commitment_citation_json(const CommitmentCitation& citation);

}  // namespace ovik_kl::d2
