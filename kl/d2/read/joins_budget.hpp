#pragma once
// The joins prompt within a reading budget: which of the standing rows on file a batch's
// joins call is offered. A correspondent of years has hundreds of commitments on file;
// offering them all makes every call of that person's mail longer than the last, until
// a provider refuses it and that person's joins are never answered.
//
// What must hold:
// - Rows that can still be continued (proposed or open) come first, newest first (by
//   when the mail that states them was sent); then the newest of the rest. Rows whose
//   mails were sent at the same time, or whose send time is unknown, keep the order the
//   standing view gave them; an unknown time counts as the oldest.
// - At most `kStandingCap` lines are offered, and the whole prompt passes the reading
//   budget that the identity and claims prompts pass; the lowest rows in that order are
//   the ones left out. The NEW lines are never cut.
// - A row left out is not offered at all: it leaves the lookups the answer is checked
//   against too, so a join that names it is refused as a row not offered.
// - When not one standing line fits, there is nothing to ask.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/commitments/commitment_joins.hpp"

namespace ovik_kl::d2 {

/// The most STANDING lines one joins prompt offers.
inline constexpr std::size_t kStandingCap = 40;

/// When a mail was sent, in the ECMAScript ISO form that envelopes store; none when
/// unknown.
using MailSentAt = std::function<std::optional<std::string>(std::string_view mail_ref)>;

/// The send times of mails as their envelopes give them, kept across the batches of a
/// read: they are taken again once the ledger holds envelope rows it did not hold when
/// they were taken.
class MailSentTimes {
 public:
  /// Forgets every time when envelope rows were added since the last call.
  void catch_up(const core::fsl::FslIndex& index);
  /// The mail's send time; empty when unknown.
  const std::string& of(const core::fsl::FslIndex& index, std::string_view mail_ref);
  /// Changes whenever the times were forgotten.
  std::uint64_t generation() const { return generation_; }

 private:
  std::size_t envelope_rows_ = 0;
  std::uint64_t generation_ = 0;
  core::TextMap<std::string> known_;
};

/// The joins prompt a batch is asked with, and how many standing rows did not fit.
struct BudgetedJoinsPrompt {
  /// None when not one standing line fits (then there is no call).
  std::optional<PromptTexts> prompt;
  /// Standing rows that `joins_inputs` kept and the prompt does not offer.
  std::size_t left_out = 0;
};

/// Orders the STANDING lines of `inputs` by the budget's order, keeps the first that fit
/// (at most `kStandingCap`, within the reading budget) and drops the others from the
/// lines and from the row lookups; the prompt is `joins_prompt` of what is kept.
BudgetedJoinsPrompt budget_joins_prompt(JoinsInputs& inputs, const MailSentAt& sent_at);

/// The capping line, without its line feed: "d2 read: STANDING capped at <kept> for
/// batch <first ref slug> — <n> rows left out".
std::string standing_cap_line(std::size_t kept, std::size_t left_out, std::string_view first_ref);

}  // namespace ovik_kl::d2
