/*
 * Writes what the owner states about a person as an entity-claim row. The payload's subject or
 * handle is resolved to a slug and label, the remaining members are checked, and the builder
 * derives the key, stamps the row and sends it through the gate. It then voids a standing
 * retirement of that key, so a repeated statement shows again. The guard's target function uses
 * the same resolver and key function as the handler. The builder does not check its input, so
 * other callers must pass values already trimmed and measured.
 */
#include "kl/d2/claims/authored_claims.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/identity/marker_readers.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/guards.hpp"
#include "kl/d2/rows/supersession.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/date.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

constexpr std::string_view kKind = kAuthorSubjectClaimKind;
constexpr std::string_view kAttributeKind = "attribute";
constexpr std::string_view kMemberOfKind = "member-of";
constexpr std::string_view kUnresolvedTarget = "d2:claim";
// Serves both the check and the refusal text, so a name added here is accepted and listed at once.
// Whether a new name stands once per person is decided separately in entity_claim_key.
constexpr std::array<std::string_view, 5> kAttributeNames = {"title", "role", "owns-and-decides", "email", "phone"};

bool known_attribute(std::string_view name) {
  return std::ranges::find(kAttributeNames, name) != kAttributeNames.end();
}

class AuthorSubjectClaimHandler final : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    return handle_author_subject_claim(intent, context);
  }
};

// The same statement keys the same claim, and the view hides every claim whose key a
// current, unvoided supersession retires, however new the claim row: a statement made
// again after its retraction would be written and never shown. Asserting it again
// therefore voids that retirement, as a void ruling would, so the claim stands again and
// a later retraction retires it anew. A key with no such retirement writes nothing here.
std::expected<void, std::string> void_standing_retirement(core::HandlerContext& context, std::string_view intent_id,
                                                          const std::string& claim_key) {
  const std::string key = supersession_key(claim_key);
  const fsl::SharedRow ruling = fsl::latest_row_by_key(context.ledger.index(), key);
  // Only a claim-supersession row can retire the claim; no row, or a newest row of another schema,
  // leaves nothing to void.
  if (!ruling || fsl::row_schema(*ruling) != kClaimSupersessionKind) return {};
  // The newest ruling is run alone through the map the supersession rules use, so this code needs
  // no reading of its own for what counts as retired. An empty map means the ruling retires
  // nothing, for instance because it was already voided.
  if (supersession_map(std::span<const fsl::SharedRow>(&ruling, 1)).empty()) return {};
  json::object fields;
  fields.reserve(4);
  fields.emplace("superseded", claim_key);
  fields.emplace("voided", true);
  fields.emplace("basis", "authored");
  fields.emplace("rationale", "the owner asserted the claim again");
  // Written under the ruling's own key, so it becomes the newest version there and takes the place
  // of the retirement.
  auto voiding = build_observed_row(context, intent_id, key, kClaimSupersessionKind, std::move(fields));
  if (!voiding) return std::unexpected(std::move(voiding.error()));
  if (auto written = core::gate_write(context.ledger, std::move(*voiding)); !written) {
    return std::unexpected(js::js_error_text(written.error().display()));
  }
  return {};
}

}  // namespace

std::string entity_claim_key(std::string_view subject_slug, std::string_view predicate_kind,
                             std::string_view attribute_name, std::string_view value) {
  // A role or title is one live claim per person: its key leaves the value out.
  const bool one_per_person =
      predicate_kind == kAttributeKind && (attribute_name == "role" || attribute_name == "title");
  // A role gives the text "role" whatever the value is, so a new role lands on the old key. A
  // phone of 555 gives "phone", a line feed and "555", so a second number gets a key of its own. A
  // membership has no name and begins with the line feed. Changing this text changes the keys, and
  // later statements would no longer meet the rows already stored.
  std::string discriminator(attribute_name);
  if (!one_per_person) {
    discriminator.push_back('\n');
    discriminator.append(value);
  }
  const std::string digest = fsl::sha256_hex(discriminator);
  return fmt::format("d2:claim:{}:{}:{}", subject_slug, predicate_kind, std::string_view(digest).substr(0, 16));
}

