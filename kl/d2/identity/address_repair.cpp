#include "kl/d2/identity/address_repair.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/identity/same_name.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

std::string field_text(const json::object& row, std::string_view field) {
  const json::value* value = row.if_contains(field);
  return value == nullptr || value->is_null() ? std::string() : js::js_to_string(*value);
}

std::vector<std::string> field_texts(const json::object& row, std::string_view field) {
  const json::value* value = row.if_contains(field);
  if (value == nullptr || !value->is_array()) return {};
  return js::js_to_strings(value->get_array());
}

bool is_person_name(std::string_view name) {
  return name.find('@') == std::string_view::npos && split_person_name(name).has_value();
}

// A marker row that is a person: its kind says so, or one of its names reads as one.
bool is_person_marker(const json::object& row) {
  if (field_text(row, "entity_kind") == "person") return true;
  if (is_person_name(field_text(row, "label"))) return true;
  const json::value* aliases = row.if_contains("aliases");
  if (aliases == nullptr || !aliases->is_array()) return false;
  for (const json::value& alias : aliases->get_array()) {
    if (alias.is_object() && is_person_name(field_text(alias.get_object(), "label"))) return true;
  }
  return false;
}

struct MergeRuling {
  const json::object* row = nullptr;
  std::string synonym;
  std::string master;
  bool standing = false;
  bool engine = false;
};

// Adds both slugs of every qualifying ruling that touches the set, pass after pass,
// until a pass adds nothing.
void close_over(core::OrderedTextSet& slugs, const std::vector<MergeRuling>& rulings, bool engine_only) {
  bool grew = true;
  while (grew) {
    grew = false;
    for (const MergeRuling& ruling : rulings) {
      if (!ruling.standing || (engine_only && !ruling.engine)) continue;
      if (!slugs.contains(ruling.synonym) && !slugs.contains(ruling.master)) continue;
      grew = slugs.insert(ruling.synonym) || grew;
      grew = slugs.insert(ruling.master) || grew;
    }
  }
}

std::vector<std::string> sorted_distinct(std::vector<std::string> texts) {
  std::vector<std::string> distinct;
  core::OrderedTextSet seen;
  for (std::string& text : texts) {
    if (seen.insert(text)) distinct.push_back(std::move(text));
  }
  std::sort(distinct.begin(), distinct.end(), js::js_less);
  return distinct;
}

struct RepairInputs {
  const IdentityAddressEvidence& evidence;
  const core::OrderedTextMap<fsl::SharedRow>& markers;
  const core::OrderedTextSet& usable;
  const core::OrderedTextMap<std::string>& address_slugs;
  const core::OrderedTextMap<std::string>& person_slugs;
};

bool marker_holds(const RepairInputs& in, std::string_view slug, std::string_view address) {
  const fsl::SharedRow* marker = in.markers.find(slug);
  if (marker == nullptr) return false;
  const std::vector<std::string> handles = field_texts(**marker, "handles");
  return std::find(handles.begin(), handles.end(), address) != handles.end();
}

// The one slug that the names matching `name` were given, or none.
std::optional<std::string> slug_by_matching_names(const RepairInputs& in, std::string_view name) {
  core::OrderedTextSet slugs;
  for (const auto& [known, slug] : in.person_slugs.entries()) {
    if (same_name(known, name)) slugs.insert(slug);
  }
  if (slugs.size() != 1) return std::nullopt;
  return slugs.texts().front();
}

