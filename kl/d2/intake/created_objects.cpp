/*
 * Turns authored payloads into ledger rows for several kinds of object, driven by one table that
 * pairs each kind's names with the functions that build its fields. A create builds the fields,
 * hashes them into a key and appends a row only when that key has none yet; an edit builds the
 * fields the same way but appends them under the key the payload names. Both end in append_object,
 * which builds the observed row and passes it through the gate. Registration pairs each handler
 * with a target resolver that works out the same key from the payload as the handler does.
 */
#include "kl/d2/intake/created_objects.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kl/core/gate.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/value_text.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Only the artifact entry fills the last member; elsewhere body_taking stays null and
// handle_create_object falls back to body. Created keys start with the prefix and hash the body's
// fields, so changing a prefix or a body's field set gives the same payload a new key, and rows
// stored earlier no longer count as its duplicates.
constexpr std::array<CreatedObjectKind, 4> kKinds = {{
    {"prospect", "d2:prospect:", "d2.create-prospect", "d2.edit-prospect", &create_prospect},
    {"artifact", "d2:artifact:", "d2.attach-artifact", "d2.edit-artifact", &attach_artifact, &attach_artifact_taking},
    {"meeting", "d2:meeting:", "d2.create-meeting", "d2.edit-meeting", &create_meeting},
    {"note", "d2:note:", "d2.create-note", "d2.edit-note", &create_note},
}};

// A scalar field counts only when it is a JSON string.
std::string text_field(const json::object& payload, std::string_view field) {
  // Missing, null and wrongly typed fields all come back as the empty text, so {"org": 7} builds
  // the same fields, and the same key, as a payload without org.
  js::ValueView value = payload.if_contains(field);
  if (value == nullptr || !value->is_string()) return std::string();
  return std::string(value->get_string());
}

// A list field counts only when it is an array; each element by ECMAScript ToString.
std::vector<std::string> list_field(const json::object& payload, std::string_view field) {
  // A lone string is not treated as a list of one: it gives an empty list.
  js::ValueView value = payload.if_contains(field);
  if (value == nullptr || !value->is_array()) return {};
  return js::js_to_strings(value->get_array());
}

std::string error_text(const core::GateError& error) { return js::js_error_text(error.display()); }

// Appends the object's observed row; the failure texts are the handlers' own.
std::optional<std::string> append_object(core::HandlerContext& context, const core::Intent& intent,
                                         std::string_view key, std::string_view row_kind, json::object fields) {
  // The two steps fail differently: build_observed_row gives a ready text, gate_write a GateError
  // that error_text must render. An empty optional means the row was written.
  auto row = build_observed_row(context, intent.intent_id, key, row_kind, std::move(fields));
  if (!row) return row.error();
  auto written = core::gate_write(context.ledger, std::move(*row));
  if (!written) return error_text(written.error());
  return std::nullopt;
}

// Holds the kind by value, so the handler does not depend on the caller's object staying alive.
// The copied string_views still point at the original characters, which must outlive the handler;
// those in kKinds are literals.
class CreateObjectHandler final : public core::IntentHandler {
 public:
  explicit CreateObjectHandler(const CreatedObjectKind& kind) : kind_(kind) {}
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_create_object(kind_, intent, context);
  }

 private:
  CreatedObjectKind kind_;
};

class EditObjectHandler final : public core::IntentHandler {
 public:
  explicit EditObjectHandler(const CreatedObjectKind& kind) : kind_(kind) {}
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_edit_object(kind_, intent, context);
  }

 private:
  CreatedObjectKind kind_;
};

// Looser than text_field: a number 12 becomes "12", and only a missing or null value gives the
// empty text. The edit's guard resolver and handle_edit_object both call this, so they agree on
// which key is being edited.
std::string target_id_of(const json::object& payload) {
  js::ValueView target = payload.if_contains("target_id");
  if (target == nullptr || target->is_null()) return std::string();
  return js::js_to_string(*target);
}

}  // namespace

std::span<const CreatedObjectKind> created_object_kinds() { return kKinds; }

// The reference points into the static table, so it stays valid for the whole run.
const CreatedObjectKind& created_object_kind(std::string_view row_kind) {
  for (const CreatedObjectKind& kind : kKinds) {
    if (kind.row_kind == row_kind) return kind;
  }
  throw InternalFault(fmt::format("no created-object kind '{}'", row_kind));
}

