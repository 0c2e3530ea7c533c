#pragma once
// Claim tensions: a fight that a mail thread carries, with two or more sides that each
// rest on a mail, a short name, and whether the thread has settled it. Tensions come
// from the claims answer's `tensions` array and from the joins stage's accepted
// contradictions; each proposed tension is checked, its quote grounded in the mail it
// cites, and written as one "claim-tension" row. Every refusal leaves a recognition
// abstention on "tension:<topic>" that a later accepted statement of the same fight
// retracts.
//
// What must hold:
// - A fight keeps one row key while its topic and its side refs stay the same, whatever
//   the order of the sides, the status, the summaries or the provider; a re-statement
//   writes a new version under that key (for example when it turns "resolved").
// - A tension is taken whole or refused whole: no side is dropped to save it.
// - Only a failed row or abstention write stops the walk; rows written before it stay.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/grounding.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kClaimTensionKind = "claim-tension";
inline constexpr std::string_view kClaimTensionKeyPrefix = "d2:claim-tension:";

/// Mail ref -> the text of that mail as the read saw it, for the batch being applied.
using MailTexts = core::TextMap<std::string>;

/// "d2:claim-tension:" + the lower-case hex SHA-256 of the topic, a line feed, and the
/// side refs sorted in UTF-16 order joined by line feeds.
std::string claim_tension_key(std::string_view topic, std::span<const std::string> side_refs);

/// "tension:" + the trimmed topic, or "tension:(none)" when it is empty.
std::string tension_subject(std::string_view topic);

/// Checks and writes the tensions of `answer`'s `tensions` array (anything else there is
/// nothing to do): the number written, or the first failed write. A quote is grounded in
/// the batch's mail it cites (`mail_texts`, which keeps each mail's normal form for the
/// batch's later quotes). `folded_quotes` goes up by one for every accepted quote found
/// only after folding white space, case or punctuation. The caller holds the engine
/// lock.
std::expected<std::uint64_t, core::GateError> apply_tensions(core::KlRuntime& runtime,
                                                             std::string_view worker_provider,
                                                             std::string_view intent_id,
                                                             const boost::json::object& answer,
                                                             GroundingTexts& mail_texts,
                                                             std::uint64_t& folded_quotes);

}  // namespace ovik_kl::d2