std::vector<const AddressHeaderEntry*> entries_of(const RepairInputs& in, std::string_view slug,
                                                  const std::optional<std::string>& person) {
  std::vector<const AddressHeaderEntry*> entries;
  if (person) {
    for (const AddressHeaderEntry& entry : in.evidence.header_entries) {
      if (const std::string* given = in.person_slugs.find(entry.name)) {
        if (*given == slug) entries.push_back(&entry);
      } else if (slug_by_matching_names(in, entry.name) == std::optional<std::string>(slug)) {
        entries.push_back(&entry);
      }
    }
    return entries;
  }
  for (const AddressHeaderEntry& entry : in.evidence.header_entries) {
    if (!in.usable.contains(entry.address) || is_person_name(entry.name)) continue;
    const std::string named = marker_slug(entry.name.empty() ? entry.address : entry.name);
    if (named == slug || marker_holds(in, slug, entry.address)) entries.push_back(&entry);
  }
  if (!entries.empty()) return entries;
  const std::string* own_address = in.address_slugs.find(slug);
  for (const AddressHeaderEntry& entry : in.evidence.header_entries) {
    if (!in.usable.contains(entry.address)) continue;
    if ((own_address != nullptr && *own_address == entry.address) || marker_holds(in, slug, entry.address)) {
      entries.push_back(&entry);
      break;
    }
  }
  return entries;
}

// The marker payload rebuilt from the header evidence alone, or none when the identity
// has no entry or its citing quote does not ground.
std::optional<json::object> rebuilt_marker(const RepairInputs& in, const std::string& slug) {
  std::optional<std::string> person;
  for (const auto& [name, given] : in.person_slugs.entries()) {
    if (given == slug) {
      person = name;
      break;
    }
  }
  std::vector<const AddressHeaderEntry*> entries = entries_of(in, slug, person);
  if (entries.empty()) return std::nullopt;
  std::stable_sort(entries.begin(), entries.end(), [](const AddressHeaderEntry* a, const AddressHeaderEntry* b) {
    return js::js_less(a->ref + "\n" + a->quote, b->ref + "\n" + b->quote);
  });
  const AddressHeaderEntry& citing = *entries.front();
  auto grounded = ground_quote(citing.source_text(), citing.quote);
  if (!grounded) return std::nullopt;

  std::vector<std::string> refs;
  std::vector<std::string> handles;
  core::OrderedTextMap<std::pair<const AddressHeaderEntry*, core::OrderedTextSet>> aliases;
  for (const AddressHeaderEntry* entry : entries) {
    refs.push_back(entry->ref);
    if (!person || !in.evidence.shared_addresses.contains(entry->address)) handles.push_back(entry->address);
    const std::string& alias_label = entry->name.empty() ? entry->address : entry->name;
    auto& alias = aliases.slot(alias_label);
    if (alias.first == nullptr) alias.first = entry;
    alias.second.insert(entry->ref);
  }
  std::vector<const core::OrderedTextMap<std::pair<const AddressHeaderEntry*, core::OrderedTextSet>>::Entry*> order;
  for (const auto& alias : aliases.entries()) order.push_back(&alias);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return js::js_less(a->first, b->first); });
  json::array alias_rows;
  for (const auto* alias : order) {
    json::object row;
    row["label"] = alias->first;
    row["cited_ref"] = alias->second.first->ref;
    row["cited_quote"] = alias->second.first->quote;
    row["refs"] = js::text_array(alias->second.second.texts());
    alias_rows.emplace_back(std::move(row));
  }

  json::array contains;
  if (!person) {
    if (const fsl::SharedRow* marker = in.markers.find(slug))
      contains = js::text_array(field_texts(**marker, "contains"));
  }
  json::array span;
  span.emplace_back(static_cast<std::uint64_t>(grounded->start));
  span.emplace_back(static_cast<std::uint64_t>(grounded->end));

  json::object payload;
  payload["slug"] = slug;
  // An "other" identity cited by a bare address is labelled with that address: a marker
  // is never written with an empty label.
  payload["label"] = person ? *person : (citing.name.empty() ? citing.address : citing.name);
  payload["kind"] = "identity";
  payload["entity_kind"] = person ? "person" : "other";
  payload["status"] = "core";
  payload["contains"] = std::move(contains);
  payload["cited_ref"] = citing.ref;
  payload["cited_quote"] = citing.quote;
  payload["cited_span"] = std::move(span);
  payload["refs"] = js::text_array(sorted_distinct(std::move(refs)));
  payload["handles"] = js::text_array(sorted_distinct(std::move(handles)));
  payload["aliases"] = std::move(alias_rows);
  payload["worker_provider"] = kAddressRepairProvider;
  return payload;
}

