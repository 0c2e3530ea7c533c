#pragma once
// The claims on file that the joins read is shown as STANDING rows: for the people that
// a mail's new commitments concern, every live claim in scope of the mail's thread, each
// with the commitment it belongs to, in a fixed order (live commitments first, then
// decisions, then who works on what, then the rest; each by mail, then key).
//
// Scope: a claim is in scope when the mail that states it is the mail read, one of its
// thread, or a mail where one of the people was marked that shares a project with the
// thread (or is filed under no project at all); a claim filed under one of the thread's
// projects is in scope wherever it was stated.
//
// What must hold:
// - Claims of the later units of the batch are not on file yet: they are neither
//   candidates nor part of any commitment.
// - Claims of the excluded mails are never offered.
// - A superseded claim is never a candidate.
// - The view reads the ledger as it stands when it is asked (after the claims apply of
//   the same batch) and writes nothing. What it keeps between the calls of one read are
//   indexes it catches up with the ledger on every call, never an answer.
// - The commitments are folded from the groups the candidates reach, which gives each
//   of them as a fold of every claim on file would.

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/commitments/commitment_joins.hpp"
#include "kl/d2/commitments/commitments.hpp"
#include "kl/d2/intake/thread_index.hpp"
#include "kl/d2/read/joins_budget.hpp"
#include "kl/d2/read/live_claim_index.hpp"
#include "kl/d2/read/standing_markers.hpp"
#include "kl/d2/rows/reader_filters.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// What the joins stage asks the view for one read unit.
struct StandingInput {
  /// The identity slugs whose standing rows are wanted (as stated; their masters are
  /// added).
  std::vector<std::string> people;
  /// The first mail of the unit.
  std::string mail_ref;
  /// Mails whose claims never appear.
  core::OrderedTextSet excluded_refs;
  /// Mails of the units after this one: their claims are not read at all.
  TextSet later_refs;
  /// With these, the later mails are instead those whose last place in the read's order
  /// of mails is `later_from` or after.
  const core::TextMap<std::size_t>* later_places = nullptr;
  std::size_t later_from = 0;

  /// Whether the mail is one of the later units'.
  bool is_later(std::string_view ref) const;
  /// The mail's thread; none reads the mail alone.
  std::optional<std::string> thread_key;
  /// With a limit, the view gives only what a joins prompt offering that many rows could
  /// offer: commitment claims, folded newest first until that many live rows (proposed
  /// or open) of the named people from outside `batch_refs` are found, with every claim
  /// sent at the same time as the last one taken. Claims not taken are older than those
  /// rows. Without one, every record.
  std::optional<std::size_t> offer_limit;
  /// The batch's mails (read with a limit).
  std::vector<std::string> batch_refs;
};

/// One claim on file, as the joins stage is shown it.
struct StandingRecord {
  std::string predicate;
  std::string value;
  std::string cited_ref;
  std::optional<std::string> object;
  std::optional<std::string> due;
  /// For "commits-to" and "due" claims that a commitment stands on: its id, its
  /// committer (the claim's subject identity when the committer has no slug) and state.
  std::optional<std::string> commitment_id;
  std::optional<std::string> committer;
  std::optional<CommitmentState> state;
  bool operator==(const StandingRecord&) const = default;
};

/// The claim's `attributes` when that is a JSON object.
std::optional<js::ObjectView> attributes_object(core::fsl::RowView claim);

/// 0: a "commits-to" or "due" claim of a proposed or open commitment; 1: an attribute
/// named "decision:..."; 2: "works-on"; 3: everything else.
int standing_rank(std::string_view predicate_kind, std::string_view attribute_name, const Commitment* commitment);

/// Which claims the view folds into commitments: those of the groups its candidates
/// reach (the read's way), or every unsuperseded claim on file, which gives the same
/// records at the cost of the whole ledger and is kept to check the first against.
enum class StandingCommitments { reached_groups, whole_ledger };

