/*
 * Rebuilds identity markers from mail headers where a shared address has tied different people
 * together. The repair collects the affected slugs, sets aside what is protected, gives slugs to
 * the names in the headers and builds a payload per slug. The order matters because each set feeds
 * the next: protected slugs decide which addresses are usable, and those decide which names get
 * slugs. Rows are written only after all payloads exist, first the voided merges and then the
 * changed markers. The result tells which slugs, mails and claims were touched.
 */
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

// A missing field and a null one both read as the empty string; other values are turned into text
// as JavaScript would.
std::string field_text(js::ObjectView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  return value == nullptr || value->is_null() ? std::string() : js::js_to_string(*value);
}

std::vector<std::string> field_texts(js::ObjectView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || !value->is_array()) return {};
  return js::js_to_strings(value->get_array());
}

// A name holding '@' is refused before the split, so an address written as a display name does not
// pass for a person.
bool is_person_name(std::string_view name) {
  return name.find('@') == std::string_view::npos && split_person_name(name).has_value();
}

// A marker row that is a person: its kind says so, or one of its names reads as one.
bool is_person_marker(fsl::RowView row) {
  // The names count even when the kind is something else: a marker stored as "other" whose label
  // or alias splits as a person name is still treated as a person.
  if (field_text(row, "entity_kind") == "person") return true;
  if (is_person_name(field_text(row, "label"))) return true;
  js::ValueView aliases = row.if_contains("aliases");
  if (aliases == nullptr || !aliases->is_array()) return false;
  for (js::ValueView alias : aliases->get_array()) {
    if (alias.is_object() && is_person_name(field_text(alias.get_object(), "label"))) return true;
  }
  return false;
}

// One stored merge of two slugs. It stands until voided, and a non-empty rule marks it as the
// engine's. The row pointer is borrowed, so the rows the rulings were read from must outlive them.
struct MergeRuling {
  const fsl::StoredRow* row = nullptr;
  std::string synonym;
  std::string master;
  bool standing = false;
  bool engine = false;
};

