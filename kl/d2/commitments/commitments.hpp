#pragma once
// Commitments are never stored: they are folded, on every read, from the entity claims
// that say someone owes something ("commits-to") or when ("due"), and from the owner's
// act rows that answer them. Claims that share a group id form one commitment; the
// newest act row of each kind decides the owner's part. The fold is a pure function of
// its inputs, so every reader (the commitment set, the served projection, the read
// stages) gets the same commitment from the same rows.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/commitments/commitment_events.hpp"
#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/d2/identity/identity_readers.hpp"

namespace ovik_kl::d2 {

/// Row field maps handed to the fold, borrowed: the caller keeps the rows alive for the
/// call. Stored rows and copied field maps both fit, so no caller copies rows to call.
using RowRefs = std::vector<core::fsl::RowView>;

RowRefs row_refs(std::span<const boost::json::object> rows);
RowRefs row_refs(std::span<const core::fsl::SharedRow> rows);

/// A party the caller knows: the served projection passes its identities.
using KnownIdentity = ServedIdentity;

struct CommitmentParty {
  std::optional<std::string> slug;
  std::string label;
  bool operator==(const CommitmentParty&) const = default;
};

struct CommitmentProject {
  std::string slug;
  std::string label;
  bool operator==(const CommitmentProject&) const = default;
};

struct CommitmentCitation {
  std::string cited_ref;
  std::string cited_quote;
  bool operator==(const CommitmentCitation&) const = default;
};

enum class CommitmentState { proposed, open, declined, done };
/// Who settled the state: a claim's settledness, the owner's closure or decline, or
/// nobody yet.
enum class CommitmentSetBy { claim, owner, none };
enum class ProposalKind { ask, conditional, offer };

/// "proposed", "open", "declined", "done".
std::string_view commitment_state_text(CommitmentState state);
/// "claim", "owner"; none has no text of its own ("").
std::string_view commitment_set_by_text(CommitmentSetBy set_by);
/// "ask", "conditional", "offer".
std::string_view proposal_kind_text(ProposalKind kind);

struct Commitment {
  std::string id;  // the group id
  CommitmentParty committer;
  CommitmentParty to;
  std::string direction;  // "mine", "theirs" or "other"
  std::string title;
  /// The longest claim value of the group; kept on the record, not shown in its view.
  std::string value;
  std::vector<CommitmentCitation> citations;
  /// `_key`s of the group's claims and of the applied act rows, UTF-16 order.
  std::vector<std::string> refs;
  std::optional<CommitmentParty> requester;
  std::optional<std::string> correspondence;
  std::optional<CommitmentProject> project;
  std::optional<std::string> due_date;  // "YYYY-MM-DD"
  std::optional<std::string> raw_temporal;
  std::optional<std::string> reason;
  /// Who recorded the owner's deciding act; only the act-refs post-pass fills it.
  std::optional<AuthoredBy> authored_by;
  std::optional<std::string> made_at;
  bool due_date_set_by_owner = false;
  bool hearsay = false;
  CommitmentSetBy set_by = CommitmentSetBy::none;
  CommitmentState state = CommitmentState::proposed;
  /// Only while proposed.
  std::optional<ProposalKind> proposal_kind;
};

/// The project a claim belongs to, by the claim's `_key`.
using CommitmentProjectLookup = std::function<std::optional<CommitmentProject>(std::string_view claim_key)>;
/// The slugs of a slug's merge class (itself included).
using SlugAliasLookup = std::function<std::vector<std::string>(std::string_view slug)>;

/// The fold's inputs. Act rows are the current row of each `_key` of their kind, with
/// `_key` and `_seq`, in any order; claims are entity-claim field maps with `_key`.
struct CommitmentInputs {
  RowRefs due_dates;
  RowRefs closures;
  RowRefs assignments;
  RowRefs acceptances;
  RowRefs declines;
  RowRefs committer_assignments;
  RowRefs claims;
  std::span<const KnownIdentity> known_identities;
  std::span<const std::string> owner_slugs;
  /// Empty: no claim has a project.
  CommitmentProjectLookup project_lookup;
  /// Empty: every slug is its own survivor.
  SlugResolver resolve;
  /// Empty: a slug's class is the slug alone.
  SlugAliasLookup aliases;
};

/// Fills the six act-row lists from the current event rows; `events` must outlive the
/// inputs.
void set_commitment_events(CommitmentInputs& inputs, const CommitmentEvents& events);

/// One commitment per group id that holds a "commits-to" claim, sorted by id.
std::vector<Commitment> assemble_commitments(const CommitmentInputs& inputs);

/// The same when the inputs' claims come group by group (the claims of one group id
/// together), each group's claims in `_key` order (as text, UTF-16 order): they are
/// folded as they come instead of being sorted first.
std::vector<Commitment> assemble_grouped_commitments(const CommitmentInputs& inputs);

}  // namespace ovik_kl::d2