// The digest covers the fields alone, not the kind, so the prefix is what keeps two kinds with
// equal fields apart.
std::string content_key(const CreatedObjectKind& kind, const json::object& fields) {
  // Hashed as the text is written: an artifact's fields hold its whole mail.
  std::string key(kind.key_prefix);
  key.append(value_text_sha256_hex(fields));
  return key;
}

// Only the name is trimmed: " Ann " and "Ann" give one key, while a trailing space in org gives
// another. Handles for which canonical_address returns nothing are dropped without refusing the
// prospect.
std::expected<json::object, std::string> create_prospect(const json::object& payload) {
  std::string name(js::js_trim(text_field(payload, "name")));
  if (name.empty()) return std::unexpected(std::string("prospect requires a non-empty name"));
  std::vector<std::string> handles;
  for (const std::string& handle : list_field(payload, "handles")) {
    std::optional<std::string> address = canonical_address(handle);
    // Repeats are looked for after canonicalising and the result is sorted below, so neither order
    // nor repetition in the payload affects the key: handles that canonicalise to b, a, b end as
    // a, b.
    if (address && std::find(handles.begin(), handles.end(), *address) == handles.end()) {
      handles.push_back(std::move(*address));
    }
  }
  std::stable_sort(handles.begin(), handles.end(), js::js_less);

  json::object fields;
  fields.reserve(5);
  fields.emplace("name", std::move(name));
  fields.emplace("org", text_field(payload, "org"));
  fields.emplace("role", text_field(payload, "role"));
  fields.emplace("status", text_field(payload, "status"));
  // Left out when empty, so "handles": [] and no handles at all hash alike. Writing an empty array
  // here would change the key of every prospect without handles.
  if (!handles.empty()) fields.emplace("handles", js::text_array(handles));
  return fields;
}

namespace {

// The artifact's fields; `taking` is the payload itself when its text may be moved out.
std::expected<json::object, std::string> artifact_fields(const json::object& payload, json::object* taking) {
  // Both refusals come before anything is moved, so a refused payload is still whole, even on the
  // taking path.
  std::string prospect_ref(js::js_trim(text_field(payload, "prospect_ref")));
  if (prospect_ref.empty()) return std::unexpected(std::string("artifact requires a prospect_ref"));
  js::ValueView raw = payload.if_contains("raw_content");
  // The content is tested and stored untrimmed: text made only of spaces is accepted, and every
  // byte of it counts towards the key.
  if (raw == nullptr || !raw->is_string() || raw->get_string().empty()) {
    return std::unexpected(std::string("artifact requires non-empty raw_content"));
  }
  json::object fields;
  fields.reserve(3);
  fields.emplace("prospect_ref", std::move(prospect_ref));
  // `raw` points into the same payload, so once the text has been moved nothing may read it
  // through `raw` or the payload again. The label below is a separate member and is unaffected.
  if (taking != nullptr) {
    // The same storage on both sides, so the text's buffer changes hands uncopied.
    fields.emplace("raw_content", std::move(taking->at("raw_content")));
  } else {
    fields.emplace("raw_content", raw->get_string());
  }
  fields.emplace("label", text_field(payload, "label"));
  return fields;
}

}  // namespace

std::expected<json::object, std::string> attach_artifact(const json::object& payload) {
  return artifact_fields(payload, nullptr);
}

std::expected<json::object, std::string> attach_artifact_taking(json::object& payload) {
  return artifact_fields(payload, &payload);
}

// Attendees keep the payload's order and repeats, so ["B","A"] and ["A","B"] make two meetings,
// unlike a prospect's handles. The array is written even when empty.
std::expected<json::object, std::string> create_meeting(const json::object& payload) {
  std::string title(js::js_trim(text_field(payload, "title")));
  if (title.empty()) return std::unexpected(std::string("meeting requires a non-empty title"));
  json::object fields;
  fields.reserve(4);
  fields.emplace("title", std::move(title));
  fields.emplace("when", text_field(payload, "when"));
  fields.emplace("attendees", js::text_array(list_field(payload, "attendees")));
  fields.emplace("notes", text_field(payload, "notes"));
  return fields;
}

// Only the title is trimmed; the body is kept exactly as given, and refs keep their order and are
// written even when empty.
std::expected<json::object, std::string> create_note(const json::object& payload) {
  std::string title(js::js_trim(text_field(payload, "title")));
  if (title.empty()) return std::unexpected(std::string("note requires a non-empty title"));
  json::object fields;
  fields.reserve(3);
  fields.emplace("title", std::move(title));
  fields.emplace("body", text_field(payload, "body"));
  fields.emplace("refs", js::text_array(list_field(payload, "refs")));
  return fields;
}