// Adds both slugs of every qualifying ruling that touches the set, pass after pass,
// until a pass adds nothing.
void close_over(core::OrderedTextSet& slugs, const std::vector<MergeRuling>& rulings, bool engine_only) {
  // Repeated passes make the result independent of the order of the rulings. Starting from {a}
  // with the rulings b-c and a-b, the first pass skips b-c and adds b, the second adds c, and the
  // third adds nothing and ends the loop.
  bool grew = true;
  while (grew) {
    grew = false;
    for (const MergeRuling& ruling : rulings) {
      if (!ruling.standing || (engine_only && !ruling.engine)) continue;
      if (!slugs.contains(ruling.synonym) && !slugs.contains(ruling.master)) continue;
      // The insert stands left of the || so that it runs even when grew is already true; the other
      // way round, short-circuiting would skip it.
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
  // JavaScript string order is used here and in the other sorts of names and refs, so stored lists
  // come out in one fixed order.
  std::sort(distinct.begin(), distinct.end(), js::js_less);
  return distinct;
}

// Holds references only. The sets and maps it names must outlive it and stay unchanged while the
// look-ups built on it are in use.
struct RepairInputs {
  const IdentityAddressEvidence& evidence;
  const core::OrderedTextMap<fsl::SharedRow>& markers;
  const core::OrderedTextSet& usable;
  const core::OrderedTextMap<std::string>& address_slugs;
  const core::OrderedTextMap<std::string>& person_slugs;
};

using EntryPositions = std::vector<std::size_t>;

// Which header entries each rebuilt identity takes, worked out once for all of them: a
// look-up per identity would walk every entry, and match every unassigned name against
// every person name, once per identity.
class RepairEntries {
 public:
  explicit RepairEntries(const RepairInputs& in) : in_(in) {
    SameNameIndex names;
    std::vector<const std::string*> slug_at;
    // Names are added to the index and slugs to slug_at in step, so a position returned by the
    // index is also the position of that name's slug. The first name met for a slug becomes the
    // person name of the identity.
    for (const auto& [name, slug] : in.person_slugs.entries()) {
      names.add(name);
      slug_at.push_back(&slug);
      if (!first_person_.contains(slug)) first_person_.put(slug, name);
    }
    // The slug that the person names matching `name` were given, when they were given
    // exactly one; each distinct unassigned name is matched once.
    core::OrderedTextMap<std::optional<std::string>> matched;
    auto matched_slug = [&](const std::string& name) -> const std::optional<std::string>& {
      if (const std::optional<std::string>* known = matched.find(name)) return *known;
      core::OrderedTextSet slugs;
      // Several matching names may share a slug. Matches with slugs x and x give x, while x and y
      // leave the name without a person, because it could mean either.
      for (std::size_t position : names.matches(name)) slugs.insert(*slug_at[position]);
      std::optional<std::string> one;
      if (slugs.size() == 1) one = slugs.texts().front();
      // The empty result is stored too, so an ambiguous or unknown name is not matched again for
      // later entries.
      matched.put(name, std::move(one));
      return *matched.find(name);
    };

    const std::vector<AddressHeaderEntry>& entries = in.evidence.header_entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const AddressHeaderEntry& entry = entries[i];
      // An exact name wins over a match. This step comes before the test for usable addresses, so
      // a person also keeps the entries found under their name on other addresses.
      if (const std::string* given = in.person_slugs.find(entry.name)) {
        by_person_.slot(*given).push_back(i);
      } else if (const std::optional<std::string>& slug = matched_slug(entry.name)) {
        by_person_.slot(*slug).push_back(i);
      }
      if (!in.usable.contains(entry.address)) continue;
      // Recorded before person names are skipped, so an address that carries nothing but person
      // names still has an entry to fall back on.
      if (!first_on_address_.contains(entry.address)) first_on_address_.put(entry.address, i);
      if (is_person_name(entry.name)) continue;
      by_named_slug_.slot(marker_slug(entry.name.empty() ? entry.address : entry.name)).push_back(i);
      by_address_.slot(entry.address).push_back(i);
    }
  }

  /// The person name the slug was given first, or none for an "other" identity.
  std::optional<std::string> person_of(std::string_view slug) const {
    const std::string* name = first_person_.find(slug);
    return name == nullptr ? std::nullopt : std::optional<std::string>(*name);
  }

  /// The header entries of the identity, in entry order.
  std::vector<const AddressHeaderEntry*> entries_of(std::string_view slug, bool person) const {
    const std::vector<AddressHeaderEntry>& entries = in_.evidence.header_entries;
    std::vector<const AddressHeaderEntry*> taken;
    // A person takes entries by name alone. Going by address here would bring back the entries of
    // the other people who share it.
    if (person) {
      if (const EntryPositions* positions = by_person_.find(slug)) {
        for (std::size_t i : *positions) taken.push_back(&entries[i]);
      }
      return taken;
    }
    // Entries whose own slug is this one, or whose address the stored marker holds.
    const std::vector<std::string> held = held_addresses(slug);
    EntryPositions positions;
    if (const EntryPositions* named = by_named_slug_.find(slug)) positions = *named;
    for (const std::string& address : held) {
      if (const EntryPositions* on = by_address_.find(address)) {
        positions.insert(positions.end(), on->begin(), on->end());
      }
    }
    // One entry can be found both by its slug and by its address. Named positions 2 and 5 with
    // address positions 3 and 5 sort to 2, 3, 5, 5 and leave 2, 3, 5, which is header order again.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (std::size_t i : positions) taken.push_back(&entries[i]);
    // The fallback below is for an identity with no entry under a non-person name, as on a shared
    // address where only people are named.
    if (!taken.empty()) return taken;

    // Else the first entry on a usable address that the slug names or its marker holds.
    std::optional<std::size_t> first;
    auto consider = [&](std::string_view address) {
      const std::size_t* at = first_on_address_.find(address);
      // Keeps the smallest position, so the order in which addresses are considered does not
      // matter.
      if (at != nullptr && (!first || *at < *first)) first = *at;
    };
    if (const std::string* own_address = in_.address_slugs.find(slug)) consider(*own_address);
    for (const std::string& address : held) consider(address);
    if (first) taken.push_back(&entries[*first]);
    return taken;
  }

 private:
  std::vector<std::string> held_addresses(std::string_view slug) const {
    const fsl::SharedRow* marker = in_.markers.find(slug);
    if (marker == nullptr) return {};
    return field_texts(**marker, "handles");
  }

  const RepairInputs& in_;
  core::OrderedTextMap<std::string> first_person_;
  // Person slug -> the entries whose name was given it or matches the names given it.
  core::OrderedTextMap<EntryPositions> by_person_;
  // Of the entries on usable addresses under a name that is no person name: by the slug
  // of the name (of the address when the name is empty), and by address.
  core::OrderedTextMap<EntryPositions> by_named_slug_;
  core::OrderedTextMap<EntryPositions> by_address_;
  // The first entry on each usable address, whatever its name.
  core::OrderedTextMap<std::size_t> first_on_address_;
};

// The marker payload rebuilt from the header evidence alone, or none when the identity
// has no entry or its citing quote does not ground.
std::optional<json::object> rebuilt_marker(const RepairInputs& in, const RepairEntries& lookup,
                                           const std::string& slug) {
  // Having a person name decides the rest of the rebuild: how entries are looked up, which handles
  // are kept, and the label and kind written.
  const std::optional<std::string> person = lookup.person_of(slug);
  std::vector<const AddressHeaderEntry*> entries = lookup.entries_of(slug, person.has_value());
  if (entries.empty()) return std::nullopt;
  // The front entry after this sort becomes the citation of the marker. Sorting by ref and then
  // quote makes that choice depend on the content and not on the order of the mails.
  std::stable_sort(entries.begin(), entries.end(), [](const AddressHeaderEntry* a, const AddressHeaderEntry* b) {
    return js::js_less(a->ref + "\n" + a->quote, b->ref + "\n" + b->quote);
  });
  const AddressHeaderEntry& citing = *entries.front();
  // The grounding also yields the span written below. An identity whose quote is not found gets no
  // payload, and its stored marker stays as it is.
  auto grounded = ground_quote(citing.source_text(), citing.quote);
  if (!grounded) return std::nullopt;

  std::vector<std::string> refs;
  std::vector<std::string> handles;
  core::OrderedTextMap<std::pair<const AddressHeaderEntry*, core::OrderedTextSet>> aliases;
  for (const AddressHeaderEntry* entry : entries) {
    refs.push_back(entry->ref);
    // A shared address is no handle of a person, or it would join the people again. Someone named
    // on a team mailbox and on an address of their own keeps only the latter; an "other" identity
    // keeps both.
    if (!person || !in.evidence.shared_addresses.contains(entry->address)) handles.push_back(entry->address);
    const std::string& alias_label = entry->name.empty() ? entry->address : entry->name;
    auto& alias = aliases.slot(alias_label);
    // Entries arrive in citation order, so the first one seen under a label is the one the alias
    // cites, while the refs collect all mails that show it.
    if (alias.first == nullptr) alias.first = entry;
    alias.second.insert(entry->ref);
  }
  // These pointers lead into aliases, which must not grow from here on.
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
    // The header evidence says nothing about contents, so an "other" identity carries over the
    // stored list; a person starts with an empty one.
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
  // Refs and handles are sorted and freed of repeats, so that the textual comparison with the
  // stored marker does not fail on order alone.
  payload["refs"] = js::text_array(sorted_distinct(std::move(refs)));
  payload["handles"] = js::text_array(sorted_distinct(std::move(handles)));
  payload["aliases"] = std::move(alias_rows);
  payload["worker_provider"] = kAddressRepairProvider;
  return payload;
}

// Every field but the provider stringifies as the stored marker's field does.
bool same_as_stored(const json::object& payload, fsl::RowView stored) {
  // The walk is over the new payload, so a field found only in the stored row is not compared,
  // while a field the stored row lacks counts as a change.
  for (const auto& field : payload) {
    if (field.key() == "worker_provider") continue;
    js::ValueView old = stored.if_contains(field.key());
    if (old == nullptr || js::js_stringify(*old) != js::js_stringify(field.value())) return false;
  }
  return true;
}

// A missing field becomes an explicit null, so the new row has the field in either case.
json::value copied_or_null(fsl::RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  return value == nullptr ? json::value(nullptr) : value->to_json();
}

}  // namespace