// Every field but the provider stringifies as the stored marker's field does.
bool same_as_stored(const json::object& payload, const json::object& stored) {
  for (const auto& field : payload) {
    if (field.key() == "worker_provider") continue;
    const json::value* old = stored.if_contains(field.key());
    if (old == nullptr || js::js_stringify(*old) != js::js_stringify(field.value())) return false;
  }
  return true;
}

json::value copied_or_null(const json::object& row, std::string_view field) {
  const json::value* value = row.if_contains(field);
  return value == nullptr ? json::value(nullptr) : *value;
}

}  // namespace

std::expected<AddressRepair, core::GateError> identity_address_repair(core::KlRuntime& runtime,
                                                                      const IdentityAddressEvidence& evidence) {
  AddressRepair repair;
  if (evidence.shared_addresses.empty()) return repair;
  const fsl::FslIndex& index = runtime.log->index();

  core::OrderedTextMap<fsl::SharedRow> markers;
  for (const fsl::SharedRow& row : current_rows_of_schema(index, kIdentityMarkerKind)) {
    markers.put(field_text(*row, "slug"), row);
  }
  const std::vector<fsl::SharedRow> merge_rows = current_rows_of_schema(index, "identity-merge");
  std::vector<MergeRuling> rulings;
  rulings.reserve(merge_rows.size());
  for (const fsl::SharedRow& row : merge_rows) {
    rulings.push_back(MergeRuling{row.get(), field_text(*row, "synonym_slug"), field_text(*row, "master_slug"),
                                  !fsl::row_field_is_true(*row, "voided"),
                                  fsl::row_field_truthy_text(*row, "rule").has_value()});
  }

  core::OrderedTextSet protected_slugs;
  for (const MergeRuling& ruling : rulings) {
    if (!ruling.standing || ruling.engine) continue;
    protected_slugs.insert(ruling.synonym);
    protected_slugs.insert(ruling.master);
  }
  core::OrderedTextSet affected;
  for (const auto& [slug, row] : markers.entries()) {
    const std::vector<std::string> handles = field_texts(*row, "handles");
    const bool on_shared = std::any_of(handles.begin(), handles.end(), [&](const std::string& handle) {
      return evidence.shared_addresses.contains(handle);
    });
    if (on_shared && is_person_marker(*row)) affected.insert(slug);
  }
  if (affected.empty()) return repair;
  close_over(affected, rulings, true);
  close_over(protected_slugs, rulings, false);

  core::OrderedTextSet usable;
  for (const std::string& address : evidence.shared_addresses.texts()) {
    const bool held = std::any_of(markers.entries().begin(), markers.entries().end(), [&](const auto& marker) {
      if (!protected_slugs.contains(marker.first)) return false;
      const std::vector<std::string> handles = field_texts(*marker.second, "handles");
      return std::find(handles.begin(), handles.end(), address) != handles.end();
    });
    if (!held) usable.insert(address);
  }
  for (const std::string& slug : protected_slugs.texts()) affected.erase(slug);
  if (affected.empty() || usable.empty()) return repair;

  core::OrderedTextMap<std::string> address_slugs;
  for (const std::string& address : usable.texts()) {
    std::vector<const AddressHeaderEntry*> named;
    for (const AddressHeaderEntry& entry : evidence.header_entries) {
      if (entry.address == address && !entry.name.empty() && !is_person_name(entry.name)) named.push_back(&entry);
    }
    std::string label = address;
    if (!named.empty()) {
      std::stable_sort(named.begin(), named.end(), [](const AddressHeaderEntry* a, const AddressHeaderEntry* b) {
        return js::js_less(a->name, b->name);
      });
      label = named.front()->name;
    }
    std::string slug = marker_slug(label);
    address_slugs.put(slug, address);
    affected.insert(slug);
  }

  std::vector<std::string> names;
  for (const AddressHeaderEntry& entry : evidence.header_entries) {
    if (usable.contains(entry.address) && looks_like_person_name(entry.name)) names.push_back(entry.name);
  }
  core::OrderedTextMap<std::string> person_slugs;
  for (const std::string& name : sorted_distinct(std::move(names))) {
    core::OrderedTextSet candidates;
    for (const auto& [earlier, slug] : person_slugs.entries()) candidates.insert(slug);
    std::vector<std::string> kept;
    for (const std::string& slug : candidates.texts()) {
      const bool all_same =
          std::all_of(person_slugs.entries().begin(), person_slugs.entries().end(),
                      [&](const auto& earlier) { return earlier.second != slug || same_name(earlier.first, name); });
      if (all_same) kept.push_back(slug);
    }
    std::string slug = kept.size() == 1 ? kept.front() : marker_slug(name);
    affected.insert(slug);
    person_slugs.put(name, std::move(slug));
  }

  const RepairInputs inputs{evidence, markers, usable, address_slugs, person_slugs};
  core::OrderedTextMap<json::object> rebuilt;
  for (const std::string& slug : affected.texts()) {
    if (std::optional<json::object> payload = rebuilt_marker(inputs, slug)) rebuilt.put(slug, std::move(*payload));
  }

  for (const MergeRuling& ruling : rulings) {
    if (!ruling.standing || !ruling.engine) continue;
    const json::object* synonym = rebuilt.find(ruling.synonym);
    const json::object* master = rebuilt.find(ruling.master);
    if (synonym == nullptr || master == nullptr || !affected.contains(ruling.synonym) ||
        !affected.contains(ruling.master)) {
      continue;
    }
    if (same_name(field_text(*synonym, "label"), field_text(*master, "label"))) continue;
    RowDraft draft(field_text(*ruling.row, "_key"), "identity-merge", std::string(kAddressRepairIntent),
                   fsl::Epistemic::inferred);
    draft.force = true;
    draft.payload["synonym_slug"] = ruling.synonym;
    draft.payload["voided"] = true;
    draft.payload["rule"] = copied_or_null(*ruling.row, "rule");
    draft.payload["evidence"] = copied_or_null(*ruling.row, "evidence");
    draft.payload["rationale"] = kAddressRepairRationale;
    auto written = write_derived_row(runtime, std::move(draft));
    if (!written) return std::unexpected(std::move(written.error()));
  }

  for (auto& [slug, payload] : rebuilt.entries()) {
    const fsl::SharedRow* old = markers.find(slug);
    if (old != nullptr && same_as_stored(payload, **old)) continue;
    std::vector<std::string> old_refs = old != nullptr ? field_texts(**old, "refs") : std::vector<std::string>{};
    std::vector<std::string> new_refs = field_texts(payload, "refs");
    auto written = write_derived_row(runtime, identity_marker_draft(slug, std::move(payload), kAddressRepairIntent));
    if (!written) return std::unexpected(std::move(written.error()));
    repair.rewritten_slugs.insert(slug);
    for (const std::string& ref : old_refs) repair.touched_refs.insert(ref);
    for (const std::string& ref : new_refs) repair.touched_refs.insert(ref);
  }

  for (const fsl::SharedRow& claim : rows_of_schema(index, "entity-claim")) {
    if (affected.contains(field_text(*claim, "subject_slug")) || affected.contains(field_text(*claim, "object_slug")) ||
        affected.contains(field_text(*claim, "holder"))) {
      repair.claim_keys.insert(field_text(*claim, "_key"));
      repair.touched_refs.insert(field_text(*claim, "cited_ref"));
    }
  }
  repair.touched_refs.erase("");
  return repair;
}

}  // namespace ovik_kl::d2