core::HandlerOutcome handle_create_object(const CreatedObjectKind& kind, const core::Intent& intent,
                                          core::HandlerContext& context) {
  // The address comparison makes sure the payload given up is this intent's own. After the taking
  // body has run, intent.payload no longer holds its large text, so the steps below work from the
  // fields, the key and the intent id only.
  auto fields = kind.body_taking != nullptr && context.payload_to_take == &intent.payload
                    ? kind.body_taking(*context.payload_to_take)
                    : kind.body(intent.payload);
  if (!fields) return core::HandlerOutcome::refused(fmt::format("{}: {}", kind.create_intent, fields.error()));
  std::string key = content_key(kind, *fields);
  // Any row under the key is enough, whatever its newest version says. If an object is created,
  // then edited, and the first payload is sent again, the answer is the old key and the edited
  // version stays newest.
  if (!context.ledger.index().rows_for_key(key).empty()) {
    json::object answer;
    answer.emplace("created", key);
    answer.emplace("idempotent", true);
    return core::HandlerOutcome::answered(std::move(answer));
  }
  if (auto failure = append_object(context, intent, key, kind.row_kind, std::move(*fields))) {
    return core::HandlerOutcome::failed(std::move(*failure));
  }
  json::object answer;
  // The key can be moved only now, because append_object was reading it through a view.
  answer.emplace("created", std::move(key));
  return core::HandlerOutcome::answered(std::move(answer));
}

core::HandlerOutcome handle_edit_object(const CreatedObjectKind& kind, const core::Intent& intent,
                                        core::HandlerContext& context) {
  const std::string target_id = target_id_of(intent.payload);
  if (target_id.empty()) return core::HandlerOutcome::refused(fmt::format("{} requires target_id", kind.edit_intent));
  std::span<const fsl::SharedRow> history = context.ledger.index().rows_for_key(target_id);
  // The newest row alone decides the kind, and the empty check must come first because back() on
  // an empty span is undefined.
  if (history.empty() || fsl::row_schema(*history.back()) != kind.row_kind) {
    return core::HandlerOutcome::refused(fmt::format("{}: no {} at {}", kind.edit_intent, kind.row_kind, target_id));
  }
  // The new version replaces the old one whole: a field missing from this payload becomes empty
  // rather than keeping its earlier value. The target key is kept, so after an edit a key need not
  // match the hash of its newest fields.
  auto fields = kind.body(intent.payload);
  if (!fields) return core::HandlerOutcome::refused(fmt::format("{}: {}", kind.edit_intent, fields.error()));
  if (auto failure = append_object(context, intent, target_id, kind.row_kind, std::move(*fields))) {
    return core::HandlerOutcome::failed(std::move(*failure));
  }
  json::object answer;
  answer.emplace("edited", target_id);
  return core::HandlerOutcome::answered(std::move(answer));
}

void register_created_object_handlers(core::Dispatcher& dispatcher, const CreatedObjectKind& kind) {
  // Captures the kind by value because the resolver outlives this call. It uses the copying body
  // since the payload is const here and its text must still be there for the handler.
  TargetResolver create_target = [kind](const fsl::FslLog&, const json::object& payload) {
    auto fields = kind.body(payload);
    return fields ? content_key(kind, *fields) : std::string(kind.key_prefix);
  };
  TargetResolver edit_target = [](const fsl::FslLog&, const json::object& payload) { return target_id_of(payload); };
  dispatcher.register_intent_handler(
      std::string(kind.create_intent),
      std::make_shared<GuardedHandler>(std::move(create_target), std::make_shared<CreateObjectHandler>(kind),
                                       core::AuthoringOperation::create_object));
  dispatcher.register_intent_handler(
      std::string(kind.edit_intent),
      std::make_shared<GuardedHandler>(std::move(edit_target), std::make_shared<EditObjectHandler>(kind),
                                       core::AuthoringOperation::create_object));
}

void register_all_created_object_handlers(core::Dispatcher& dispatcher) {
  // Each name must match a row_kind in kKinds; a mismatch throws here, at registration, rather
  // than when an intent arrives.
  for (std::string_view row_kind : {"meeting", "note", "prospect", "artifact"}) {
    register_created_object_handlers(dispatcher, created_object_kind(row_kind));
  }
}

}  // namespace ovik_kl::d2
