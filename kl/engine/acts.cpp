/*
 * Turns a client's named act with loosely typed fields into an intent kind and a JSON payload,
 * submits it, and sorts the outcome into a result or an `EngineError`. `act_intent` checks the act
 * against its row in `kActShapes`, and only then runs the row's builder or the generic one. The
 * intent kind comes from the authoring catalogue or from the project and network tables, by the
 * act's name. `dispatch_act` submits the intent and reads the receipt; `dispatch_agent_act` wraps
 * it with checks on the agent and sets the runtime's current agent for that one call.
 */
#include "kl/engine/acts.hpp"

#include "kl/js/text.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kl/engine/acts_catalogue.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::engine {

namespace {

// ---- payload pieces -------------------------------------------------------------

void put(json::object& payload, std::string_view key, std::string_view text) { payload.emplace(key, text); }

// "only when present": an empty text is still the client's answer.
void put_if_present(json::object& payload, std::string_view key, OptionalText text) {
  if (text) payload.emplace(key, *text);
}

// "only when present and not empty": an empty text means the same as none.
void put_if_not_empty(json::object& payload, std::string_view key, OptionalText text) {
  if (text && !text->empty()) payload.emplace(key, *text);
}

// "empty text when absent": the handler always finds the key.
void put_or_empty(json::object& payload, std::string_view key, OptionalText text) {
  payload.emplace(key, text.value_or(std::string_view()));
}

// The key is written for an empty list too, so a list the client left out and an empty one give
// the same payload.
void put_list(json::object& payload, std::string_view key, TextList texts) {
  payload.emplace(key, js::text_array(texts));
}

// A false flag is written as no key at all: the payload holds "void": true or nothing, not false.
void put_void_if_set(json::object& payload, bool void_flag) {
  if (void_flag) payload.emplace("void", true);
}

// ---- act shapes -----------------------------------------------------------------

enum class FieldKind : std::uint8_t { text, optional_text, list, flag };

// A default-made shape has an empty name, which marks an unused slot in an act's field array.
struct FieldShape {
  std::string_view name;
  FieldKind kind = FieldKind::text;
};

// Where the intent kind comes from: the authoring acts' catalogue entries, or the project
// and network tables that the dispatch looks names up in.
enum class ActFamily : std::uint8_t { authoring, project, network };

// What an act takes and how its payload is built. The field names are the catalogue's;
// the kinds say which texts may be left out. Builders run only on acts the shape has
// admitted, so a required text is always there.
struct ActShape {
  std::string_view act;
  // The family only decides where the intent kind is looked up. Whether the payload has its own
  // builder depends on `build` alone.
  ActFamily family = ActFamily::authoring;
  // Unused slots stay at the end with empty names, and the loops over the fields stop at the first
  // of them, so a row's fields must stand together from the front. "author-subject-claim" fills
  // all seven; an eighth field needs a larger array here and in `payload_in_field_order`.
  std::array<FieldShape, 7> fields;
  // Null means that `payload_in_field_order` builds the payload from the field list.
  json::object (*build)(const Act& act) = nullptr;
};

// Of these four kinds, only T is checked for presence. A list or flag that is left out counts as
// empty or false, just as an O text may be missing.
constexpr FieldKind T = FieldKind::text;
constexpr FieldKind O = FieldKind::optional_text;
constexpr FieldKind L = FieldKind::list;
constexpr FieldKind F = FieldKind::flag;

// The empty fallback is not reached through `act_intent`, which refuses an act lacking a required
// text before it builds anything. The view points into the act, so it must be used while the act
// lives.
std::string_view required(const Act& act, std::string_view field) {
  return act.text_of(field).value_or(std::string_view());
}

// Keys are inserted in the order of the shape, whatever order the client set the fields in, so
// equal acts give payloads with the same key order.
json::object payload_in_field_order(const Act& act, const std::array<FieldShape, 7>& fields) {
  json::object payload;
  for (const FieldShape& field : fields) {
    if (field.name.empty()) break;
    switch (field.kind) {
      case FieldKind::text: put(payload, field.name, required(act, field.name)); break;
      case FieldKind::optional_text: put_if_present(payload, field.name, act.text_of(field.name)); break;
      case FieldKind::list: put_list(payload, field.name, act.list_of(field.name)); break;
      case FieldKind::flag: put_void_if_set(payload, act.flag_of(field.name)); break;
    }
  }
  return payload;
}

constexpr ActFamily A = ActFamily::authoring;

// The size is spelled out, so adding an act means raising it: one row too many does not compile,
// while a size too large adds blank rows that an act named "" would match. A new row also needs an
// entry of the same name in the table of its family, `act_catalogue()`, `kProjectActs` or
// `kNetworkActs`; otherwise the lookup of its intent kind fails at run time.
constexpr std::array<ActShape, 35> kActShapes = {{
    {"author-article-prose", A, {{{"target_article", T}, {"value", T}}},
     [](const Act& a) { return act_payload_article_prose(required(a, "target_article"), required(a, "value")); }},
    {"author-article-claim", A, {{{"target_article", T}, {"value", T}}},
     [](const Act& a) { return act_payload_article_claim(required(a, "target_article"), required(a, "value")); }},
    {"author-subject-claim", A,
     {{{"subject", O}, {"handle", O}, {"subject_label", O}, {"kind", T}, {"name", O}, {"value", T}, {"object", O}}},
     [](const Act& a) {
       return act_payload_subject_claim(a.text_of("subject"), a.text_of("handle"), a.text_of("subject_label"),
                                        required(a, "kind"), a.text_of("name"), required(a, "value"),
                                        a.text_of("object"));
     }},
    {"supersede-entity-claim", A, {{{"superseded", T}, {"by", O}, {"void", F}, {"rationale", T}}},
     [](const Act& a) {
       return act_payload_supersede(required(a, "superseded"), a.text_of("by"), a.flag_of("void"),
                                    required(a, "rationale"));
     }},
    {"merge-identity", A, {{{"synonym_slug", T}, {"master_slug", O}, {"void", F}, {"rationale", T}}},
     [](const Act& a) {
       return act_payload_merge_identity(required(a, "synonym_slug"), a.text_of("master_slug"), a.flag_of("void"),
                                         required(a, "rationale"));
     }},
    {"accept-identity-suggestion", A, {{{"key", T}, {"rationale", O}}},
     [](const Act& a) { return act_payload_identity_suggestion(required(a, "key"), a.text_of("rationale")); }},
    {"dismiss-identity-suggestion", A, {{{"key", T}, {"rationale", O}}},
     [](const Act& a) { return act_payload_identity_suggestion(required(a, "key"), a.text_of("rationale")); }},
    {"author-delegation", A, {{{"grantor", T}, {"grantee", T}, {"operations", L}, {"scope", O}}},
     [](const Act& a) {
       return act_payload_delegation(required(a, "grantor"), required(a, "grantee"), a.list_of("operations"),
                                     a.text_of("scope"));
     }},
    {"resolve-conflict", A, {{{"conflict_ref", T}, {"disposition", T}, {"value", O}}},
     [](const Act& a) {
       return act_payload_resolve_conflict(required(a, "conflict_ref"), required(a, "disposition"),
                                           a.text_of("value"));
     }},
    {"mark-conflict-corrected", A, {{{"conflict_ref", T}}},
     [](const Act& a) { return act_payload_mark_corrected(required(a, "conflict_ref")); }},
    {"create-article", A, {{{"title", T}, {"slug", O}, {"tldr", T}, {"prose", T}}},
     [](const Act& a) {
       return act_payload_create_article(required(a, "title"), a.text_of("slug"), required(a, "tldr"),
                                         required(a, "prose"));
     }},
    {"create-meeting", A, {{{"title", T}, {"when", O}, {"attendees", L}, {"notes", O}}},
     [](const Act& a) {
       // Creating and editing share a builder. Without a target the payload has no "target_id"
       // key, and apart from the intent kind that is the only difference between the two.
       return act_payload_meeting(std::nullopt, required(a, "title"), a.text_of("when"), a.list_of("attendees"),
                                  a.text_of("notes"));
     }},
    {"create-note", A, {{{"title", T}, {"body", O}, {"refs", L}}},
     [](const Act& a) {
       return act_payload_note(std::nullopt, required(a, "title"), a.text_of("body"), a.list_of("refs"));
     }},
    {"edit-meeting", A, {{{"target_id", T}, {"title", T}, {"when", O}, {"attendees", L}, {"notes", O}}},
     [](const Act& a) {
       // `target_id` is a required text here, so the optional parameter is always set and the key
       // is always written, even for an empty id.
       return act_payload_meeting(required(a, "target_id"), required(a, "title"), a.text_of("when"),
                                  a.list_of("attendees"), a.text_of("notes"));
     }},
    {"edit-note", A, {{{"target_id", T}, {"title", T}, {"body", O}, {"refs", L}}},
     [](const Act& a) {
       return act_payload_note(required(a, "target_id"), required(a, "title"), a.text_of("body"), a.list_of("refs"));
     }},
    {"create-prospect", A, {{{"name", T}, {"org", O}, {"role", O}, {"status", O}, {"handles", L}}},
     [](const Act& a) {
       return serialize_prospect_payload(std::nullopt, required(a, "name"), a.text_of("org"), a.text_of("role"),
                                         a.text_of("status"), a.list_of("handles"));
     }},
    {"edit-prospect", A, {{{"target_id", T}, {"name", T}, {"org", O}, {"role", O}, {"status", O}, {"handles", L}}},
     [](const Act& a) {
       return serialize_prospect_payload(required(a, "target_id"), required(a, "name"), a.text_of("org"),
                                         a.text_of("role"), a.text_of("status"), a.list_of("handles"));
     }},
    {"attach-artifact", A, {{{"prospect_ref", T}, {"raw_content", T}, {"label", O}}},
     [](const Act& a) {
       return serialize_artifact_payload(std::nullopt, required(a, "prospect_ref"), required(a, "raw_content"),
                                         a.text_of("label"));
     }},
    {"edit-artifact", A, {{{"target_id", T}, {"prospect_ref", T}, {"raw_content", T}, {"label", O}}},
     [](const Act& a) {
       return serialize_artifact_payload(required(a, "target_id"), required(a, "prospect_ref"),
                                         required(a, "raw_content"), a.text_of("label"));
     }},
    {"set-commitment-due-date", A, {{{"group_id", T}, {"due_date", O}}},
     [](const Act& a) { return act_payload_due_date(required(a, "group_id"), a.text_of("due_date")); }},
    {"close-commitment", A, {{{"group_id", T}, {"reason", O}}},
     [](const Act& a) { return act_payload_close_commitment(required(a, "group_id"), a.text_of("reason")); }},
    {"reassign-commitment", A, {{{"group_id", T}, {"side", O}, {"counterparty_slug", O}, {"committer_slug", O}}},
     [](const Act& a) {
       // Every text after the group may be missing, so an act that names only the group is
       // admitted and gives a payload of that one key.
       return act_payload_reassign_commitment(required(a, "group_id"), a.text_of("side"),
                                              a.text_of("counterparty_slug"), a.text_of("committer_slug"));
     }},
    {"accept-commitment", A, {{{"group_id", T}}},
     [](const Act& a) { return act_payload_accept_commitment(required(a, "group_id")); }},
    {"decline-commitment", A, {{{"group_id", T}, {"reason", O}}},
     [](const Act& a) { return act_payload_decline_commitment(required(a, "group_id"), a.text_of("reason")); }},
    {"set-ask-types", A, {{{"types", L}}}, [](const Act& a) { return act_payload_ask_types(a.list_of("types")); }},

    // The project and network payloads are their fields in order ("only when present"
    // for the optional texts, lists always), built by `payload_in_field_order`; they go
    // with the act's name to the table lookup of their intent kind.
    {"track-project", ActFamily::project, {{{"label", T}, {"description", O}, {"aliases", L}}}, nullptr},
    {"update-project", ActFamily::project,
     {{{"slug", T}, {"label", O}, {"description", O}, {"aliases", L}, {"excluded_terms", L}}}, nullptr},
    {"untrack-project", ActFamily::project, {{{"slug", T}}}, nullptr},
    {"link-claim", ActFamily::project, {{{"claim", T}, {"project", T}}}, nullptr},
    {"unlink-claim", ActFamily::project, {{{"claim", T}, {"project", T}}}, nullptr},
    {"merge-project", ActFamily::project, {{{"keep", T}, {"fold", T}}}, nullptr},
    {"accept-project-suggestion", ActFamily::project, {{{"key", T}, {"label", O}, {"into", O}}}, nullptr},
    {"dismiss-project-suggestion", ActFamily::project, {{{"key", T}}}, nullptr},
    {"join-network", ActFamily::network, {{{"slug", T}, {"rationale", O}}}, nullptr},
    {"leave-network", ActFamily::network, {{{"slug", T}, {"rationale", O}}}, nullptr},
}};

// Names match exactly, case included. The pointer leads into the constant table and stays valid
// for the whole run; null means there is no such act.
const ActShape* shape_of(std::string_view act) {
  auto found = std::ranges::find(kActShapes, act, &ActShape::act);
  return found == kActShapes.end() ? nullptr : &*found;
}

const FieldShape* field_of(const ActShape& shape, std::string_view field) {
  for (const FieldShape& f : shape.fields) {
    // Stopping here also means that a client field named "" matches no unused slot and is refused
    // like any unknown field.
    if (f.name.empty()) break;
    if (f.name == field) return &f;
  }
  return nullptr;
}

// Required and optional texts are both held as a string; whether a text may be missing is decided
// by the presence check in `act_intent`, not here.
bool kind_holds(FieldKind kind, const Act::Value& value) {
  switch (kind) {
    case FieldKind::text:
    case FieldKind::optional_text:
      return std::holds_alternative<std::string>(value);
    case FieldKind::list:
      return std::holds_alternative<std::vector<std::string>>(value);
    case FieldKind::flag:
      return std::holds_alternative<bool>(value);
  }
  return false;
}

// Gives a refused value as text for the error: the list "a", "b" becomes "a,b" and a flag becomes
// "true" or "false". Commas inside an item are not escaped, so the text is for reading and cannot
// be split back.
std::string value_text(const Act::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
    std::string joined;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) joined += ',';
      joined += (*list)[i];
    }
    return joined;
  }
  // Texts and lists have returned by now, so the value must be a flag. A further alternative in
  // `Act::Value` would need its own branch above, or `std::get` throws.
  return std::get<bool>(value) ? "true" : "false";
}