std::expected<ClaimSubject, std::string> resolve_claim_subject(const fsl::FslLog& ledger, const json::object& payload) {
  const std::string subject = fsl::row_field_trimmed_string(payload, "subject").value_or("");
  const std::string handle = fsl::row_field_trimmed_string(payload, "handle").value_or("");
  // Equal emptiness means both were given or neither was. Blank or non-text members read as empty,
  // so a blank handle beside a real subject is accepted.
  if (subject.empty() == handle.empty()) {
    return std::unexpected(fmt::format("{} requires exactly one of subject or handle", kKind));
  }

  if (!handle.empty()) {
    // The handle is brought to canonical form before the search, so markers are compared with one
    // spelling of the address.
    std::optional<std::string> address = canonical_address(handle);
    if (!address) return std::unexpected(fmt::format("{}: handle '{}' is not a valid address", kKind, handle));
    const std::vector<fsl::SharedRow> markers = fsl::current_rows_of_schema(ledger.index(), kIdentityMarkerKind);
    if (fsl::SharedRow marker = marker_with_canonical_handle(markers, *address)) {
      return ClaimSubject{fsl::row_field_text(*marker, "slug"), fsl::row_field_text(*marker, "label")};
    }
    // An address no marker holds is not an error: the claim starts a subject under the address's
    // slug. The empty label tells the handler to find one elsewhere.
    return ClaimSubject{marker_slug(*address), std::string()};
  }

  fsl::SharedRow identity = fsl::latest_row_by_key(ledger.index(), std::string(kIdentityKeyPrefix) + subject);
  // A slug with no identity row and one that names something other than a person get the same
  // refusal.
  if (!identity || fsl::row_field_text(*identity, "entity_kind") != "person") {
    return std::unexpected(fmt::format("{}: subject '{}' is not a minted person identity", kKind, subject));
  }
  js::ValueView label = identity->if_contains("label");
  // Without a label the slug stands in, so such a subject still has a readable name.
  if (label == nullptr || label->is_null()) return ClaimSubject{subject, subject};
  return ClaimSubject{subject, fsl::row_field_text(*identity, "label")};
}

std::string subject_claim_target(const fsl::FslLog& ledger, const json::object& payload) {
  auto subject = resolve_claim_subject(ledger, payload);
  if (!subject) return std::string(kUnresolvedTarget);
  const std::string kind = fsl::row_field_text(payload, "kind");
  // A membership ignores any "name" member, as the handler does; otherwise a stray name would
  // change the guarded key.
  const std::string name = kind == kAttributeKind ? fsl::row_field_trimmed_string(payload, "name").value_or("") : std::string();
  return entity_claim_key(subject->slug, kind, name, fsl::row_field_trimmed_string(payload, "value").value_or(""));
}

std::expected<std::string, std::string> build_entity_claim_act(core::HandlerContext& context,
                                                               std::string_view intent_id,
                                                               const AuthoredEntityClaim& claim) {
  std::string key = entity_claim_key(claim.subject_slug, claim.predicate_kind, claim.attribute_name, claim.value);
  // The clock is read once for the claim row, so its creation stamp and asserted_at are equal. A
  // time that cannot be written as an ISO date ends the act before anything is stored.
  const std::optional<std::string> created_at = js::js_iso_string(context.clock());
  if (!created_at) return std::unexpected(std::string(js::kInvalidTimeValue));

  json::object attributes;
  if (!claim.attribute_name.empty()) attributes.emplace("name", claim.attribute_name);
  std::string object_slug = claim.predicate_kind == kMemberOfKind ? marker_slug(claim.value) : std::string();

  fsl::Row row = fsl::stamped_row(key, "entity-claim", kAuthoredClaimVersion, context.actor_id, *created_at,
                                  intent_id, fsl::Epistemic::observed, 17);
  row.emplace("subject_slug", claim.subject_slug);
  row.emplace("subject_label", claim.subject_label);
  row.emplace("holder", claim.holder);
  row.emplace("predicate_kind", claim.predicate_kind);
  row.emplace("attributes", std::move(attributes));
  row.emplace("settledness", "resolved");
  row.emplace("value", claim.value);
  // Present only for a membership whose value yields a slug; attribute claims carry no
  // object_slug.
  if (!object_slug.empty()) row.emplace("object_slug", std::move(object_slug));
  row.emplace("asserted_at", *created_at);
  row.emplace("cited_ref", fmt::format("act:{}", intent_id));
  row.emplace("cited_quote", claim.value);
  // The quote is the whole value, so the span runs from 0 to its length in UTF-16 units: "CTO"
  // gives 0 and 3. A byte count would be too long for text outside ASCII.
  row.emplace("cited_span", cited_span_value(0, js::utf16_length(claim.value)));
  row.emplace("realm", "business-ground");
  row.emplace("worker_provider", "owner");
  row.emplace("attribution", "first-party");
  row.emplace("confidence", 1);
  row.emplace("terms", json::array());
  if (auto written = core::gate_write(context.ledger, std::move(row)); !written) {
    return std::unexpected(js::js_error_text(written.error().display()));
  }
  // Runs only after the claim row was accepted, so a claim the gate turned away does not bring an
  // older retired one back.
  if (auto restored = void_standing_retirement(context, intent_id, key); !restored) {
    return std::unexpected(std::move(restored.error()));
  }
  return key;
}

