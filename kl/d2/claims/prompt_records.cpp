/*
 * Builds the JSON form of prompt records, renders some of them as compact text, and gathers
 * role-repair claim rows into distinct statements. The text overloads go through the matching
 * object builder and one shared stringify step, so text and object cannot drift apart. The row
 * grouping uses the stringified view as its identity, which makes member order and defaults part
 * of what counts as equal. The remaining helpers collect a marker's names and look up when an
 * artifact was sent.
 */
#include "kl/d2/claims/prompt_records.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/text/text_ops.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;
namespace fsl = core::fsl;

namespace {

// An absent text leaves the key out altogether; it is not written as null.
void put_optional(json::object& object, std::string_view key, const std::optional<std::string>& text) {
  if (text) object.emplace(key, *text);
}

// The stringifier has no failure of its own; anything it throws besides running out of
// memory is a broken invariant of the record, reported under one fixed text.
std::string compact_text(const json::object& object) {
  // The handler for bad_alloc must come first: it derives from std::exception, so the general
  // handler would otherwise report memory exhaustion as a broken record.
  try {
    return js::js_stringify(object);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    throw InternalFault(std::string(kPromptRowFault));
  }
}

// ECMAScript `a ?? b` over two members: a copy of the first unless absent or null.
json::value coalesce_member(fsl::RowView row, std::string_view first, std::string_view second) {
  if (js::ValueView value = row.if_contains(first); value != nullptr && !value->is_null()) return value->to_json();
  if (js::ValueView value = row.if_contains(second)) return value->to_json();
  // With neither member present the result is JSON null, so the view still carries the key and
  // rows lacking both members compare equal.
  return nullptr;
}

// The fallback applies to an absent or null quote. An empty string is a present value and is
// returned as it is, even when cited_quote holds text.
std::string row_quote(fsl::RowView row) {
  if (js::ValueView quote = row.if_contains("quote"); quote != nullptr && !quote->is_null()) {
    return js::js_to_string(*quote);
  }
  return fsl::row_field_text(row, "cited_quote");
}

}  // namespace

// Boost.JSON objects keep insertion order, so the order of the calls in these builders is the
// member order of the record; moving a line changes the output.
json::object record_json(const KnownEntry& entry) {
  json::object object;
  object.emplace("slug", entry.slug);
  object.emplace("label", entry.label);
  object.emplace("entity_kind", entry.entity_kind);
  object.emplace("aliases", js::text_array(entry.aliases));
  object.emplace("handles", js::text_array(entry.handles));
  put_optional(object, "org", entry.org);
  put_optional(object, "card", entry.card);
  if (entry.sent) object.emplace("sent", *entry.sent);
  return object;
}

json::object record_json(const KnownProject& project) {
  json::object object;
  object.emplace("slug", project.slug);
  object.emplace("label", project.label);
  object.emplace("aliases", js::text_array(project.aliases));
  object.emplace("card", project.card);
  return object;
}

json::object record_json(const OwnerLine& owner) {
  json::object object;
  object.emplace("slug", owner.slug);
  object.emplace("label", owner.label);
  object.emplace("handles", js::text_array(owner.handles));
  return object;
}

json::object record_json(const JudgeNewRow& row) {
  json::object object;
  object.emplace("claim", row.claim);
  object.emplace("subject", row.subject);
  object.emplace("object", row.object);
  object.emplace("sentence", row.sentence);
  object.emplace("settledness", row.settledness);
  put_optional(object, "due", row.due);
  object.emplace("quote", row.quote);
  return object;
}

json::object record_json(const JudgeStandingRow& row) {
  json::object object;
  object.emplace("row", row.row);
  object.emplace("subject", row.subject);
  object.emplace("object", row.object);
  object.emplace("sentence", row.sentence);
  object.emplace("state", row.state);
  put_optional(object, "due", row.due);
  return object;
}

// Delegates so that the overload set and the named function give a sentence the same shape.
json::object record_json(const PromptSentence& sentence) { return sentence_json(sentence); }

json::object record_json(const MarkerAlias& alias) {
  json::object object;
  object.emplace("label", alias.label);
  object.emplace("cited_ref", alias.cited_ref);
  object.emplace("cited_quote", alias.cited_quote);
  object.emplace("refs", js::text_array(alias.refs));
  return object;
}

json::object record_json(const CommitmentRoleCandidate& candidate) {
  json::object object;
  object.emplace("id", candidate.id);
  object.emplace("cited_ref", candidate.cited_ref);
  object.emplace("statement", candidate.statement);
  object.emplace("quotes", js::text_array(candidate.quotes));
  return object;
}

json::object record_json(const RoleIdentityName& name) {
  json::object object;
  object.emplace("label", name.label);
  object.emplace("aliases", js::text_array(name.aliases));
  object.emplace("handles", js::text_array(name.handles));
  return object;
}

json::object record_json(const AuthoredBy& authored) {
  json::object object;
  object.emplace("actor", authored.actor);
  // The key is omitted when no agent is held, so readers must accept its absence.
  if (authored.agent) object.emplace("agent", agent_info_json(authored.agent));
  return object;
}

json::object sentence_json(const PromptSentence& sentence) {
  json::object object;
  object.emplace("text", sentence.text);
  object.emplace("claim_refs", js::text_array(sentence.claim_refs));
  return object;
}