std::string_view authoring_intent_kind(std::string_view act) {
  // Built on the first call and kept for the rest of the run, so the kind returned below does not
  // refer to a catalogue that is gone once the call ends.
  static const std::vector<ActInfo> catalogue = act_catalogue();
  auto found = std::ranges::find(catalogue, act, &ActInfo::act);
  if (found == catalogue.end()) {
    // A shape without a catalogue entry is a mismatch between two tables in the program, not bad
    // client input, so it is thrown instead of returned as an `EngineError`.
    throw InternalFault(fmt::format("the act '{}' has a shape but no catalogue entry", act));
  }
  return found->intent_kind;
}

// ---- agent identity -------------------------------------------------------------

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

constexpr std::size_t kAgentTextLimit = 200;

// Counted over the whole untrimmed text, in scalar values.
bool usable_agent_text(std::string_view text, bool may_be_blank) {
  std::size_t count = 0;
  bool has_non_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = js::decode_utf8(text, pos);
    // The 200th character still passes and the 201st fails. Decoded characters are counted, so 200
    // times "é" is accepted although it fills 400 bytes.
    if (is_control(c) || ++count > kAgentTextLimit) return false;
    if (!js::is_unicode_white_space(c)) has_non_space = true;
  }
  // With `may_be_blank` an empty text or one of spaces passes; a tab is still refused, because the
  // control check above has already returned.
  return may_be_blank || has_non_space;
}

