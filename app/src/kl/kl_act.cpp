/*
 * Turns one JSON value into an engine act by finding the act's name in a constant table and
 * reading each field by its kind. The object and array forms share one path: find the shape, fill
 * one slot per field, refuse a missing required field, then hand the slots to the engine act in
 * table order. Reading stops at the first refusal, so no act is built from a partly accepted
 * value. The tables also fix array positions and refusal texts, so reordering or renaming an entry
 * changes the wire format.
 */
#include "app/src/kl/kl_act.hpp"

#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/src/lib/command_arguments.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/quoted_literal.hpp"
#include "kl/js/strict_json.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::kl {

namespace engine = ovik_kl::engine;
namespace js = ovik_kl::js;

namespace {

constexpr KlActFieldKind kActReq = KlActFieldKind::required_text;
constexpr KlActFieldKind kActOpt = KlActFieldKind::optional_text;
constexpr KlActFieldKind kActList = KlActFieldKind::text_list;
constexpr KlActFieldKind kActGiven = KlActFieldKind::text_list_given;
constexpr KlActFieldKind kActTexts = KlActFieldKind::required_texts;
constexpr KlActFieldKind kActFlag = KlActFieldKind::flag;

// Required fields come first in every act: the positional form relies on it.
constexpr KlActField kActFieldsArticleProse[] = {{"target_article", kActReq}, {"value", kActReq}};
// In the array form ["author-subject-claim", "k", "v"] is complete: the five optional texts after
// the two required ones count as not sent.
constexpr KlActField kActFieldsSubjectClaim[] = {{"kind", kActReq},   {"value", kActReq},         {"subject", kActOpt},
                                                 {"handle", kActOpt}, {"subject_label", kActOpt}, {"name", kActOpt},
                                                 {"object", kActOpt}};
constexpr KlActField kActFieldsSupersede[] = {
    {"superseded", kActReq}, {"rationale", kActReq}, {"by", kActOpt}, {"void", kActFlag}};
constexpr KlActField kActFieldsCreateArticle[] = {
    {"title", kActReq}, {"slug", kActOpt}, {"tldr", kActOpt}, {"prose", kActOpt}};
// A later place in the array form is reached by filling the ones before it, with null for an
// optional text: ["merge-identity", "a", "b", null, true] leaves master_slug out and sets void.
constexpr KlActField kActFieldsMergeIdentity[] = {
    {"synonym_slug", kActReq}, {"rationale", kActReq}, {"master_slug", kActOpt}, {"void", kActFlag}};
// Shared by the accept and dismiss acts for identity suggestions, so a field added here is added
// to both.
constexpr KlActField kActFieldsKeyRationale[] = {{"key", kActReq}, {"rationale", kActOpt}};
constexpr KlActField kActFieldsSlugRationale[] = {{"slug", kActReq}, {"rationale", kActOpt}};
constexpr KlActField kActFieldsDelegation[] = {
    {"grantor", kActReq}, {"grantee", kActReq}, {"operations", kActList}, {"scope", kActOpt}};
constexpr KlActField kActFieldsResolveConflict[] = {
    {"conflict_ref", kActReq}, {"disposition", kActReq}, {"value", kActOpt}};
constexpr KlActField kActFieldsConflictRef[] = {{"conflict_ref", kActReq}};
constexpr KlActField kActFieldsCreateMeeting[] = {
    {"title", kActReq}, {"when", kActOpt}, {"attendees", kActList}, {"notes", kActOpt}};
// The leading target_id moves the other fields one place along compared with create-meeting: title
// is the first value after the act name there, the second here.
constexpr KlActField kActFieldsEditMeeting[] = {
    {"target_id", kActReq}, {"title", kActReq}, {"when", kActOpt}, {"attendees", kActList}, {"notes", kActOpt}};
constexpr KlActField kActFieldsCreateNote[] = {{"title", kActReq}, {"body", kActOpt}, {"refs", kActList}};
constexpr KlActField kActFieldsEditNote[] = {
    {"target_id", kActReq}, {"title", kActReq}, {"body", kActOpt}, {"refs", kActList}};
constexpr KlActField kActFieldsCreateProspect[] = {
    {"name", kActReq}, {"org", kActOpt}, {"role", kActOpt}, {"status", kActOpt}, {"handles", kActList}};
// Handles is the one list that tells "not sent" from "sent empty"; create-prospect gives an empty
// list in both cases.
constexpr KlActField kActFieldsEditProspect[] = {{"target_id", kActReq}, {"name", kActReq},   {"org", kActOpt},
                                                 {"role", kActOpt},      {"status", kActOpt}, {"handles", kActGiven}};
constexpr KlActField kActFieldsAttachArtifact[] = {
    {"prospect_ref", kActReq}, {"raw_content", kActReq}, {"label", kActOpt}};
constexpr KlActField kActFieldsEditArtifact[] = {
    {"target_id", kActReq}, {"prospect_ref", kActReq}, {"raw_content", kActReq}, {"label", kActOpt}};
constexpr KlActField kActFieldsDueDate[] = {{"group_id", kActReq}, {"due_date", kActOpt}};
constexpr KlActField kActFieldsGroupReason[] = {{"group_id", kActReq}, {"reason", kActOpt}};
constexpr KlActField kActFieldsReassign[] = {
    {"group_id", kActReq}, {"side", kActOpt}, {"counterparty_slug", kActOpt}, {"committer_slug", kActOpt}};
constexpr KlActField kActFieldsGroupId[] = {{"group_id", kActReq}};
// Needs a real array: a lone string or null, which the other list kinds take, is refused here.
constexpr KlActField kActFieldsAskTypes[] = {{"types", kActTexts}};
constexpr KlActField kActFieldsTrackProject[] = {{"label", kActReq}, {"description", kActOpt}, {"aliases", kActList}};
constexpr KlActField kActFieldsUpdateProject[] = {{"slug", kActReq},
                                                  {"label", kActOpt},
                                                  {"description", kActOpt},
                                                  {"aliases", kActList},
                                                  {"excluded_terms", kActList}};
constexpr KlActField kActFieldsSlug[] = {{"slug", kActReq}};
constexpr KlActField kActFieldsClaimProject[] = {{"claim", kActReq}, {"project", kActReq}};
constexpr KlActField kActFieldsMergeProject[] = {{"keep", kActReq}, {"fold", kActReq}};
constexpr KlActField kActFieldsAcceptSuggestion[] = {{"key", kActReq}, {"label", kActOpt}, {"into", kActOpt}};
constexpr KlActField kActFieldsKey[] = {{"key", kActReq}};

// The fields are spans over the constant arrays above, so they stay valid for the whole run. Keep
// the number of rows equal to kKlActCount: one too many does not compile, but one too few leaves a
// row with an empty name that the tag "" would match.
constexpr std::array<KlActShape, kKlActCount> kKlActShapes{{
    {"author-article-prose", "AuthorArticleProse", kActFieldsArticleProse},
    {"author-article-claim", "AuthorArticleClaim", kActFieldsArticleProse},
    {"author-subject-claim", "AuthorSubjectClaim", kActFieldsSubjectClaim},
    {"supersede-entity-claim", "SupersedeEntityClaim", kActFieldsSupersede},
    {"create-article", "CreateArticle", kActFieldsCreateArticle},
    {"merge-identity", "MergeIdentity", kActFieldsMergeIdentity},
    {"accept-identity-suggestion", "AcceptIdentitySuggestion", kActFieldsKeyRationale},
    {"dismiss-identity-suggestion", "DismissIdentitySuggestion", kActFieldsKeyRationale},
    {"join-network", "JoinNetwork", kActFieldsSlugRationale},
    {"leave-network", "LeaveNetwork", kActFieldsSlugRationale},
    {"author-delegation", "AuthorDelegation", kActFieldsDelegation},
    {"resolve-conflict", "ResolveConflict", kActFieldsResolveConflict},
    {"mark-conflict-corrected", "MarkConflictCorrected", kActFieldsConflictRef},
    {"create-meeting", "CreateMeeting", kActFieldsCreateMeeting},
    {"edit-meeting", "EditMeeting", kActFieldsEditMeeting},
    {"create-note", "CreateNote", kActFieldsCreateNote},
    {"edit-note", "EditNote", kActFieldsEditNote},
    {"create-prospect", "CreateProspect", kActFieldsCreateProspect},
    {"edit-prospect", "EditProspect", kActFieldsEditProspect},
    {"attach-artifact", "AttachArtifact", kActFieldsAttachArtifact},
    {"edit-artifact", "EditArtifact", kActFieldsEditArtifact},
    {"set-commitment-due-date", "SetCommitmentDueDate", kActFieldsDueDate},
    {"close-commitment", "CloseCommitment", kActFieldsGroupReason},
    {"reassign-commitment", "ReassignCommitment", kActFieldsReassign},
    {"accept-commitment", "AcceptCommitment", kActFieldsGroupId},
    {"decline-commitment", "DeclineCommitment", kActFieldsGroupReason},
    {"set-ask-types", "SetAskTypes", kActFieldsAskTypes},
    {"track-project", "TrackProject", kActFieldsTrackProject},
    {"update-project", "UpdateProject", kActFieldsUpdateProject},
    {"untrack-project", "UntrackProject", kActFieldsSlug},
    {"link-claim", "LinkClaim", kActFieldsClaimProject},
    {"unlink-claim", "UnlinkClaim", kActFieldsClaimProject},
    {"merge-project", "MergeProject", kActFieldsMergeProject},
    {"accept-project-suggestion", "AcceptProjectSuggestion", kActFieldsAcceptSuggestion},
    {"dismiss-project-suggestion", "DismissProjectSuggestion", kActFieldsKey},
}};

// One text for each way the rule can fail, so it names neither the bad element nor its type.
constexpr std::string_view kKlActOneOrManyRefusal = "data did not match any variant of untagged enum OneOrMany";

std::string act_invalid_type(const json::value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", js::unexpected_value_text(found), expected);
}

std::string act_missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

// Only 1 takes the singular; 0 would read "0 elements".
std::string element_word(std::size_t count) { return count == 1 ? "element" : "elements"; }

// One field's value once read: a text, a list, a flag, or none (an optional
// text given as null).
using ReadValue = std::variant<std::monostate, std::string, std::vector<std::string>, bool>;

// The strict list: the array itself and then each element is checked, and the first wrong element
// ends the reading with its own type in the refusal. Blank strings are kept as they are, and an
// empty array is accepted.
std::expected<std::vector<std::string>, std::string> read_text_array(const json::value& value) {
  if (!value.is_array()) return std::unexpected(act_invalid_type(value, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(value.get_array().size());
  for (const json::value& element : value.get_array()) {
    if (!element.is_string()) return std::unexpected(act_invalid_type(element, "a string"));
    texts.emplace_back(element.get_string());
  }
  return texts;
}

// The alternative stored for each kind must be the one build_engine_act takes out with std::get
// for that kind; a mismatch would throw there instead of giving a refusal.
std::expected<ReadValue, std::string> read_field_value(KlActFieldKind kind, const json::value& value) {
  switch (kind) {
    case KlActFieldKind::required_text:
      if (!value.is_string()) return std::unexpected(act_invalid_type(value, "a string"));
      return ReadValue(std::string(value.get_string()));
    case KlActFieldKind::optional_text:
      // Null becomes the empty alternative: the slot counts as filled, yet holds no text to pass
      // on.
      if (value.is_null()) return ReadValue();
      if (!value.is_string()) return std::unexpected(act_invalid_type(value, "a string"));
      return ReadValue(std::string(value.get_string()));
    case KlActFieldKind::text_list:
    // Both kinds read alike; they part only in build_engine_act, when the field was not sent.
    case KlActFieldKind::text_list_given: {
      auto texts = read_one_or_many(value);
      if (!texts) return std::unexpected(std::move(texts.error()));
      return ReadValue(std::move(*texts));
    }
    case KlActFieldKind::required_texts: {
      auto texts = read_text_array(value);
      if (!texts) return std::unexpected(std::move(texts.error()));
      return ReadValue(std::move(*texts));
    }
    case KlActFieldKind::flag:
      if (!value.is_bool()) return std::unexpected(act_invalid_type(value, "a boolean"));
      return ReadValue(value.get_bool());
  }
  // Reached only by a kind outside the enumerators; a new kind needs its own case above and in
  // build_engine_act.
  return std::unexpected(std::string("unreadable field kind"));
}

// Both forms use this to refuse a missing field before building, which is what lets
// build_engine_act open a required text's slot without a test.
bool is_required(KlActFieldKind kind) {
  return kind == KlActFieldKind::required_text || kind == KlActFieldKind::required_texts;
}

// Moves the fields read into the engine's act in field order. A field not met
// takes its default: none for an optional text and for a given-or-not list, the
// empty list for the other lists, false for a flag.
engine::Act build_engine_act(const KlActShape& shape, std::vector<std::optional<ReadValue>>& read) {
  engine::Act act{std::string(shape.act)};
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const KlActField& field = shape.fields[i];
    std::optional<ReadValue>& value = read[i];
    switch (field.kind) {
      case KlActFieldKind::required_text:
        // The slot is opened unchecked, since both callers have already refused an act that lacks
        // a required text.
        act.text(field.name, std::get<std::string>(std::move(*value)));
        break;
      case KlActFieldKind::optional_text:
        // Two ways to have no text: an empty slot means the field was not sent, a slot without a
        // string means it was null. Neither reaches the engine act.
        if (value && std::holds_alternative<std::string>(*value)) {
          act.text(field.name, std::get<std::string>(std::move(*value)));
        }
        break;
      case KlActFieldKind::text_list_given:
        // Leaving the call out is the point: for edit-prospect, no handles means no list in the
        // act, while null, [] or a blank string sets an empty one.
        if (value) act.list(field.name, std::get<std::vector<std::string>>(std::move(*value)));
        break;
      case KlActFieldKind::text_list:
      case KlActFieldKind::required_texts:
        // The empty fallback serves text_list only; a required_texts field that was not sent has
        // been refused before this.
        act.list(field.name,
                 value ? std::get<std::vector<std::string>>(std::move(*value)) : std::vector<std::string>{});
        break;
      case KlActFieldKind::flag:
        act.flag(field.name, value ? std::get<bool>(*value) : false);
        break;
    }
  }
  return act;
}

// Compares the exact wire name, so "create-note" is found but the record name "CreateNote" is
// refused as unknown. The pointer returned leads into the constant table and never dangles.
std::expected<const KlActShape*, std::string> find_shape(const json::value& tag) {
  if (!tag.is_string()) return std::unexpected(act_invalid_type(tag, "variant identifier"));
  const std::string_view name = tag.get_string();
  for (const KlActShape& shape : kKlActShapes) {
    if (shape.act == name) return &shape;
  }
  // Built from the table at the time of the refusal, so a new act shows up in the list without
  // further work, in its table position.
  std::string refusal = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < kKlActShapes.size(); ++i) {
    if (i > 0) refusal += ", ";
    fmt::format_to(std::back_inserter(refusal), "`{}`", kKlActShapes[i].act);
  }
  return std::unexpected(std::move(refusal));
}

// Goes over the entries twice because the act name may stand anywhere among them, and no field can
// be read before its shape is known. A bad act name is therefore reported ahead of a bad field
// that was sent before it.
std::expected<engine::Act, std::string> read_object_form(const json::object& object) {
  const KlActShape* shape = nullptr;
  for (const auto& entry : object) {
    if (entry.key() != "act") continue;
    auto found = find_shape(entry.value());
    if (!found) return std::unexpected(std::move(found.error()));
    shape = *found;
  }
  if (shape == nullptr) return std::unexpected(act_missing_field("act"));

  // One slot per field at the same index as in the shape; an empty slot means the field was not
  // sent.
  std::vector<std::optional<ReadValue>> read(shape->fields.size());
  for (const auto& entry : object) {
    if (entry.key() == "act") continue;
    // A key that matches no field falls out of this loop without a refusal: {"act": "create-note",
    // "title": "t", "extra": 1} gives the same act as without "extra".
    for (std::size_t i = 0; i < shape->fields.size(); ++i) {
      if (shape->fields[i].name != entry.key()) continue;
      // A parsed object holds each key once; text with a repeated key is
      // refused by the strict reader before it gets here.
      auto value = read_field_value(shape->fields[i].kind, entry.value());
      if (!value) return std::unexpected(std::move(value.error()));
      read[i] = std::move(*value);
      break;
    }
  }
  // Runs after each sent field was read, so a wrong type wins over a missing field: {"act":
  // "link-claim", "project": 5} is refused for the number, not for the missing claim. Among
  // several missing fields the first in table order is named.
  for (std::size_t i = 0; i < shape->fields.size(); ++i) {
    if (!read[i] && is_required(shape->fields[i].kind))
      return std::unexpected(act_missing_field(shape->fields[i].name));
  }
  return build_engine_act(*shape, read);
}

// Values are matched to fields by position alone, the act name at index 0 and field i at index i +
// 1.
std::expected<engine::Act, std::string> read_array_form(const json::array& array) {
  if (array.empty()) return std::unexpected(act_missing_field("act"));
  auto found = find_shape(array.front());
  if (!found) return std::unexpected(std::move(found.error()));
  const KlActShape& shape = **found;
  // Counts the values after the act name; the empty array was refused above, so the subtraction
  // can't wrap around.
  const std::size_t given = array.size() - 1;
  const std::size_t count = shape.fields.size();

  std::vector<std::optional<ReadValue>> read(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The values have run out. If this field is required the act is too short: ["create-note"]
    // gives "invalid length 0, expected struct variant KlAct::CreateNote with 3 elements". If not,
    // none of the later ones is required either, since required fields come first, and the loop
    // can end.
    if (i >= given) {
      if (is_required(shape.fields[i].kind)) {
        return std::unexpected(fmt::format("invalid length {}, expected struct variant KlAct::{} with {} {}", given,
                                           shape.record, count, element_word(count)));
      }
      break;
    }
    // Null holds a place only for kinds that accept it, the optional texts and the one-or-many
    // lists; for a required text, a required array or a flag it is refused as a wrong type.
    auto value = read_field_value(shape.fields[i].kind, array[i + 1]);
    if (!value) return std::unexpected(std::move(value.error()));
    read[i] = std::move(*value);
  }
  // Surplus values are judged last, so a wrong type among the expected ones is reported first.
  // ["untrack-project", "a", "b"] gives "invalid length 2, expected 1 element in sequence". The
  // object form has no such check.
  if (given > count) {
    return std::unexpected(
        fmt::format("invalid length {}, expected {} {} in sequence", given, count, element_word(count)));
  }
  return build_engine_act(shape, read);
}

// Decoding moves pos past one code point at a time, which ends the loop, and lets white space
// outside ASCII count as blank too. Empty text is blank.
bool is_blank_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!js::is_unicode_white_space(js::decode_utf8(text, pos))) return false;
  }
  return true;
}

}  // namespace

