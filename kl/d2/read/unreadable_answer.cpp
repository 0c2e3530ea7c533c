/*
 * Wraps an excerpt between two fixed texts and gets it back by cutting off exactly those texts, so
 * both directions depend on the same two constants.
 */
#include "kl/d2/read/unreadable_answer.hpp"

namespace ovik_kl::d2 {
namespace {

constexpr std::string_view kNoClaimsAnswerOpening = "no claims answer from worker (got ";
constexpr std::string_view kNoClaimsAnswerClosing = ")";

}  // namespace

std::string no_claims_answer_detail(std::string_view excerpt) {
  std::string detail(kNoClaimsAnswerOpening);
  detail += excerpt;
  detail += kNoClaimsAnswerClosing;
  return detail;
}

// The result is a view into the caller's detail and must not outlive it. An empty excerpt gives an
// empty view, not none, and a ")" inside the excerpt is kept.
std::optional<std::string_view> unreadable_answer_of(std::string_view detail) {
  // The opening ends in a space, so the closing bracket cannot be part of it, and the two cuts
  // below cannot overlap.
  if (!detail.starts_with(kNoClaimsAnswerOpening) || !detail.ends_with(kNoClaimsAnswerClosing)) return std::nullopt;
  detail.remove_prefix(kNoClaimsAnswerOpening.size());
  detail.remove_suffix(kNoClaimsAnswerClosing.size());
  return detail;
}

}  // namespace ovik_kl::d2
