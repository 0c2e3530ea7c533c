#pragma once
// The state one staged read shares between its driver and the stages of its pipeline:
// the read's counters and flags behind the read's own mutex, and the batches the stages
// read, each with the few fields its answers fill behind the batch's mutex. Lock order
// where both are held: the engine lock, then the read's mutex, then a batch's mutex.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/intake/held_text.hpp"

namespace ovik_kl::d2 {

/// The shared state of one read. Every field below the mutex is guarded by it; the
/// counters are plain integers, changed only with the mutex held and never across a wait.
struct ReadState {
  ReadState() = default;
  ReadState(const ReadState&) = delete;
  ReadState& operator=(const ReadState&) = delete;

  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex); }

  mutable std::mutex mutex;

  /// The mails of the read not yet finished: set once at the start, lowered as batches
  /// finish or abstain; every change is reported to the read's progress hook.
  std::uint64_t remaining = 0;
  /// A batch of the current prospect abstained or failed after its retries, so the
  /// prospect's open identity abstentions stay.
  bool abstained = false;
  /// Joins calls built for the current prospect.
  std::uint64_t joins_calls = 0;
  /// Joins calls that failed; those commitments keep their own rows.
  std::uint64_t joins_unanswered = 0;
  /// Standing rows that the joins prompts left out to stay within their budget.
  std::uint64_t standing_left_out = 0;
  /// Calls asked once more because the first answer stopped on length or held no JSON.
  std::uint64_t second_asks = 0;
  /// Claims calls that got the coverage re-ask.
  std::uint64_t second_looks = 0;
  /// Quotes located only after folding white space, case or punctuation.
  std::uint64_t folded_quotes = 0;
  /// Model calls that failed after all their attempts; their mails stay pending.
  std::uint64_t failed_calls = 0;

  /// With the mutex held: the per-prospect flags start over.
  void begin_prospect();
  /// With the mutex held: lowers `remaining` by `mails`, never below 0; answers the new
  /// value for the progress hook.
  std::uint64_t lower_remaining(std::uint64_t mails);
};

/// The end-of-read notes of the read's counters, in this order and only those not 0:
/// "d2 read: <n> quote(s) located after folding whitespace, case or punctuation",
/// "d2 read: <n> read(s) were asked once more", "d2 read: <n> read(s) got a second look
/// at sentences their first answer left without a claim", "d2 read: <n> join call(s)
/// never answered; those commitments keep their own rows", "d2 read: <n> standing
/// row(s) left out of join prompts to fit their budget". Takes the read's mutex.
std::vector<std::string> read_summary_lines(const ReadState& state);

/// Writes each of `read_summary_lines` as a line of its own to the standard error stream.
void write_read_summary(const ReadState& state);

/// A mutex that a move does not carry: the moved-to value gets a fresh, unlocked one.
/// Values holding it are moved only while one owner still builds them.
class FreshMutex {
 public:
  FreshMutex() = default;
  FreshMutex(FreshMutex&&) noexcept {}
  FreshMutex& operator=(FreshMutex&&) noexcept { return *this; }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

/// One batch of a read: up to four mails of one thread. Shared by the three stages;
/// the fields below `mutex` are guarded by it.
struct ReadBatch {
  /// The refs of the batch's mails, in order; never empty for a batch that is asked about.
  std::vector<std::string> refs;
  /// (ref, full mail text) for the prompt's MAILS block.
  std::vector<PromptMail> prompt_mails;
  /// The canonical addresses of the batch's participants.
  std::unordered_set<std::string, core::TextHash, std::equal_to<>> addresses;
  /// The text that name tokens are taken from: the batch's mail texts joined by "\n"
  /// (a one-mail batch shares its prompt mail's text).
  HeldText text;
  /// The slugs of the markers the batch's header addresses resolve to.
  core::OrderedTextSet header_marker_slugs;
  /// The KNOWN identity slugs of the batch, in slug order.
  core::OrderedTextSet known;

  [[nodiscard]] std::unique_lock<FreshMutex> lock() const { return std::unique_lock(mutex); }

  mutable FreshMutex mutex;
  /// The identity call came back with a model response, whatever it held.
  bool identity_answered = false;
  /// The slugs of the markers the identity answer named for the batch.
  std::vector<std::string> named_slugs;
  /// The claims the claims apply wrote for the batch.
  std::vector<WrittenClaim> written_claims;
};

}  // namespace ovik_kl::d2