std::span<const KlActShape, kKlActCount> kl_act_shapes() { return kKlActShapes; }


std::expected<std::vector<std::string>, std::string> read_one_or_many(const json::value& value) {
  if (value.is_string()) {
    const std::string_view text = value.get_string();
    // Blankness matters only for a lone string: "  " gives no entries, while ["  "] keeps its one
    // blank entry. Text that isn't blank is kept untrimmed.
    if (is_blank_text(text)) return std::vector<std::string>{};
    return std::vector<std::string>{std::string(text)};
  }
  if (value.is_array()) {
    std::vector<std::string> texts;
    texts.reserve(value.get_array().size());
    for (const json::value& element : value.get_array()) {
      if (!element.is_string()) return std::unexpected(std::string(kKlActOneOrManyRefusal));
      texts.emplace_back(element.get_string());
    }
    return texts;
  }
  if (value.is_null()) return std::vector<std::string>{};
  return std::unexpected(std::string(kKlActOneOrManyRefusal));
}

// Only the JSON type picks the form; a text, number, boolean or null at the top is refused before
// any act name is looked for.
std::expected<engine::Act, std::string> read_kl_act(const json::value& value) {
  if (value.is_object()) return read_object_form(value.get_object());
  if (value.is_array()) return read_array_form(value.get_array());
  return std::unexpected(act_invalid_type(value, "internally tagged enum KlAct"));
}

// Repeated keys have to be caught while parsing, because a parsed object can no longer show them.
// Of a parse error only the message is passed on.
std::expected<engine::Act, std::string> read_kl_act_text(std::string_view text) {
  auto value = js::parse_strict_json(text, js::StrictJsonOptions{});
  if (!value) return std::unexpected(std::move(value.error().message));
  return read_kl_act(*value);
}

std::string kl_act_argument_refusal(std::string_view refusal) {
  return lib::invalid_args_text("kl_act", "act", refusal);
}

}  // namespace zelto::kl
