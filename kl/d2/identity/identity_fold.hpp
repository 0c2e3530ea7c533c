#pragma once
// The engine's own, deterministic answer to a party minted several times: after each
// identity stage the standing identity markers are folded by three fixed rules, in
// order (a shared handle, organisation labels that fold to the same words, person
// names with one family name and compatible given names), and every marker that
// another adopts yields one fold result. The fold writes nothing and reads nothing but
// its input; the name functions here are shared by every pass that compares names.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/intake/header_addresses.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/d2/text/word_tokens.hpp"

namespace ovik_kl::d2 {

// ---- Name functions ----------------------------------------------------------------

/// Compatibility decomposition (NFKD), combining marks removed, the default lower-case
/// mapping, then split on runs of anything but letters, digits, apostrophe and hyphen:
/// "Élan Dax-Orr, Jr." gives [elan, dax-orr, jr].
std::vector<std::string> name_tokens(std::string_view text);

/// The distinct `name_tokens` of a text, without ever holding its list: a long mail has
/// millions of tokens and few distinct ones.
core::OrderedTextSet name_token_set(std::string_view text);

/// Without the tokens "co", "corp", "inc", "llc", "pbc", "ltd" and "the".
std::vector<std::string> drop_org_stop_words(std::vector<std::string> tokens);

/// Without the generational suffixes "jr", "sr", "ii" and "iii".
std::vector<std::string> drop_name_suffixes(std::vector<std::string> tokens);

/// The name tokens without the organisation stop words, and without a last token com,
/// net, org, dev, app, io, ai, co, us or uk when at least two remain.
std::vector<std::string> domain_labels_without_tld(std::string_view text);

/// `domain_labels_without_tld` joined with single spaces: "The Brindle Corp." and
/// "brindle.com" both give "brindle"; "" when no token remains.
std::string fold_name(std::string_view text);

struct PersonName {
  std::string family;
  /// The tokens before the family name longer than one UTF-16 code unit, in order.
  std::vector<std::string> given;

  bool operator==(const PersonName&) const = default;
};

/// The name tokens less the generational suffixes: the last token is the family name;
/// nothing with fewer than two tokens or when no given name is left ("A. Lee").
std::optional<PersonName> split_person_name(std::string_view name);

/// Both names parse, the family names are equal, and the given names of one are all
/// among those of the other: "Ann Lee" matches "Ann B. Lee", not "Bo Lee".
bool same_person_name(std::string_view a, std::string_view b);

/// `same_person_name` of names already split (none never matches).
bool same_split_person_name(const std::optional<PersonName>& a, const std::optional<PersonName>& b);

/// Whether the family name of `name`, or of any of `names`, is in `family_names`; a name
/// that does not parse as a person's (one word, no given name) has none.
bool has_family_name_in(std::optional<std::string_view> name, std::span<const std::string_view> names,
                        const core::OrderedTextSet& family_names);

// ---- The fold ----------------------------------------------------------------------

/// The fold's input: one standing identity marker that no merge adopted.
struct IdentityFoldRecord {
  std::string slug;
  std::string label;
  /// "person", "org" or "other".
  std::string entity_kind;
  std::vector<std::string> handles;
  /// The labels of its aliases.
  std::vector<std::string> aliases;
  /// The prospects and artifacts it was recognised in.
  std::vector<std::string> refs;
};

/// The rule and evidence enumerations of an identity-merge row that the fold produces.
enum class FoldRule { handle_join, org_fold, person_fold };
enum class FoldEvidence { handle, label_fold };

/// "handle-join", "org-fold", "person-fold".
std::string_view fold_rule_text(FoldRule rule);
/// "handle", "label-fold".
std::string_view fold_evidence_text(FoldEvidence evidence);

struct FoldReason {
  std::string rationale;
  FoldRule rule = FoldRule::handle_join;
  FoldEvidence evidence = FoldEvidence::handle;

  bool operator==(const FoldReason&) const = default;
};

/// One adopted identity: the master that stays, the synonym it adopts, and the first
/// reason recorded for the synonym (which may name a partner other than the master).
struct IdentityFoldGroup {
  std::string master_slug;
  std::string synonym_slug;
  std::string rationale;
  FoldRule rule = FoldRule::handle_join;
  FoldEvidence evidence = FoldEvidence::handle;