/// What the view keeps between the batches of one read: indexes that fold in the rows
/// appended since they were last asked, so a batch pays for its own rows, not the
/// ledger's. They hold no answer of their own: a view over fresh indexes gives the same
/// records.
struct StandingIndexes {
  ThreadIndexCache threads;
  LiveClaimIndexCache claims;
  StandingMarkerCache markers;
  /// The markers' identities by slug and name, brought up to date with them on every
  /// call, so a fold tokenises only the names of identities new or changed since.
  KnownIdentityIndex known;
  /// The later mails of the last query, as listed and as a set; the batches come in
  /// order, so the next query's are a tail of these and only the mails read since leave
  /// the set.
  std::vector<std::string> later_listed;
  std::size_t later_from = 0;
  TextSet later_set;
  core::TextMap<std::size_t> later_counts;
  bool later_lent = false;
  /// The read's order of mails the last queries' later mails were a tail of, and each
  /// mail's last place in it.
  std::shared_ptr<const std::vector<std::string>> later_order;
  core::TextMap<std::size_t> later_places;
  /// The send times of the mails the view has ordered by.
  MailSentTimes sent_times;
  /// The people's marked mails newest first, each list made again only when its
  /// markers, the send times or the read's order of mails changed.
  MarkedMailLists marked_mails;
  /// Each stated subject's commitment claims, with the place of the mail that states
  /// them in the read's order and their group; made again only when the subject's
  /// claims, their groups or the read's order changed, so that counting the rows a
  /// query with a limit did not read looks up a batch's few mails, not the history's.
  struct SubjectCommitments {
    struct Claim {
      std::size_t position;
      std::optional<std::size_t> place;
      std::size_t group;  // in `groups`
    };
    std::uint64_t stamp = 0;
    std::shared_ptr<const std::vector<std::string>> order;
    std::vector<Claim> claims;
    std::vector<std::string> groups;
    core::TextMap<std::size_t> group_at;
  };
  core::TextMap<SubjectCommitments> subject_commitments;
  /// After a query with a limit: the commitment rows of the named people it did not
  /// read (counted by their claims' subjects), which no prompt within the limit offers.
  std::size_t rows_not_taken = 0;
};

/// The standing records of the input, in standing order (possibly empty). Never fails on
/// data.
std::vector<StandingRecord> joins_standing_view(const core::KlRuntime& runtime, const StandingInput& input,
                                                StandingIndexes& indexes,
                                                StandingCommitments commitments = StandingCommitments::reached_groups);
/// The same over fresh indexes.
std::vector<StandingRecord> joins_standing_view(const core::KlRuntime& runtime, const StandingInput& input,
                                                StandingCommitments commitments = StandingCommitments::reached_groups);

/// The record as a standing candidate of the joins build: the sentence is the claim's
/// value, the mail its cited ref, the row key the commitment id.
StandingCandidate standing_candidate(const StandingRecord& record);

/// The view as the joins build asks for it. A query names the batch's mails but not
/// their thread, so the thread is the one the envelope of the batch's first mail names
/// (none without an envelope or with an empty thread key); the people are the query's.
/// Every call of the view shares `indexes` (fresh ones when none are given).
///
/// `mail_order` is the read's mails in batch order when the joins build takes each
/// query's later mails from it as its tail. It must never change once made: the view
/// then keeps it, and later mails that end where it ends are told by where they start in
/// it instead of mail by mail, which made each batch pay for every mail after it.
///
/// With `offer_limit` (the joins prompt's cap), each query reads only what a prompt of
/// that many rows could offer (`StandingInput::offer_limit`), so a batch pays for the
/// newest of its people's commitments, not for all of their history.
StandingView standing_view_for_read(std::shared_ptr<StandingIndexes> indexes = nullptr,
                                    std::shared_ptr<const std::vector<std::string>> mail_order = nullptr,
                                    std::optional<std::size_t> offer_limit = std::nullopt);

}  // namespace ovik_kl::d2
