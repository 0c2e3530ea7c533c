/*
 * Cuts the standing lines of a joins call down to what one prompt can hold, and trims the inputs
 * to the same rows. The lines are first put in one order of offer; each attempt then takes a
 * prefix of it, so choosing lines comes down to finding one count. The send times behind that
 * order come through a callback. A separate cache answers send times by mail ref, and its catch-up
 * has to run before lookups for new envelopes to be seen.
 */
#include "kl/d2/read/joins_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/read/read_stages.hpp"
#include "kl/d2/text/slugs.hpp"

namespace ovik_kl::d2 {
namespace {

bool can_be_continued(const JudgeStandingRow& line) { return line.state == "proposed" || line.state == "open"; }

struct Placed {
  std::size_t line;  // in the view's order, which decides ties
  bool continuable;
  std::string sent_at;  // empty when unknown: the oldest
};

// The lines' order under the budget: continuable first, then newest first.
std::vector<std::size_t> budget_order(const JoinsInputs& inputs, const MailSentAt& sent_at) {
  std::vector<Placed> placed;
  placed.reserve(inputs.standing_lines.size());
  for (std::size_t i = 0; i < inputs.standing_lines.size(); ++i) {
    const JudgeStandingRow& line = inputs.standing_lines[i];
    std::optional<std::string> sent;
    if (sent_at) {
      // With no callback, or no mail known for the row, the time stays empty and the line sorts
      // last among those of its kind.
      if (const std::string* mail = inputs.standing_mails.find(line.row)) sent = sent_at(*mail);
    }
    placed.push_back(Placed{i, can_be_continued(line), sent.value_or(std::string())});
  }
  // The envelope's ISO form (fixed width, UTC) orders as text.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    // Being continuable outweighs age: an open line from 2019 goes ahead of a settled one from
    // 2024.
    if (a.continuable != b.continuable) return a.continuable;
    return a.sent_at > b.sent_at;
  });
  std::vector<std::size_t> order;
  order.reserve(placed.size());
  for (const Placed& entry : placed) order.push_back(entry.line);
  return order;
}

// Needs `count` to be at most `order.size()`. The rows are copied, so `inputs` stays whole for the
// next attempt.
std::vector<JudgeStandingRow> first_lines(const JoinsInputs& inputs, const std::vector<std::size_t>& order,
                                          std::size_t count) {
  std::vector<JudgeStandingRow> lines;
  lines.reserve(count);
  for (std::size_t i = 0; i < count; ++i) lines.push_back(inputs.standing_lines[order[i]]);
  return lines;
}

bool fits(const PromptTexts& prompt) { return reading_budget(prompt.system, prompt.user).has_value(); }

// The lookups of the kept rows only, in their new order.
template <typename Value>
core::OrderedTextMap<Value> kept_entries(const core::OrderedTextMap<Value>& all,
                                         const std::vector<JudgeStandingRow>& kept) {
  core::OrderedTextMap<Value> entries;
  for (const JudgeStandingRow& line : kept) {
    if (const Value* value = all.find(line.row)) entries.put(line.row, *value);
  }
  return entries;
}

}  // namespace

void MailSentTimes::catch_up(const core::fsl::FslIndex& index) {
  std::size_t rows = 0;
  for (std::uint64_t version : core::fsl::known_schema_versions(kEnvelopeKind))
    rows += index.rows_of_schema_version(kEnvelopeKind, version).size();
  if (rows != envelope_rows_) {
    // Unknown times are cached too, so without this a mail whose envelope came later would stay
    // unknown. References handed out by `of` end here.
    known_.clear();
    ++generation_;
  }
  envelope_rows_ = rows;
}

const std::string& MailSentTimes::of(const core::fsl::FslIndex& index, std::string_view mail_ref) {
  if (auto found = known_.find(mail_ref); found != known_.end()) return found->second;
  std::optional<ArtifactEnvelopeRow> envelope = artifact_envelope(index, mail_ref);
  // A missing envelope and one without a send time are both stored as empty, which spares a second
  // lookup.
  return known_.emplace(std::string(mail_ref), envelope && envelope->sent_at ? *envelope->sent_at : std::string())
      .first->second;
}

BudgetedJoinsPrompt budget_joins_prompt(JoinsInputs& inputs, const MailSentAt& sent_at) {
  const std::vector<std::size_t> order = budget_order(inputs, sent_at);
  std::size_t count = std::min(order.size(), kStandingCap);
  std::vector<JudgeStandingRow> kept = first_lines(inputs, order, count);
  PromptTexts prompt = joins_prompt(inputs.new_lines, kept);
  if (!fits(prompt)) {
    // Fitting only gets harder as lines are added: the most that fit is found by halving
    // between none (taken to fit) and the count that did not.
    std::size_t fitting = 0;
    std::size_t failing = count;
    // `failing` never fits and `fitting` does, or is 0. If 27 of 40 fit, the tries are 20, 30, 25,
    // 27 and 28, ending at 27.
    while (failing - fitting > 1) {
      const std::size_t middle = fitting + (failing - fitting) / 2;
      if (fits(joins_prompt(inputs.new_lines, first_lines(inputs, order, middle))))
        fitting = middle;
      else
        failing = middle;
    }
    count = fitting;
    kept = first_lines(inputs, order, count);
    prompt = joins_prompt(inputs.new_lines, kept);
  }

  BudgetedJoinsPrompt budgeted;
  budgeted.left_out = order.size() - count;
  // The lookups are cut before `kept` is moved from below.
  inputs.standing_committers = kept_entries(inputs.standing_committers, kept);
  inputs.standing_mails = kept_entries(inputs.standing_mails, kept);
  inputs.row_positions = kept_entries(inputs.row_positions, kept);
  inputs.standing_lines = std::move(kept);
  // At zero lines the prompt stays none, even if the new lines alone would fit.
  if (count > 0) budgeted.prompt = std::move(prompt);
  return budgeted;
}

// Prints `kept`, not the cap, since the reading budget can stop short of it.
std::string standing_cap_line(std::size_t kept, std::size_t left_out, std::string_view first_ref) {
  return fmt::format("d2 read: STANDING capped at {} for batch {} \u2014 {} rows left out", kept,
                     slug_keep_case(first_ref), left_out);
}

}  // namespace ovik_kl::d2
