#pragma once
// The act dispatch: every change the owner or an agent asks of the knowledge layer is one
// act of the catalogue, turned into exactly one d2 intent (kind and payload) and handed
// to the dispatcher. The intent's handler writes the rows; the dispatch writes nothing
// itself and only turns the handler's outcome into the act's answer or an engine error.
// It runs under the engine lock, after the engine's own guards.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/dispatcher.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/runtime/errors.hpp"
#include "kl/runtime/intents.hpp"

namespace ovik_kl::engine {

namespace json = boost::json;

/// One act: its catalogue name and the fields a client gave, in the order given. A text
/// field left out is absent (which some payloads tell apart from an empty text), a list
/// left out is empty and a flag left out is unset. Which fields an act takes, and of
/// which kind, is checked when the act is turned into its intent.
///
///   Act("merge-identity").text("synonym_slug", "acme").text("rationale", "same firm").flag("void")
class Act {
 public:
  using Value = std::variant<std::string, std::vector<std::string>, bool>;

  explicit Act(std::string name) : name_(std::move(name)) {}

  /// Each setter replaces a value given earlier for the same field.
  Act& text(std::string_view field, std::string value) & { return set(field, Value(std::move(value))); }
  Act&& text(std::string_view field, std::string value) && { return std::move(text(field, std::move(value))); }
  Act& list(std::string_view field, std::vector<std::string> values) & { return set(field, Value(std::move(values))); }
  Act&& list(std::string_view field, std::vector<std::string> values) && {
    return std::move(list(field, std::move(values)));
  }
  Act& flag(std::string_view field, bool value = true) & { return set(field, Value(value)); }
  Act&& flag(std::string_view field, bool value = true) && { return std::move(flag(field, value)); }

  const std::string& name() const { return name_; }
  const std::vector<std::pair<std::string, Value>>& fields() const { return fields_; }

  /// The field's value, or null when the act does not carry it.
  const Value* find(std::string_view field) const;
  /// The text, or nothing when absent (or not a text).
  std::optional<std::string_view> text_of(std::string_view field) const;
  /// The list, empty when absent (or not a list).
  std::span<const std::string> list_of(std::string_view field) const;
  /// The flag, false when absent (or not a flag).
  bool flag_of(std::string_view field) const;

 private:
  Act& set(std::string_view field, Value value);

