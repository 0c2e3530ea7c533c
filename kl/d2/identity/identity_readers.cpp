/*
 * Builds the identities that are served from marker rows and a merge map, and offers small lookups
 * over handles and slugs. The fold sorts the markers, sends each to its master's party and gathers
 * aliases and handles there, while label and kind come from the master's own row. The served merge
 * map uses the same resolution as the ledger's, with a different test for whether a master exists.
 */
#include "kl/d2/identity/identity_readers.hpp"

#include "kl/core/orderings.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/marker_readers.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

using core::fsl::RowView;
using core::fsl::row_field_text;
using core::fsl::SharedRow;

namespace {


/// The marker's alias texts; the row's own label when it has no alias array (the
/// legacy reading: the row is its only alias).
std::vector<std::string> served_alias_texts(RowView row, const std::string& label) {
  js::ValueView aliases = row.if_contains("aliases");
  // An alias array that is present but empty does not fall back to the label.
  if (aliases == nullptr || !aliases->is_array()) return {label};
  return alias_label_texts(aliases->get_array());
}

void append_new(std::vector<std::string>& list, TextSet& seen, std::string text) {
  // The set takes a copy, which leaves the text free to be moved into the list; the list keeps
  // first-seen order.
  if (seen.insert(text).second) list.push_back(std::move(text));
}

}  // namespace

MergeClasses identity_merge_classes(std::span<const SharedRow> merge_rows) {
  return merge_groups_of_rows(merge_rows);
}

std::vector<ServedIdentity> fold_served_identities(std::span<const SharedRow> marker_rows, const SlugMap& merges) {
  std::vector<SharedRow> ordered(marker_rows.begin(), marker_rows.end());
  // Sorting a copy fixes the order of the parties and of the aliases and handles inside them,
  // whatever order the rows came in.
  core::order_rows_by_key_collated(ordered);

  struct Party {
    ServedIdentity identity;
    TextSet aliases;
    TextSet handles;
  };
  std::vector<Party> parties;
  core::TextMap<std::size_t> party_of;
  for (const SharedRow& row : ordered) {
    std::string own = row_field_text(*row, "slug");
    std::string master = resolve_or_self(merges, own);
    std::string label = row_field_text(*row, "label");
    std::vector<std::string> alias_texts = served_alias_texts(*row, label);
    std::vector<std::string> handle_texts;
    if (js::ValueView handles = row->if_contains("handles"); handles != nullptr && handles->is_array()) {
      handle_texts = js::js_to_strings(handles->get_array());
    }

    auto [slot, fresh] = party_of.try_emplace(master, parties.size());
    // The label starts as the master's slug and the kind as empty. Both stay so if no marker row
    // has the master's slug as its own.
    if (fresh) parties.push_back({ServedIdentity{master, master, {}, "", {}}, {}, {}});
    // Taken after the push_back, which may move the parties and would invalidate an earlier
    // reference.
    Party& party = parties[slot->second];
    // If al is merged into alice, al's row adds its aliases and handles to alice's party but
    // cannot change the label or kind.
    if (own == master) {
      party.identity.label = label.empty() ? master : label;
      party.identity.entity_kind = row_field_text(*row, "entity_kind");
    }
    for (std::string& alias : alias_texts) {
      // Empty aliases are dropped here; handles below are only freed of duplicates.
      if (!alias.empty()) append_new(party.identity.aliases, party.aliases, std::move(alias));
    }
    for (std::string& handle : handle_texts) append_new(party.identity.handles, party.handles, std::move(handle));
  }
  std::vector<ServedIdentity> identities;
  identities.reserve(parties.size());
  for (Party& party : parties) identities.push_back(std::move(party.identity));
  return identities;
}

HandleSet prospect_handle_set(std::span<const SharedRow> rows) {
  HandleSet set;
  for (const SharedRow& row : rows) {
    js::ValueView handles = row->if_contains("handles");
    if (handles == nullptr || !handles->is_array()) continue;
    for (js::ValueView handle : handles->get_array()) {
      // Elements that are not text are stringified first, then dropped if they have no canonical
      // form.
      if (auto address = canonical_address(js::js_to_string(handle))) set.insert(std::move(*address));
    }
  }
  return set;
}

bool addresses_contain_canonical(std::span<const std::string> addresses, const HandleSet& handles) {
  for (const std::string& address : addresses) {
    auto canonical = canonical_address(address);
    if (canonical && handles.contains(*canonical)) return true;
  }
  return false;
}

std::string owner_identity_slug(const core::fsl::FslLog& log) {
  std::vector<std::string> slugs = identity_marker_records(log);
  // The slugs arrive sorted, so with several owner identities this picks the first in UTF-16
  // order; with none the answer is empty.
  return slugs.empty() ? std::string() : std::move(slugs.front());
}

std::string resolve_identity_slug(const SlugMap& first, const SlugMap& second, std::string_view slug) {
  // The order of the maps matters: with a to b in the first and b to c in the second, a gives c,
  // while the reverse order would stop at b.
  return resolve_or_self(second, resolve_or_self(first, slug));
}

std::string merge_identity_target(const boost::json::object& payload) {
  // Reads the same payload field from which the merge handler builds its row key.
  return "d2:identity-merge:" + row_field_text(payload, "synonym_slug");
}

SlugMap served_identity_merges(std::span<const SharedRow> merge_rows, const RowTable& markers) {
  // The served projection counts a master only when its own marker table holds it, so
  // the served map and the ledger's map differ only where those two disagree.
  std::string key(kIdentityKeyPrefix);
  return resolve_identity_merge_rows(merge_rows, [&](std::string_view master) {
    // The one buffer is reused for each master asked about; the lambda holds it by reference,
    // which is fine because it is called only during this resolution.
    key.resize(kIdentityKeyPrefix.size());
    key.append(master);
    return markers.contains(key);
  });
}

}  // namespace ovik_kl::d2