core::HandlerOutcome handle_author_subject_claim(const core::Intent& intent, core::HandlerContext& context) {
  const json::object& payload = intent.payload;
  auto subject = resolve_claim_subject(context.ledger, payload);
  if (!subject) return core::HandlerOutcome::refused(std::move(subject.error()));

  const std::string kind = fsl::row_field_text(payload, "kind");
  if (kind != kAttributeKind && kind != kMemberOfKind) {
    return core::HandlerOutcome::refused(fmt::format("{}: kind must be 'attribute' or 'member-of'", kKind));
  }

  // Trimmed before it is measured, keyed and stored, so blanks around a value neither count
  // towards the limit nor make a second claim.
  const std::optional<std::string> value = fsl::row_field_trimmed_string(payload, "value");
  if (!value) return core::HandlerOutcome::refused(fmt::format("{} requires a string value", kKind));
  // Counted in UTF-16 units, so a character outside the basic plane, such as most emoji, takes two
  // of the 200. A blank value has length 0 and is refused here.
  const std::size_t value_length = js::utf16_length(*value);
  if (value_length == 0 || value_length > kAuthoredClaimMaxLength) {
    return core::HandlerOutcome::refused(fmt::format("{}: value must be 1 to 200 characters", kKind));
  }

  std::string name;
  if (kind == kAttributeKind) {
    name = fsl::row_field_trimmed_text(payload, "name");
    if (!known_attribute(name)) {
      return core::HandlerOutcome::refused(
          fmt::format("{}: attribute name must be one of {}", kKind, fmt::join(kAttributeNames, " | ")));
    }
  }

  // A missing or blank label passes the length check as "" and starts the fallback below.
  const std::string given_label = fsl::row_field_trimmed_string(payload, "subject_label").value_or("");
  if (js::utf16_length(given_label) > kAuthoredClaimMaxLength) {
    return core::HandlerOutcome::refused(fmt::format("{}: subject_label must be 1 to 200 characters", kKind));
  }

  // The first non-empty of the given label, the identity's, the handle as written and
  // the slug.
  std::string label = given_label;
  // For a handle that no marker holds, the resolved label is empty and the handle's own text is
  // used. For a subject there is no handle to fall back on, so an empty identity label ends at the
  // slug.
  if (label.empty()) label = subject->label;
  if (label.empty()) label = fsl::row_field_trimmed_string(payload, "handle").value_or("");
  if (label.empty()) label = subject->slug;

  // The slug is given twice, as subject and as holder. Both are copies, because the answer below
  // still needs it.
  AuthoredEntityClaim claim{subject->slug, std::move(label), subject->slug, kind, std::move(name), *value};
  auto key = build_entity_claim_act(context, intent.intent_id, claim);
  if (!key) return core::HandlerOutcome::failed(std::move(key.error()));

  json::object answer;
  answer.emplace("claim", std::move(*key));
  answer.emplace("subject", std::move(subject->slug));
  return core::HandlerOutcome::answered(std::move(answer));
}

void register_subject_claim_handler(core::Dispatcher& dispatcher) {
  // The guard is given subject_claim_target as a function, so the subject is resolved for each
  // intent against the ledger of that moment, and once more in the handler.
  dispatcher.register_intent_handler(
      std::string(kAuthorSubjectClaimKind),
      std::make_shared<GuardedHandler>(subject_claim_target, std::make_shared<AuthorSubjectClaimHandler>(),
                                       core::AuthoringOperation::author_override));
}

}  // namespace ovik_kl::d2
