#pragma once
// The records that model prompts show of what is on file (KNOWN identities, tracked
// projects, the owner, the joins stage's new and standing commitments, the coverage
// sentences, the role reading's inputs), each with the JSON writer that fixes its
// member order, and the small record operations that other modules call around them:
// the commitment claim views of role repair, a marker's names, a mail's send time and
// the latest row per key.
//
// A prompt line is the compact ECMAScript JSON text of a record's object: the member
// order below is part of the prompt bytes, and an optional member without a value is
// left out, never written as null.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/marker_readers.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// The internal fault raised when a prompt record cannot be written as JSON.
inline constexpr std::string_view kPromptRowFault = "a prompt row serializes";

/// One KNOWN line of the identity and claims prompts.
struct KnownEntry {
  std::string slug;
  std::string label;
  std::string entity_kind;  // "person", "org" or "other"
  std::vector<std::string> aliases;
  std::vector<std::string> handles;  // canonical addresses
  std::optional<std::string> org;
  std::optional<std::string> card;       // claims prompt only
  std::optional<std::uint64_t> sent;     // messages the owner sent that identity; absent when none
  bool operator==(const KnownEntry&) const = default;
};

/// One KNOWN PROJECTS line.
struct KnownProject {
  std::string slug;
  std::string label;
  std::vector<std::string> aliases;
  std::string card;  // what is known of the project
  bool operator==(const KnownProject&) const = default;
};

/// The YOU line.
struct OwnerLine {
  std::string slug;
  std::string label;
  std::vector<std::string> handles;
  bool operator==(const OwnerLine&) const = default;
};

/// One NEW line of the joins prompt.
struct JudgeNewRow {
  std::string claim;  // the key of the new commitment claim
  std::string subject;
  std::string object;
  std::string sentence;
  std::string settledness;
  std::optional<std::string> due;
  std::string quote;
  bool operator==(const JudgeNewRow&) const = default;
};

/// One STANDING line of the joins prompt.
struct JudgeStandingRow {
  std::string row;  // the key of the standing row
  std::string subject;
  std::string object;
  std::string sentence;
  std::string state;
  std::optional<std::string> due;
  bool operator==(const JudgeStandingRow&) const = default;
};

struct PromptSentence {
  std::string text;
  std::vector<std::string> claim_refs;
  bool operator==(const PromptSentence&) const = default;
};

// `MarkerAlias`, an alias of a marker with its grounding, is the marker readers' record.

/// A commitment given to the role reading.
struct CommitmentRoleCandidate {
  std::string id;
  std::string cited_ref;
  std::string statement;
  std::vector<std::string> quotes;
  bool operator==(const CommitmentRoleCandidate&) const = default;
};

/// An identity given to the role reading.
struct RoleIdentityName {
  std::string label;
  std::vector<std::string> aliases;
  std::vector<std::string> handles;
  bool operator==(const RoleIdentityName&) const = default;
};

/// Who authored an act or a row.
struct AuthoredBy {
  std::string actor;
  std::optional<core::AgentInfo> agent;
};

// The record writers: members in the order of the record's fields.
boost::json::object record_json(const KnownEntry& entry);
boost::json::object record_json(const KnownProject& project);
boost::json::object record_json(const OwnerLine& owner);
boost::json::object record_json(const JudgeNewRow& row);
boost::json::object record_json(const JudgeStandingRow& row);
boost::json::object record_json(const PromptSentence& sentence);
boost::json::object record_json(const MarkerAlias& alias);
boost::json::object record_json(const CommitmentRoleCandidate& candidate);
boost::json::object record_json(const RoleIdentityName& name);
/// "agent" as {"name", "version"} when there is one.
boost::json::object record_json(const AuthoredBy& authored);

/// {"text", "claim_refs"}: the same object as the sentence's record writer.
boost::json::object sentence_json(const PromptSentence& sentence);

/// The record's object as compact JSON text (ECMAScript JSON.stringify): one prompt line
/// without its indent.
std::string prompt_row_json(const JudgeNewRow& row);
std::string prompt_row_json(const KnownProject& project);
std::string prompt_row_json(const JudgeStandingRow& row);
std::string prompt_row_json(const KnownEntry& entry);
/// The owner's line uses the same writer.
std::string prompt_row_json(const OwnerLine& owner);

/// Whether an entity-claim row is a candidate for role repair: its predicate kind reads
/// (ECMAScript text) "commits-to", or "due" with a non-blank `attributes.raw_temporal`,
/// and it is not "speculative".
bool is_role_repair_claim(core::fsl::RowView claim);

/// One distinct commitment claim of a list of entity-claim rows, as role repair sees it.
struct ClaimRowView {
  /// The view's members, in order: "cited_ref", "value" (texts), "attributes" (object),
  /// "subject" (the row's `subject`, else its `subject_slug`, else null), "object" (the
  /// same with `object` / `object_slug`), then "counterparty_text" of the attributes when
  /// present there.
  boost::json::object view;
  /// The compact JSON text of `view`: rows with equal statements share one view.
  std::string statement;
  /// The positions, in the given list, of the rows this view stands for (ascending).
  std::vector<std::size_t> positions;
  /// Their quotes (`quote`, else `cited_quote`), distinct, in first-seen order.
  std::vector<std::string> quotes;
};

/// The commitment claims among the rows (commits-to, or due with a non-blank
/// `attributes.raw_temporal`, never speculative), one view per distinct statement, in
/// the order the views were first created.
std::vector<ClaimRowView> claim_row_view(std::span<const core::fsl::SharedRow> rows);

/// The marker's names: its label, each alias text in order, then each handle in order;
/// duplicates kept.
std::vector<std::string> marker_names(std::string_view label, std::span<const MarkerAlias> aliases,
                                      std::span<const std::string> handles);

/// The `sent_at` of the artifact's envelope, or "" when it has none (never fails).
std::string artifact_sent_at(const core::KlRuntime& runtime, std::string_view artifact_ref);

/// The rows keyed by the text of their `_key` ("" when absent), one row per key — a later
/// row takes the place where its key first stood — each then mapped to its record by
/// `read`, called once per surviving row.
template <class Read>
  requires std::invocable<Read&, core::fsl::RowView>
auto latest_rows_by_key(std::span<const core::fsl::SharedRow> rows, Read read)
    -> core::OrderedTextMap<std::remove_cvref_t<std::invoke_result_t<Read&, core::fsl::RowView>>> {
  core::OrderedTextMap<const core::fsl::StoredRow*> latest;
  for (const core::fsl::SharedRow& row : rows) latest.put(core::fsl::row_field_text(*row, "_key"), row.get());
  core::OrderedTextMap<std::remove_cvref_t<std::invoke_result_t<Read&, core::fsl::RowView>>> records;
  for (const auto& [key, row] : latest.entries()) records.put(key, read(*row));
  return records;
}

}  // namespace ovik_kl::d2
