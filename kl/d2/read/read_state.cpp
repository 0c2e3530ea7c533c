/*
 * Keeps the running counters of a read and turns them into its closing notes. The two changing
 * methods rely on the caller's lock, while the summary takes the mutex itself and so must not be
 * called with it held.
 */
#include "kl/d2/read/read_state.hpp"

#include <fmt/format.h>

#include "kl/ai/stderr_line.hpp"

namespace ovik_kl::d2 {

// The other counters are left alone, so they add up across prospects.
void ReadState::begin_prospect() {
  abstained = false;
  joins_calls = 0;
}

std::uint64_t ReadState::lower_remaining(std::uint64_t mails) {
  // Comparing before subtracting keeps the unsigned value from wrapping: 3 remaining less 5 mails
  // gives 0, less 2 gives 1.
  remaining = mails >= remaining ? 0 : remaining - mails;
  return remaining;
}

std::vector<std::string> read_summary_lines(const ReadState& state) {
  std::uint64_t folded = 0, asked = 0, looked = 0, unanswered = 0, left_out = 0;
  {
    // One lock covers all five copies, so they show the same moment; formatting then runs
    // unlocked.
    auto held = state.lock();
    folded = state.folded_quotes;
    asked = state.second_asks;
    looked = state.second_looks;
    unanswered = state.joins_unanswered;
    left_out = state.standing_left_out;
  }
  std::vector<std::string> lines;
  if (folded != 0)
    lines.push_back(fmt::format("d2 read: {} quote(s) located after folding whitespace, case or punctuation", folded));
  if (asked != 0) lines.push_back(fmt::format("d2 read: {} read(s) were asked once more", asked));
  if (looked != 0)
    lines.push_back(
        fmt::format("d2 read: {} read(s) got a second look at sentences their first answer left without a claim", looked));
  if (unanswered != 0)
    lines.push_back(
        fmt::format("d2 read: {} join call(s) never answered; those commitments keep their own rows", unanswered));
  if (left_out != 0)
    lines.push_back(fmt::format("d2 read: {} standing row(s) left out of join prompts to fit their budget", left_out));
  return lines;
}

void write_read_summary(const ReadState& state) {
  for (const std::string& line : read_summary_lines(state)) ai::write_progress_note(line);
}

}  // namespace ovik_kl::d2