// The agent is the runtime's current agent exactly while the act runs: cleared on every
// way out, an internal fault thrown by a handler included.
class CurrentAgentScope {
 public:
  CurrentAgentScope(core::KlRuntime& runtime, const core::AgentInfo& agent) : runtime_(runtime) {
    // Set in the constructor so that the destructor is sure to undo it: the scope object exists in
    // full once this assignment is done.
    runtime_.current_agent = agent;
  }
  // Leaving clears the agent and does not bring back an earlier one, so scopes on one runtime must
  // not nest: the outer act would go on without its agent.
  ~CurrentAgentScope() { runtime_.current_agent.reset(); }
  CurrentAgentScope(const CurrentAgentScope&) = delete;
  CurrentAgentScope& operator=(const CurrentAgentScope&) = delete;

 private:
  core::KlRuntime& runtime_;
};

// `family` is used only in the message. The payload is taken by value and moved into the intent
// when the act is found; on a miss it is dropped with the call.
std::expected<ActIntent, std::string> kind_from(std::span<const ActInfo> table, std::string_view act,
                                                json::object payload, std::string_view family) {
  auto found = std::ranges::find(table, act, &ActInfo::act);
  if (found == table.end()) return std::unexpected(fmt::format("no such {} act '{}'", family, act));
  return ActIntent{found->intent_kind, std::move(payload)};
}

}  // namespace