  std::string name_;
  std::vector<std::pair<std::string, Value>> fields_;
};

/// The answer of an act that was carried out.
struct ActResult {
  std::string intent_id;
  /// The handler's answer object; empty when it answered none.
  json::object answer;
  bool operator==(const ActResult&) const = default;
};

/// The intent an act becomes. The kind is one of the catalogue's constant texts.
struct ActIntent {
  std::string_view intent_kind;
  json::object payload;
};

/// Checks the act against its catalogue entry and builds its intent. Refusals, all
/// `InvalidArgument`: a name not in the catalogue (field "act", the name as value); a
/// field the act does not take, or given with the wrong kind (the field, its value as
/// text: a list joined with ",", a flag as "true"/"false"); a required text left out
/// (the field, "").
std::expected<ActIntent, EngineError> act_intent(const Act& act);

/// Runs one act on the runtime. A handler's failure text is `Fault`; a refused outcome
/// is `Denied` when the authorship guard left a denial row with a known reason for the
/// intent, else `Rejected` with the refusal's text; an answered one is the result. The
/// surface reference is held for the length of the act; without one the act answers
/// `SurfaceDetached`.
std::expected<ActResult, EngineError> dispatch_act(std::shared_ptr<d2::D2Surface> surface,
                                                   core::KlRuntime& runtime, const Act& act,
                                                   std::optional<std::string_view> requester);

/// Runs the act as an agent. The name needs one character that is not Unicode white
/// space; name and version both at most 200 scalar values and no control character
/// (U+0000-U+001F, U+007F-U+009F); the version may be empty. A refusal is
/// `InvalidArgument` on "agent.name" / "agent.version" with the value, and leaves the
/// runtime's current agent as it was. Otherwise the agent is the runtime's current agent
/// for the length of the act and none afterwards, also when the act ends in an internal
/// fault (which goes on to the caller).
std::expected<ActResult, EngineError> dispatch_agent_act(std::shared_ptr<d2::D2Surface> surface,
                                                         core::KlRuntime& runtime, const Act& act,
                                                         std::optional<std::string_view> requester,
                                                         const core::AgentInfo& agent);

// The intent payloads, one builder per act or pair of acts, taking the act's fields in
// the catalogue's order. Keys come in a fixed order. Three presence rules are in use,
// each builder following its act's: a text "only when present and not empty" is left out
// when empty; one "only when present" is written even when empty; one "empty text when
// absent" is always written. The builders shared by a create act and its edit act take
// the edit's `target_id` first (none for the create act).

using OptionalText = std::optional<std::string_view>;
using TextList = std::span<const std::string>;

json::object act_payload_article_prose(std::string_view target_article, std::string_view value);
json::object act_payload_article_claim(std::string_view target_article, std::string_view value);
json::object act_payload_subject_claim(OptionalText subject, OptionalText handle, OptionalText subject_label,
                                       std::string_view kind, OptionalText name, std::string_view value,
                                       OptionalText object);
json::object act_payload_supersede(std::string_view superseded, OptionalText by, bool void_flag,
                                   std::string_view rationale);
json::object act_payload_merge_identity(std::string_view synonym_slug, OptionalText master_slug, bool void_flag,
                                        std::string_view rationale);
/// accept-identity-suggestion and dismiss-identity-suggestion.
json::object act_payload_identity_suggestion(std::string_view key, OptionalText rationale);
json::object act_payload_delegation(std::string_view grantor, std::string_view grantee, TextList operations,
                                    OptionalText scope);
json::object act_payload_resolve_conflict(std::string_view conflict_ref, std::string_view disposition,
                                          OptionalText value);
json::object act_payload_mark_corrected(std::string_view conflict_ref);
json::object act_payload_create_article(std::string_view title, OptionalText slug, std::string_view tldr,
                                        std::string_view prose);
/// create-meeting and edit-meeting.
json::object act_payload_meeting(OptionalText target_id, std::string_view title, OptionalText when,
                                 TextList attendees, OptionalText notes);
/// create-note and edit-note.
json::object act_payload_note(OptionalText target_id, std::string_view title, OptionalText body, TextList refs);
/// create-prospect and edit-prospect.
json::object serialize_prospect_payload(OptionalText target_id, std::string_view name, OptionalText org,
                                        OptionalText role, OptionalText status, TextList handles);
/// attach-artifact and edit-artifact.
json::object serialize_artifact_payload(OptionalText target_id, std::string_view prospect_ref,
                                        std::string_view raw_content, OptionalText label);
/// `due_date` is null when absent; the key is always written.
json::object act_payload_due_date(std::string_view group_id, OptionalText due_date);
json::object act_payload_close_commitment(std::string_view group_id, OptionalText reason);
json::object act_payload_reassign_commitment(std::string_view group_id, OptionalText side,
                                             OptionalText counterparty_slug, OptionalText committer_slug);
json::object act_payload_accept_commitment(std::string_view group_id);
json::object act_payload_decline_commitment(std::string_view group_id, OptionalText reason);
json::object act_payload_ask_types(TextList types);

/// A project act's ready payload with the intent kind its catalogue entry names, or
/// "no such project act '<act>'" for a name among no project act.
std::expected<ActIntent, std::string> act_payload_project(std::string_view act, json::object payload);
/// A network act's ready payload with its intent kind, or "no such contact act '<act>'".
std::expected<ActIntent, std::string> act_payload_network(std::string_view act, json::object payload);

}  // namespace ovik_kl::engine
