#pragma once
// Words that spread across the whole mailbox without belonging to any live program: a
// term that recurs in the claims of several threads, none of them filed under a live
// project, may name a program the owner does not track yet. The mailbox-wide term judge
// reads them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/text/term_candidates.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// One live claim as the table reads it: ToString of its fields ("" when missing), and
/// each element of its `terms` array as text (none when it is no array).
struct ClaimTerms {
  std::string key;
  std::string cited_ref;
  std::string asserted_at;
  std::string value;
  std::vector<std::string> terms;
};

/// Per normalised term: the live projects its claims are linked to, the threads and the
/// claims that carry it, each in first-seen order.
struct TermSpread {
  core::OrderedTextSet projects;
  core::OrderedTextSet threads;
  core::OrderedTextSet claims;
};

/// The spread of every normalised term of the claims, in first-seen order. A claim's
/// thread is its mail's conversation, or its `cited_ref` when the mail has none.
core::OrderedTextMap<TermSpread> term_spread_table(const std::vector<ClaimTerms>& claims,
                                                   const ProjectLinkIndex& index,
                                                   const core::OrderedTextSet& live_projects,
                                                   const core::OrderedTextMap<std::string>& threads);

/// The mailbox-wide candidates: terms of at least `least_threads` threads whose claims no
/// live project holds and that name no project on file, each with its most frequent
/// wording and its earliest claim carrying that wording; most threads first, then most
/// claims, then wording (UTF-16 order), one per compact form.
std::vector<MailboxTermCandidate> mailbox_term_table_of(const std::vector<ClaimTerms>& claims,
                                                        const core::OrderedTextMap<std::string>& threads,
                                                        const ProjectRecords& records, const ProjectLinkIndex& index,
                                                        std::uint64_t least_threads);

/// `mailbox_term_table_of` over the live entity claims, the conversations and the
/// project records of the ledger.
std::vector<MailboxTermCandidate> mailbox_term_table(const core::KlRuntime& runtime, std::uint64_t least_threads,
                                                     const ProjectLinkIndex& index);

}  // namespace ovik_kl::d2
