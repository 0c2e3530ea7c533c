#pragma once
// Commitments are never stored: they are folded, on every read, from the entity claims
// that say someone owes something ("commits-to") or when ("due"), and from the owner's
// act rows that answer them. Claims that share a group id form one commitment; the
// newest act row of each kind decides the owner's part. The fold is a pure function of
// its inputs, so every reader (the commitment set, the served projection, the read
// stages) gets the same commitment from the same rows.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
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

/// The known identities as the fold looks them up: by slug, and by the token set of a
/// name (a label or an alias). Tokenising names is the costly part of a fold that meets
/// an unminted counterparty, so a reader that folds again and again over the same
/// identities keeps one index and brings it up to date, which tokenises only the
/// identities that are new or changed since the last update. `update` expects each
/// slug once.
class KnownIdentityIndex {
 public:
  KnownIdentityIndex() = default;
  /// Files `identities` by slug, and by name as well when `with_names`; the identities
  /// must outlive the index's answers.
  explicit KnownIdentityIndex(std::span<const KnownIdentity> identities, bool with_names = true);

  /// Brings the index to `identities` (by slug and by name): an identity at the same
  /// place with the same slug, label and aliases as last time is only compared. The
  /// answers point into `identities` until the next update.
  void update(std::span<const KnownIdentity> identities);

  /// Files the names of the identities filed by slug only; nothing when they are filed.
  void file_names();

  /// The identity of a slug; when several share one, the last of them.
  const KnownIdentity* by_slug(std::string_view slug) const;

  /// The slug of the one known identity whose label or an alias has the name's token
  /// set; "" when none or several do. A text with no name tokens names nobody. The names
  /// must be filed.
  std::string single_named(std::string_view name) const;

  /// The name tokens (less a leading "the" when more follow) as one comparable text:
  /// sorted, without repeats, joined by line feeds (which no token holds).
  static std::string token_set_key(std::string_view text);

 private:
  struct Filed {
    std::string slug;
    std::string label;
    std::vector<std::string> aliases;
    std::vector<std::string> name_keys;  // each once
  };

  void file(std::size_t place, const KnownIdentity& identity);
  void unfile(std::size_t place);
  void file_names_of(std::size_t place);
  void unfile_names_of(std::size_t place);

  std::span<const KnownIdentity> identities_;
  std::vector<Filed> filed_;  // by place in `identities_`
  core::TextMap<std::size_t> place_of_slug_;
  // Name token set → the places of the identities that have it.
  core::TextMap<std::vector<std::size_t>> places_of_name_;
  bool names_filed_ = false;
};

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
  /// When given, the index of `known_identities` (up to date with them), which the fold
  /// looks them up in instead of filing them afresh: a caller that folds many times over
  /// the same identities keeps one.
  const KnownIdentityIndex* known_index = nullptr;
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

/// Assembles commitments a few groups at a time, on one thread: the act rows and the
/// identities are filed once, and each call folds the claims it is handed and makes
/// their commitments at once. `inputs` (whose claims are not read) must outlive it.
class GroupAssembler {
 public:
  explicit GroupAssembler(const CommitmentInputs& inputs);

  /// One commitment per group id of `claims` that holds a "commits-to" claim, sorted by
  /// id: what `assemble_grouped_commitments` gives for them. `claims` must hold every
  /// claim of their groups, each group's in `_key` order.
  std::vector<Commitment> assemble(std::span<const core::fsl::RowView> claims);

 private:
  std::function<std::vector<Commitment>(std::span<const core::fsl::RowView>)> assemble_;
};

}  // namespace ovik_kl::d2