  bool operator==(const IdentityFoldGroup&) const = default;
};

/// Fold results ordered by rule (handle join, org fold, person fold), then by synonym
/// slug in UTF-16 order: the order in which the merge pass applies them.
std::vector<IdentityFoldGroup> fold_identities(std::vector<IdentityFoldRecord> records);

/// The citation of an identity marker as the identity stage's marker index holds it.
struct MarkerCitation {
  std::string cited_ref;
  std::string cited_quote;
};
using MarkerCitationLookup = std::function<std::optional<MarkerCitation>(std::string_view slug)>;

/// A fold result as the merge request the identity stage records.
struct FoldMergeItem {
  std::string keep;
  std::string fold;
  std::string rationale;
  FoldRule rule = FoldRule::handle_join;
  FoldEvidence evidence = FoldEvidence::handle;
  std::string cited_ref;
  std::string cited_quote;

  bool operator==(const FoldMergeItem&) const = default;
};

/// keep = master, fold = synonym, the result's reason, and the citation of the
/// master's marker; nothing when the master has no marker in the index.
std::optional<FoldMergeItem> fold_group_merge_item(const MarkerCitationLookup& markers, const IdentityFoldGroup& group);

// The fold's steps, over records sorted by slug (an index is a position there).

/// The label followed by the aliases, each exact text once.
std::vector<std::string> record_name_variants(const IdentityFoldRecord& record);

/// The first pair (x of i, y of j), in variant order, that `same_person_name` accepts;
/// nothing when there is none or the two records have the same slug.
std::optional<std::pair<std::string, std::string>> matching_person_names(const std::vector<IdentityFoldRecord>& records,
                                                                         std::size_t i, std::size_t j);

/// The indices of the person records, in order.
std::vector<std::size_t> person_indices(const std::vector<IdentityFoldRecord>& records);

/// The persons (in person order) other than i whose names match one of i's.
std::vector<std::size_t> person_candidates(const std::vector<IdentityFoldRecord>& records,
                                           const std::vector<std::size_t>& persons, std::size_t i);

/// Union-find over record indices (no path compression) with the first reason of every
/// record that took part in a successful join.
struct FoldState {
  std::vector<std::size_t> parent;
  std::vector<std::optional<FoldReason>> reasons;

  explicit FoldState(std::size_t records);
  std::size_t root(std::size_t index) const;
};

/// Hangs b's root under a's root and records the reason on each side that has none;
/// nothing happens (the rationale is dropped) when the two already share a root.
void fold_union(FoldState& state, std::size_t a, std::size_t b, FoldRule rule, FoldEvidence evidence,
                std::string rationale);

// ---- Identity tests for other passes -----------------------------------------------

/// An organisation one of whose names (label, then aliases) folds to `folded`.
bool is_org_named(const IdentityFoldRecord& marker, std::string_view folded);

/// A person one of whose names (label, then aliases) is the same person name as `name`.
bool is_person_named(const IdentityFoldRecord& marker, std::string_view name);

/// The marker is not merged away and carries one of the owner's handles.
bool is_unmerged_owner_marker(const IdentityFoldRecord& marker, const VocabFold& merges,
                              std::span<const std::string> owner_handles);

/// Whether two names denote the same identity (the staged read's own name test).
using SameName = std::function<bool(std::string_view a, std::string_view b)>;

/// What the read knows while it checks the handles proposed for a marker name.
struct HandleFitContext {
  const TextSet& excluded_addresses;
  std::span<const HeaderAddress> header_entries;
  const TextSet& known_names;
  const SameName& same_name;
};

/// The handle (canonical when it canonicalises) is not excluded, and no header entry
/// with that address names, as a person, someone the known names tell apart from the
/// marker name.
bool handle_fits_marker_name(std::string_view marker_name, std::string_view handle, const HandleFitContext& context);

/// The entry is on `target_address` under a display name that is not empty and holds
/// "@" or is no person name.
bool address_name_not_personal(const HeaderAddress& entry, std::string_view target_address);

/// A grounded name and the address it was seen on.
struct AddressEvidence {
  std::string name;
  std::string address;
};

/// The slug the name index gives the entry's name (directly, or as the one slug whose
/// name `same_name` matches) is the target.
bool address_resolves_to(const AddressEvidence& entry, std::string_view target_slug,
                         const core::OrderedTextMap<std::string>& name_index, const SameName& same_name);

/// The entry's address is under review, its name is no person name, and either the slug
/// of the name (of the address when the name is empty) is the target or the target's
/// marker row already lists the address among its `handles`.
bool address_named_for(const AddressEvidence& entry, std::string_view target_slug, const TextSet& handles_under_review,
                       core::fsl::RowView target_marker);

}  // namespace ovik_kl::d2