// ---- Act ------------------------------------------------------------------------

Act& Act::set(std::string_view field, Value value) {
  // Setting a field again replaces its value in place, so each name occurs once and keeps its
  // first position. Setting "a", "b" and then "a" leaves the order "a", "b". `act_intent` checks
  // the fields in this order and reports the first bad one.
  for (auto& [name, held] : fields_) {
    if (name == field) {
      held = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(std::string(field), std::move(value));
  return *this;
}

// The pointer looks into the act's own storage; do not hold it across a later `set`, which may add
// a field or replace the value.
const Act::Value* Act::find(std::string_view field) const {
  for (const auto& [name, value] : fields_) {
    if (name == field) return &value;
  }
  return nullptr;
}

// A missing field and one of another kind both give nothing, while an empty text gives an empty
// view. `put_if_present` depends on that difference, since it writes the empty text and skips the
// missing one.
std::optional<std::string_view> Act::text_of(std::string_view field) const {
  const Value* value = find(field);
  const auto* text = value ? std::get_if<std::string>(value) : nullptr;
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

std::span<const std::string> Act::list_of(std::string_view field) const {
  const Value* value = find(field);
  const auto* list = value ? std::get_if<std::vector<std::string>>(value) : nullptr;
  // An empty span stands for a missing field as well as for a value that is no list; callers
  // cannot tell these from a list without items.
  if (list == nullptr) return {};
  return *list;
}

bool Act::flag_of(std::string_view field) const {
  const Value* value = find(field);
  const auto* flag = value ? std::get_if<bool>(value) : nullptr;
  // Only a flag that is present and true counts; everything else reads as false.
  return flag != nullptr && *flag;
}

// ---- payload builders -----------------------------------------------------------

json::object act_payload_article_prose(std::string_view target_article, std::string_view value) {
  json::object p;
  put(p, "target_article", target_article);
  // This fixed member is what sets the payload apart from that of `act_payload_article_claim`,
  // which carries the same two texts without it.
  put(p, "field", "article");
  put(p, "value", value);
  return p;
}

json::object act_payload_article_claim(std::string_view target_article, std::string_view value) {
  json::object p;
  put(p, "target_article", target_article);
  put(p, "value", value);
  return p;
}

json::object act_payload_subject_claim(OptionalText subject, OptionalText handle, OptionalText subject_label,
                                       std::string_view kind, OptionalText name, std::string_view value,
                                       OptionalText object) {
  // The builder does not choose between the ways of naming the subject: each optional text that is
  // present goes in, even an empty one, and none is required here.
  json::object p;
  put(p, "kind", kind);
  put(p, "value", value);
  put_if_present(p, "subject", subject);
  put_if_present(p, "handle", handle);
  put_if_present(p, "subject_label", subject_label);
  put_if_present(p, "name", name);
  put_if_present(p, "object", object);
  return p;
}

json::object act_payload_supersede(std::string_view superseded, OptionalText by, bool void_flag,
                                   std::string_view rationale) {
  json::object p;
  put(p, "superseded", superseded);
  put(p, "rationale", rationale);
  // An empty `by` counts as no successor: with `by` set to "" and the flag true, the payload holds
  // only "superseded", "rationale" and "void".
  put_if_not_empty(p, "by", by);
  put_void_if_set(p, void_flag);
  return p;
}

json::object act_payload_merge_identity(std::string_view synonym_slug, OptionalText master_slug, bool void_flag,
                                        std::string_view rationale) {
  json::object p;
  put(p, "synonym_slug", synonym_slug);
  put(p, "rationale", rationale);
  // Same rule as for `by` in `act_payload_supersede`: a blank master from the client leaves no key
  // behind, whether or not the flag is set.
  put_if_not_empty(p, "master_slug", master_slug);
  put_void_if_set(p, void_flag);
  return p;
}

// Accepting and dismissing a suggestion give the same payload; only the intent kind, looked up
// from the act's name, tells them apart.
json::object act_payload_identity_suggestion(std::string_view key, OptionalText rationale) {
  json::object p;
  put(p, "key", key);
  put_if_not_empty(p, "rationale", rationale);
  return p;
}

json::object act_payload_delegation(std::string_view grantor, std::string_view grantee, TextList operations,
                                    OptionalText scope) {
  json::object p;
  put(p, "grantor", grantor);
  put(p, "grantee", grantee);
  // "operations" is present even when the list is empty, while an empty scope below leaves no key.
  put_list(p, "operations", operations);
  put_if_not_empty(p, "scope", scope);
  return p;
}

json::object act_payload_resolve_conflict(std::string_view conflict_ref, std::string_view disposition,
                                          OptionalText value) {
  json::object p;
  put(p, "conflict_ref", conflict_ref);
  put(p, "disposition", disposition);
  // An empty value is dropped whatever the disposition is; the two are not checked against each
  // other here.
  put_if_not_empty(p, "value", value);
  return p;
}

json::object act_payload_mark_corrected(std::string_view conflict_ref) {
  json::object p;
  put(p, "conflict_ref", conflict_ref);
  return p;
}

json::object act_payload_create_article(std::string_view title, OptionalText slug, std::string_view tldr,
                                        std::string_view prose) {
  json::object p;
  put(p, "title", title);
  put(p, "tldr", tldr);
  put(p, "prose", prose);
  // With an empty or missing slug the key is left out, so the handler sees no slug instead of a
  // blank one.
  put_if_not_empty(p, "slug", slug);
  return p;
}

json::object act_payload_meeting(OptionalText target_id, std::string_view title, OptionalText when,
                                 TextList attendees, OptionalText notes) {
  json::object p;
  // Present only for an edit. The other keys are written in both cases: creating a meeting with
  // just a title gives "title", "when": "", "attendees" as an empty array and "notes": "".
  put_if_present(p, "target_id", target_id);
  put(p, "title", title);
  put_or_empty(p, "when", when);
  put_list(p, "attendees", attendees);
  put_or_empty(p, "notes", notes);
  return p;
}

json::object act_payload_note(OptionalText target_id, std::string_view title, OptionalText body, TextList refs) {
  json::object p;
  put_if_present(p, "target_id", target_id);
  put(p, "title", title);
  // On an edit, a body that was left out goes in as "", the same as one the client emptied; the
  // payload does not keep the two apart.
  put_or_empty(p, "body", body);
  put_list(p, "refs", refs);
  return p;
}

json::object serialize_prospect_payload(OptionalText target_id, std::string_view name, OptionalText org,
                                        OptionalText role, OptionalText status, TextList handles) {
  json::object p;
  put_if_present(p, "target_id", target_id);
  put(p, "name", name);
  // Organisation, role and status are written as "" when missing, so an edit that sends only the
  // target and the name carries blanks for the other texts, not an absence of change.
  put_or_empty(p, "org", org);
  put_or_empty(p, "role", role);
  put_or_empty(p, "status", status);
  put_list(p, "handles", handles);
  return p;
}

json::object serialize_artifact_payload(OptionalText target_id, std::string_view prospect_ref,
                                        std::string_view raw_content, OptionalText label) {
  json::object p;
  put_if_present(p, "target_id", target_id);
  put(p, "prospect_ref", prospect_ref);
  put(p, "raw_content", raw_content);
  // Only the label may be missing, and it then becomes ""; the raw content goes in unchanged, with
  // no trimming.
  put_or_empty(p, "label", label);
  return p;
}

json::object act_payload_due_date(std::string_view group_id, OptionalText due_date) {
  json::object p;
  put(p, "group_id", group_id);
  // The key is always there: a missing date becomes a JSON null, while an empty text is passed on
  // as "". The two must stay distinct here, so `put_or_empty` does not fit.
  if (due_date) {
    put(p, "due_date", *due_date);
  } else {
    p.emplace("due_date", nullptr);
  }
  return p;
}

json::object act_payload_close_commitment(std::string_view group_id, OptionalText reason) {
  json::object p;
  put(p, "group_id", group_id);
  put_or_empty(p, "reason", reason);
  return p;
}

json::object act_payload_reassign_commitment(std::string_view group_id, OptionalText side,
                                             OptionalText counterparty_slug, OptionalText committer_slug) {
  json::object p;
  put(p, "group_id", group_id);
  // These three appear only when given, so the payload shows which parts the client named; an
  // empty text is kept and differs from a missing one.
  put_if_present(p, "side", side);
  put_if_present(p, "counterparty_slug", counterparty_slug);
  put_if_present(p, "committer_slug", committer_slug);
  return p;
}

json::object act_payload_accept_commitment(std::string_view group_id) {
  json::object p;
  put(p, "group_id", group_id);
  return p;
}

json::object act_payload_decline_commitment(std::string_view group_id, OptionalText reason) {
  // The payloads are equal, and the intent kind alone separates a decline from a close. A key
  // added to the close payload would appear in this one too.
  return act_payload_close_commitment(group_id, reason);
}

json::object act_payload_ask_types(TextList types) {
  json::object p;
  // An empty selection is still sent, as an empty array under "types".
  put_list(p, "types", types);
  return p;
}

std::expected<ActIntent, std::string> act_payload_project(std::string_view act, json::object payload) {
  return kind_from(kProjectActs, act, std::move(payload), "project");
}

std::expected<ActIntent, std::string> act_payload_network(std::string_view act, json::object payload) {
  // The message says "contact" where the code says network: an unknown name reads "no such contact
  // act 'x'".
  return kind_from(kNetworkActs, act, std::move(payload), "contact");
}

// ---- dispatch -------------------------------------------------------------------

std::expected<ActIntent, EngineError> act_intent(const Act& act) {
  const ActShape* shape = shape_of(act.name());
  if (shape == nullptr) return std::unexpected(EngineError::InvalidArgument{"act", act.name()});
  // Given fields are checked before missing ones: "link-claim" with "claim" and an unknown "foo"
  // is refused for "foo", not for the missing "project". Refusing unknown names matters because
  // the builders read only the fields they know and would drop the rest silently.
  for (const auto& [field, value] : act.fields()) {
    const FieldShape* taken = field_of(*shape, field);
    if (taken == nullptr || !kind_holds(taken->kind, value)) {
      return std::unexpected(EngineError::InvalidArgument{field, value_text(value)});
    }
  }
  // Presence is all that is asked: a required text set to "" is admitted and goes into the payload
  // empty. The wrong kind was refused above, so a field found here does hold a text.
  for (const FieldShape& field : shape->fields) {
    if (field.name.empty()) break;
    if (field.kind == FieldKind::text && act.find(field.name) == nullptr) {
      return std::unexpected(EngineError::InvalidArgument{std::string(field.name), ""});
    }
  }

  // From here on the builders may rely on the checks above; moving this line before them would
  // turn missing texts into empty ones through `required`.
  json::object payload = shape->build ? shape->build(act) : payload_in_field_order(act, shape->fields);
  // The name is taken from the table row, not from the act, though both hold the same text.
  if (shape->family == ActFamily::authoring) return ActIntent{authoring_intent_kind(shape->act), std::move(payload)};
  auto intent = shape->family == ActFamily::project ? act_payload_project(shape->act, std::move(payload))
                                                    : act_payload_network(shape->act, std::move(payload));
  // Only reachable if the shapes and the catalogue disagree on a name: it answers as a
  // dispatch that failed before it had an intent id.
  if (!intent) return std::unexpected(EngineError::Rejected{std::move(intent.error()), ""});
  return std::move(*intent);
}

std::expected<ActResult, EngineError> dispatch_act(std::shared_ptr<d2::D2Surface> surface,
                                                   core::KlRuntime& runtime, const Act& act,
                                                   std::optional<std::string_view> requester) {
  // The surface is only tested, not called, but the pointer is held by value, so the surface stays
  // alive until the dispatch has returned.
  if (!surface) return std::unexpected(EngineError::SurfaceDetached{});
  auto intent = act_intent(act);
  if (!intent) return std::unexpected(std::move(intent.error()));

  auto dispatched = submit_intent(runtime, intent->intent_kind, std::move(intent->payload), requester);
  // An error here means that there is no receipt, and so no intent id to give back; a refusal
  // comes with a receipt and is handled below.
  if (!dispatched) return std::unexpected(EngineError::Fault{std::move(dispatched.error())});

  core::DispatchReceipt& receipt = *dispatched;
  if (receipt.outcome.is_refused()) {
    // The message is copied into its own string before parts of the receipt are moved out.
    std::string message(receipt.outcome.message());
    // The log is asked while the receipt still holds its intent id; both returns below move the id
    // away. A reason found in the log makes the refusal `Denied`, and one without a reason is
    // `Rejected`.
    if (auto reason = denial_reason(*runtime.log, receipt.intent_id)) {
      return std::unexpected(EngineError::Denied{std::move(message), std::move(receipt.intent_id), *reason});
    }
    return std::unexpected(EngineError::Rejected{std::move(message), std::move(receipt.intent_id)});
  }
  // Moving the id out leaves the outcome untouched, so its output can still be read in the same
  // expression.
  return ActResult{std::move(receipt.intent_id), receipt.outcome.output()};
}

std::expected<ActResult, EngineError> dispatch_agent_act(std::shared_ptr<d2::D2Surface> surface,
                                                         core::KlRuntime& runtime, const Act& act,
                                                         std::optional<std::string_view> requester,
                                                         const core::AgentInfo& agent) {
  // The agent is checked before the surface and the act, so a bad name is reported first and the
  // runtime has not been touched. The name must hold something besides white space; the version
  // below may be blank.
  if (!usable_agent_text(agent.name, false)) {
    return std::unexpected(EngineError::InvalidArgument{"agent.name", agent.name});
  }
  if (!usable_agent_text(agent.version, true)) {
    return std::unexpected(EngineError::InvalidArgument{"agent.version", agent.version});
  }
  // Must be a named variable that lives to the end of the function: a temporary would clear the
  // agent before the dispatch on the next line began.
  CurrentAgentScope scope(runtime, agent);
  return dispatch_act(std::move(surface), runtime, act, requester);
}

}  // namespace ovik_kl::engine
