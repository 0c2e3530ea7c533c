#pragma once
// Conversations: a provider's thread key does not always hold a whole conversation
// (a reply from another client, a forwarded copy or a calendar answer may arrive under
// a thread key of its own), so threads whose mails carry the same normalised subject
// and share a participant other than the owner are joined into one conversation. Each
// conversation is keyed by the thread key of its earliest thread. Everything here only
// reads rows and cannot fail on any ledger content.
//
// The join is a union-find over the thread records of one subject group, with path
// halving. When two roots meet, the one with the larger first sent (byte order, a
// shorter prefix first) goes under the other; on equal first sent the root of the
// pair's later record goes under the root of its earlier one. Pairs are taken in the
// order (a ascending, then b ascending for b > a), and that order decides the root
// among equal first sent values, so the join keeps it while looking only at the pairs
// that can still change something (see `join_conversation_threads`).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

/// One thread as the join sees it.
struct ConversationThread {
  std::string thread_key;
  /// The first non-empty normalised subject among the thread's mails, or "".
  std::string subject;
  /// The smallest non-empty `sent_at` text of the thread's envelopes (byte order), or "".
  std::string first_sent;
  /// Handles other than the owner's, trimmed, not canonicalised; first-met order.
  core::OrderedTextSet participants;

  bool operator==(const ConversationThread&) const = default;
};

/// The subject with every stacked reply, forward and calendar prefix ("Re:", "Fwd:",
/// "Invitation:", "Accepted:" ...) removed, a calendar tail (" @ " and everything after
/// it) cut, trimmed and with every run of white space made one space.
std::string normalize_subject(std::string_view subject);

/// The owner's canonical addresses: those of every handle of the current prospects,
/// then those of the handles on the current "d2:identity:" row of the owner's first
/// person identity.
core::OrderedTextSet owner_addresses(const core::fsl::FslLog& log);

/// One record per thread key, in the order thread keys are first met over the picked
/// envelope rows.
std::vector<ConversationThread> conversation_threads(const core::fsl::FslLog& log);

/// The root record number of every record after the join (indexes into `threads`).
std::vector<std::size_t> join_conversation_threads(const std::vector<ConversationThread>& threads);

/// Artifact ref → conversation key, in the order of `thread_of_artifact`
/// (kl/d2/intake/envelope_index.hpp).
core::OrderedTextMap<std::string> conversations(const core::fsl::FslLog& log);

}  // namespace ovik_kl::d2