std::expected<AddressRepair, core::GateError> identity_address_repair(core::KlRuntime& runtime,
                                                                      const IdentityAddressEvidence& evidence) {
  AddressRepair repair;
  // With no shared address there is nothing to take apart, and the log is not read at all.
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
    // The raw row pointers stay valid because merge_rows holds the rows until the function
    // returns.
    rulings.push_back(MergeRuling{row.get(), field_text(*row, "synonym_slug"), field_text(*row, "master_slug"),
                                  !fsl::row_field_is_true(*row, "voided"),
                                  fsl::row_field_truthy_text(*row, "rule").has_value()});
  }

  // A standing ruling without a rule is not the engine's, and the repair must not undo it: both of
  // its slugs are protected.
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
    // A non-person marker may rightly hold a shared address, a team mailbox for instance, so the
    // address alone does not make it affected.
    if (on_shared && is_person_marker(*row)) affected.insert(slug);
  }
  if (affected.empty()) return repair;
  // The two closures differ on purpose. Damage spreads only along the engine's merges, but
  // protection spreads along all standing ones: if a and b are joined by a protected ruling and b
  // and c by the engine, c is protected too.
  close_over(affected, rulings, true);
  close_over(protected_slugs, rulings, false);

  // Built from the closed set, so it covers the handles of slugs that were reached only through
  // other merges.
  TextSet protected_handles;
  for (const auto& [slug, row] : markers.entries()) {
    if (!protected_slugs.contains(slug)) continue;
    for (std::string& handle : field_texts(*row, "handles")) protected_handles.insert(std::move(handle));
  }
  core::OrderedTextSet usable;
  for (const std::string& address : evidence.shared_addresses.texts()) {
    // An address held by a protected marker is left out of the repair, even though it is shared.
    if (!protected_handles.contains(address)) usable.insert(address);
  }
  {
    // The protected slugs are removed only after affected has been closed, so slugs reached
    // through a protected one remain candidates until they are tested themselves.
    core::OrderedTextSet unprotected;
    for (const std::string& slug : affected.texts()) {
      if (!protected_slugs.contains(slug)) unprotected.insert(slug);
    }
    affected = std::move(unprotected);
  }
  if (affected.empty() || usable.empty()) return repair;

  // Names on usable addresses that are no person names, such as that of a team, can label the
  // address itself.
  core::OrderedTextMap<std::vector<const AddressHeaderEntry*>> named_on;
  for (const AddressHeaderEntry& entry : evidence.header_entries) {
    if (usable.contains(entry.address) && !entry.name.empty() && !is_person_name(entry.name)) {
      named_on.slot(entry.address).push_back(&entry);
    }
  }
  core::OrderedTextMap<std::string> address_slugs;
  for (const std::string& address : usable.texts()) {
    // The address is its own label unless a non-person name was seen on it; then the first such
    // name in sort order is taken. With "Support" and "Office" on one address, "Office" gives the
    // slug.
    std::string label = address;
    if (std::vector<const AddressHeaderEntry*>* named = named_on.find(address)) {
      std::stable_sort(named->begin(), named->end(), [](const AddressHeaderEntry* a, const AddressHeaderEntry* b) {
        return js::js_less(a->name, b->name);
      });
      label = named->front()->name;
    }
    std::string slug = marker_slug(label);
    address_slugs.put(slug, address);
    affected.insert(slug);
  }

  // A name takes an earlier slug when that slug is the only one all of whose names are
  // the same name as it. Every slug was given to at least one earlier name, so only the
  // slugs of the earlier names that match can qualify: a slug qualifies when all of its
  // names are among the matches.
  std::vector<std::string> names;
  for (const AddressHeaderEntry& entry : evidence.header_entries) {
    if (usable.contains(entry.address) && looks_like_person_name(entry.name)) names.push_back(entry.name);
  }
  core::OrderedTextMap<std::string> person_slugs;
  SameNameIndex earlier_names;
  std::vector<std::string> slug_of_earlier;
  core::TextMap<std::size_t> names_holding;
  // Sorted order makes the slugs repeatable, since a name can only join slugs given to names
  // before it.
  for (const std::string& name : sorted_distinct(std::move(names))) {
    core::OrderedTextMap<std::size_t> matching;
    for (std::size_t position : earlier_names.matches(name)) ++matching.slot(slug_of_earlier[position]);
    std::vector<std::string_view> kept;
    for (const auto& [slug, count] : matching.entries()) {
      // Suppose slug s holds two names and t holds one. A name that matches one of s and the one
      // of t counts 1 of 2 and 1 of 1, so only t is kept. The look-up always finds the slug,
      // because it was counted when it was given.
      if (count == names_holding.find(slug)->second) kept.push_back(slug);
    }
    // With no qualifying slug, or with more than one, the name gets the slug of its own text. The
    // kept view points into matching, so it is copied into a string here.
    std::string slug = kept.size() == 1 ? std::string(kept.front()) : marker_slug(name);
    affected.insert(slug);
    // The index and slug_of_earlier grow together, because a match position is used to look up the
    // slug. The counter must rise with them, or the test for "all names match" would compare
    // against a stale number.
    earlier_names.add(name);
    slug_of_earlier.push_back(slug);
    ++names_holding[slug];
    person_slugs.put(name, std::move(slug));
  }

  // The look-up keeps a reference to these inputs, so they are named here and not passed as a
  // temporary.
  const RepairInputs inputs{evidence, markers, usable, address_slugs, person_slugs};
  const RepairEntries lookup(inputs);
  core::OrderedTextMap<json::object> rebuilt;
  // A slug without entries or without a grounded quote is missing from rebuilt, and the loops
  // below then leave its stored marker and its merges alone.
  for (const std::string& slug : affected.texts()) {
    if (std::optional<json::object> payload = rebuilt_marker(inputs, lookup, slug)) {
      rebuilt.put(slug, std::move(*payload));
    }
  }

  for (const MergeRuling& ruling : rulings) {
    if (!ruling.standing || !ruling.engine) continue;
    const json::object* synonym = rebuilt.find(ruling.synonym);
    const json::object* master = rebuilt.find(ruling.master);
    if (synonym == nullptr || master == nullptr || !affected.contains(ruling.synonym) ||
        !affected.contains(ruling.master)) {
      continue;
    }
    // A merge is kept when the rebuilt labels still name the same person, and voided only when the
    // evidence now gives two different ones.
    if (same_name(field_text(*synonym, "label"), field_text(*master, "label"))) continue;
    // The draft reuses the key of the ruling, so the voided state is recorded for that same merge
    // and not as a separate one.
    RowDraft draft(field_text(*ruling.row, "_key"), "identity-merge", std::string(kAddressRepairIntent),
                   fsl::Epistemic::inferred);
    draft.force = true;
    draft.payload["synonym_slug"] = ruling.synonym;
    draft.payload["voided"] = true;
    // Rule and evidence are copied from the old ruling, so the voided row still shows what the
    // merge was based on.
    draft.payload["rule"] = copied_or_null(*ruling.row, "rule");
    draft.payload["evidence"] = copied_or_null(*ruling.row, "evidence");
    draft.payload["rationale"] = kAddressRepairRationale;
    auto written = write_derived_row(runtime, std::move(draft));
    if (!written) return std::unexpected(std::move(written.error()));
  }

  for (auto& [slug, payload] : rebuilt.entries()) {
    const fsl::SharedRow* old = markers.find(slug);
    // An unchanged marker is neither written nor reported, so repeating the repair on the same
    // evidence does not add it again.
    if (old != nullptr && same_as_stored(payload, **old)) continue;
    // Both lists of refs are read before the payload is moved into the draft. The old ones matter
    // as well: a mail that the marker no longer cites is affected by the change too.
    std::vector<std::string> old_refs = old != nullptr ? field_texts(**old, "refs") : std::vector<std::string>{};
    std::vector<std::string> new_refs = field_texts(payload, "refs");
    auto written = write_derived_row(runtime, identity_marker_draft(slug, std::move(payload), kAddressRepairIntent));
    if (!written) return std::unexpected(std::move(written.error()));
    repair.rewritten_slugs.insert(slug);
    for (const std::string& ref : old_refs) repair.touched_refs.insert(ref);
    for (const std::string& ref : new_refs) repair.touched_refs.insert(ref);
  }

  // Claims are collected for all affected slugs, including those whose marker was not rewritten,
  // when the slug stands as subject, object or holder.
  for (const fsl::SharedRow& claim : rows_of_schema(index, "entity-claim")) {
    if (affected.contains(field_text(*claim, "subject_slug")) || affected.contains(field_text(*claim, "object_slug")) ||
        affected.contains(field_text(*claim, "holder"))) {
      repair.claim_keys.insert(field_text(*claim, "_key"));
      repair.touched_refs.insert(field_text(*claim, "cited_ref"));
    }
  }
  // A claim without a cited ref reads as the empty string, which is no mail.
  repair.touched_refs.erase("");
  return repair;
}

}  // namespace ovik_kl::d2