std::string prompt_row_json(const JudgeNewRow& row) { return compact_text(record_json(row)); }
std::string prompt_row_json(const KnownProject& project) { return compact_text(record_json(project)); }
std::string prompt_row_json(const JudgeStandingRow& row) { return compact_text(record_json(row)); }
std::string prompt_row_json(const KnownEntry& entry) { return compact_text(record_json(entry)); }
std::string prompt_row_json(const OwnerLine& owner) { return compact_text(record_json(owner)); }

// Accepts "commits-to" claims and those "due" claims that carry a wording of the time, unless the
// claim is speculative. A due claim with raw_temporal "Friday" passes; one with only spaces, null
// or no attributes does not.
bool is_role_repair_claim(fsl::RowView claim) {
  js::ValueView predicate = claim.if_contains("predicate_kind");
  if (predicate == nullptr || predicate->is_null()) return false;
  const std::string kind = js::js_to_string(*predicate);
  if (kind != "commits-to" && kind != "due") return false;
  // Only the JSON string "speculative" excludes a claim; a missing settledness or one of another
  // type lets it through.
  if (js::ValueView settledness = claim.if_contains("settledness");
      settledness != nullptr && settledness->is_string() && settledness->get_string() == "speculative") {
    return false;
  }
  if (kind == "commits-to") return true;
  // Attributes that are no object count as none.
  js::ValueView attributes = claim.if_contains("attributes");
  if (attributes == nullptr || !attributes->is_object()) return false;
  js::ValueView raw_temporal = attributes->get_object().if_contains("raw_temporal");
  if (raw_temporal == nullptr || raw_temporal->is_null()) return false;
  // Conversion to text comes before the trim, so a number such as 5 counts as the wording "5".
  return !js::js_trim(js::js_to_string(*raw_temporal)).empty();
}

// Rows with the same statement share one view that gathers their positions and distinct quotes. If
// rows 0 and 2 state the same and row 1 is no role-repair claim, the result is one view with
// positions 0 and 2. Views come out in the order their statements first appear.
std::vector<ClaimRowView> claim_row_view(std::span<const fsl::SharedRow> rows) {
  std::vector<ClaimRowView> views;
  core::TextMap<std::size_t> view_of_statement;
  for (std::size_t position = 0; position < rows.size(); ++position) {
    fsl::RowView row = *rows[position];
    if (!is_role_repair_claim(row)) continue;
    // Absent attributes become an empty object, so such a row groups with one that stores an empty
    // object.
    json::object attributes = fsl::row_field_object(row, "attributes").value_or(json::object{});

    json::object view;
    view.emplace("cited_ref", fsl::row_field_text(row, "cited_ref"));
    view.emplace("value", fsl::row_field_text(row, "value"));
    std::optional<json::value> counterparty;
    // This copy has to be taken before the attributes are moved into the view two steps on;
    // afterwards the local object no longer holds them.
    if (js::ValueView text = attributes.if_contains("counterparty_text")) counterparty = text->to_json();
    view.emplace("attributes", std::move(attributes));
    view.emplace("subject", coalesce_member(row, "subject", "subject_slug"));
    view.emplace("object", coalesce_member(row, "object", "object_slug"));
    if (counterparty) view.emplace("counterparty_text", std::move(*counterparty));
    std::string statement = js::js_stringify(view);

    // The map stores the index the new view is about to take, so the size must be read before the
    // push. The first statement gets 0 and the next distinct one 1, while a repeat keeps its
    // earlier index.
    auto [found, fresh] = view_of_statement.try_emplace(statement, views.size());
    if (fresh) views.push_back(ClaimRowView{std::move(view), std::move(statement), {}, {}});
    // The reference is taken after the push because growing the vector could move its elements;
    // nothing is added to it again in this pass.
    ClaimRowView& shared = views[found->second];
    // Positions index the input span, skipped rows included, so they can be used on the rows
    // directly.
    shared.positions.push_back(position);
    std::string quote = row_quote(row);
    // Quotes are kept once each in order of first use, so there can be fewer quotes than positions
    // and the two lists do not pair up by index.
    if (std::find(shared.quotes.begin(), shared.quotes.end(), quote) == shared.quotes.end()) {
      shared.quotes.push_back(std::move(quote));
    }
  }
  return views;
}

// The label leads, followed by alias labels and then handles, each in its given order. Duplicates
// and empty texts are kept, so the result has 1 + aliases + handles entries.
std::vector<std::string> marker_names(std::string_view label, std::span<const MarkerAlias> aliases,
                                      std::span<const std::string> handles) {
  std::vector<std::string> names;
  names.reserve(1 + aliases.size() + handles.size());
  names.emplace_back(label);
  for (const MarkerAlias& alias : aliases) names.push_back(alias.label);
  for (const std::string& handle : handles) names.push_back(handle);
  return names;
}

std::string artifact_sent_at(const core::KlRuntime& runtime, std::string_view artifact_ref) {
  std::optional<ArtifactEnvelopeRow> envelope = artifact_envelope(runtime.log->index(), artifact_ref);
  // An unknown artifact and an envelope without a sent time both give the empty string, so a
  // caller cannot tell them apart from the result.
  if (!envelope || !envelope->sent_at) return "";
  return *envelope->sent_at;
}

}  // namespace ovik_kl::d2
