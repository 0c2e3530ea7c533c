#pragma once
// The objects people, agents and the ingest door author directly: prospects (also the
// container of a mail source), artifacts (one verbatim document, such as a mail),
// meetings and notes. Each is content-addressed: its key is the kind's prefix and the
// SHA-256 of the canonical text of its fields, so creating the same object again is
// idempotent and the door can attach every mail of every batch again without
// duplicating anything. An edit writes a new version under the existing key.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kl/core/dispatcher.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// Turns an intent's payload into the object's fields, or refuses with a sentence.
using CreatedObjectBody = std::expected<json::object, std::string> (*)(const json::object& payload);

/// The same fields, made from a payload the caller gives up: a large text is moved out
/// of the payload rather than copied. The fields are those `CreatedObjectBody` makes.
using CreatedObjectBodyTaking = std::expected<json::object, std::string> (*)(json::object& payload);

struct CreatedObjectKind {
  std::string_view row_kind;
  std::string_view key_prefix;
  std::string_view create_intent;
  std::string_view edit_intent;
  CreatedObjectBody body;
  /// Only for a kind whose payload holds a text worth not copying (the artifact's mail).
  CreatedObjectBodyTaking body_taking = nullptr;
};

/// prospect, artifact, meeting, note.
std::span<const CreatedObjectKind> created_object_kinds();
/// The kind of a row kind ("prospect", "artifact", "meeting", "note"); an unknown one is
/// an internal fault.
const CreatedObjectKind& created_object_kind(std::string_view row_kind);

/// The kind's prefix + the lower-case hex SHA-256 of the canonical text of the fields
/// (`value_text`).
std::string content_key(const CreatedObjectKind& kind, const json::object& fields);

// The bodies. Scalars count only as JSON strings; list elements become text by
// ECMAScript ToString.
std::expected<json::object, std::string> create_prospect(const json::object& payload);
std::expected<json::object, std::string> attach_artifact(const json::object& payload);
/// `attach_artifact`'s fields, its `raw_content` moved out of the payload.
std::expected<json::object, std::string> attach_artifact_taking(json::object& payload);
std::expected<json::object, std::string> create_meeting(const json::object& payload);
std::expected<json::object, std::string> create_note(const json::object& payload);

/// {"created": key}, or with "idempotent": true and nothing written when the key has
/// rows already. When the dispatch gives up the payload (`payload_to_take`) and the kind
/// has a taking body, the fields are made by it.
core::HandlerOutcome handle_create_object(const CreatedObjectKind& kind, const core::Intent& intent,
                                          core::HandlerContext& context);
/// A new version under the payload's `target_id`, which must hold a row of the kind:
/// {"edited": target_id}.
core::HandlerOutcome handle_edit_object(const CreatedObjectKind& kind, const core::Intent& intent,
                                        core::HandlerContext& context);

/// Registers the kind's create and edit intents, each behind the authoring guard with
/// the class "create-object". The create's guard target is the content key of the
/// payload's fields (the bare prefix when the body refuses), the edit's the `target_id`.
void register_created_object_handlers(core::Dispatcher& dispatcher, const CreatedObjectKind& kind);

/// The four kinds in the surface's order: meeting, note, prospect, artifact.
void register_all_created_object_handlers(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
