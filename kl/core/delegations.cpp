/*
 * Decides who may author on the ledger and rebuilds the record of grants and denials from its
 * rows. Small readers turn loosely typed rows into plain structs; the authorization check goes
 * through the current grants one by one, while the audit walks the rows it is given and keeps the
 * last one per delegation key. Nothing here writes to the ledger or keeps state between calls, so
 * grants are read again for each check that needs them. Both delegation listings come out in
 * collation order, not ledger order.
 */
#include "kl/core/delegations.hpp"

#include <algorithm>
#include <unordered_map>

#include "kl/core/fsl/index.hpp"
#include "kl/js/collate.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::core {
namespace {

namespace json = boost::json;

// A system field that the shape check guarantees to be a string.
std::string system_text(fsl::RowView row, std::string_view field) {
  // Throws instead of falling back to "": a missing or non-string value here means the row never
  // passed the shape check, which is a broken invariant and not bad input.
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || !value->is_string()) throw InternalFault("the shape check guaranteed a string");
  return std::string(value->get_string());
}

// An absent or non-array member reads as an empty list, and such a grant authorizes nothing
// because no class name is found in it. Elements that aren't strings are converted, not dropped.
std::vector<std::string> operations_of(fsl::RowView row) {
  std::vector<std::string> operations;
  js::ValueView value = row.if_contains("operations");
  if (value == nullptr || !value->is_array()) return operations;
  js::ArrayView elements = value->get_array();
  operations.reserve(elements.size());
  for (js::ValueView element : elements) operations.push_back(js::js_to_string(element));
  return operations;
}

std::optional<std::string> scope_of(fsl::RowView row) {
  js::ValueView value = row.if_contains("scope");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The initializers are positional and must follow the member order of Delegation; most members are
// strings, so a swapped pair would still compile.
Delegation read_delegation(fsl::RowView row) {
  return Delegation{std::string(fsl::row_key(row)),
                    fsl::row_field_text(row, "grantor"),
                    fsl::row_field_text(row, "grantee"),
                    operations_of(row),
                    system_text(row, "_actor"),
                    fsl::row_epistemic(row),
                    scope_of(row)};
}

// Positional like read_delegation, but the order differs: here the scope comes before the two
// system fields.
ProvenanceDelegation read_provenance_delegation(fsl::RowView row) {
  return ProvenanceDelegation{std::string(fsl::row_key(row)),
                              fsl::row_field_text(row, "grantor"),
                              fsl::row_field_text(row, "grantee"),
                              operations_of(row),
                              scope_of(row),
                              system_text(row, "_created_at"),
                              system_text(row, "_actor")};
}

// localeCompare order of the keys; equal keys keep the order they were collected in.
template <class Record, class KeyOf>
void sort_collated(std::vector<Record>& records, KeyOf key_of) {
  // Stability matters because the collator may rank two keys as equal even when their bytes
  // differ; without it their order could vary between library implementations.
  std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
    return js::root_collator_compare(key_of(a), key_of(b)) < 0;
  });
}

bool accepted_version(std::string_view schema, std::uint64_t version) {
  auto versions = fsl::known_schema_versions(schema);
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

}  // namespace

// The enum value is used directly as the array index without a range check, so the enum and the
// name array must change together.
std::string_view authoring_operation_name(AuthoringOperation operation) {
  return kAuthoringOperationNames[static_cast<std::size_t>(operation)];
}

AuthoringOperation authoring_operation_from_index(int class_index) {
  switch (class_index) {
    case 0: return AuthoringOperation::author_override;
    case 1: return AuthoringOperation::create_object;
    default: return AuthoringOperation::resolve_conflict;
  }
}

// Inverse of authoring_operation_name: the position of the match becomes the enum value, so
// "create-object" at index 1 gives create_object, while "Create-Object" gives nothing.
std::optional<AuthoringOperation> parse_authoring_operation(std::string_view name) {
  for (std::size_t i = 0; i < kAuthoringOperationNames.size(); ++i) {
    if (kAuthoringOperationNames[i] == name) return static_cast<AuthoringOperation>(i);
  }
  return std::nullopt;
}

std::string delegation_key(std::string_view grantor, std::string_view grantee, std::span<const std::string> operations,
                           std::optional<std::string_view> scope) {
  // The key is a hash of the stringified text, so the order in which members are inserted is part
  // of the key. Reordering, renaming or adding one would give existing grants different keys.
  json::object grant;
  grant.reserve(4);
  grant["grantor"] = grantor;
  grant["grantee"] = grantee;
  json::array& listed = grant["operations"].emplace_array();
  listed.reserve(operations.size());
  for (const std::string& operation : operations) listed.emplace_back(operation);
  // An absent scope is hashed as null and an empty one as "", so the two give different keys for
  // otherwise equal grants.
  if (scope) {
    grant["scope"] = *scope;
  } else {
    grant["scope"] = nullptr;
  }
  // "sha256:" + 64 hex digits; the key keeps the digits of the first 8 bytes.
  std::string digest = fsl::sha256_prefixed(js::js_stringify(grant));
  return std::string(kDelegationKeyPrefix) + digest.substr(7, 16);
}

std::vector<Delegation> current_delegations(const fsl::FslLog& log) {
  std::vector<fsl::SharedRow> rows = fsl::current_rows_of_schema(log, kDelegationSchema);
  std::vector<Delegation> delegations;
  delegations.reserve(rows.size());
  for (const fsl::SharedRow& row : rows) delegations.push_back(read_delegation(*row));
  sort_collated(delegations, [](const Delegation& d) -> std::string_view { return d.key; });
  return delegations;
}

bool is_authorized(const fsl::FslLog& log, std::optional<std::string_view> requester, int class_index,
                   std::string_view target) {
  if (!requester || requester->empty()) return false;
  if (*requester == kOwner) return true;
  // Grants list class names, not indexes, so the index is turned into its name before the
  // comparison.
  std::string_view operation = authoring_operation_name(authoring_operation_from_index(class_index));
  for (const Delegation& delegation : current_delegations(log)) {
    // A grant that doesn't fit is skipped and doesn't end the search, since a later one may still
    // cover the request.
    if (delegation.grantor != kOwner || delegation.grantee != *requester) continue;
    if (std::find(delegation.operations.begin(), delegation.operations.end(), operation) ==
        delegation.operations.end()) {
      continue;
    }
    // The prefix test knows nothing of key segments: scope "note:1" covers "note:1" and also
    // "note:12", but not "note:2".
    if (!delegation.scope || target.starts_with(*delegation.scope)) return true;
  }
  return false;
}

AuthoringDenial read_authoring_denial(fsl::RowView row) {
  return AuthoringDenial{std::string(fsl::row_key(row)),        fsl::row_field_text(row, "requester"),
                         fsl::row_field_text(row, "operation"), fsl::row_field_text(row, "target"),
                         fsl::row_field_text(row, "reason"),    fsl::row_field_text(row, "_created_at"),
                         fsl::row_field_text(row, "_intent_id")};
}

ProvenanceAudit provenance_audit(std::span<const fsl::SharedRow> rows) {
  ProvenanceAudit audit;
  // The newest row of each delegation key, at the position of the key's first row.
  std::vector<fsl::SharedRow> delegation_rows;
  // Maps a delegation key to its index in delegation_rows, so a newer row replaces the older one
  // without a search.
  std::unordered_map<std::string_view, std::size_t> delegation_slot;
  for (const fsl::SharedRow& row : rows) {
    std::string_view schema = fsl::row_schema(*row);
    if (schema != kAuthoringDenialSchema && schema != kDelegationSchema) continue;
    // Checked before the row can claim a slot, so a newer row of an unaccepted version doesn't
    // displace an older readable one.
    if (!accepted_version(schema, fsl::row_version(*row))) continue;
    if (schema == kAuthoringDenialSchema) {
      AuthoringDenial denial = read_authoring_denial(*row);
      audit.denials.push_back(std::move(denial));
      // Denials are events, not state: each accepted row is kept, even when several share a key.
      continue;
    }
    // The map's keys view rows that the caller's span keeps alive for the whole walk.
    auto [slot, fresh] = delegation_slot.try_emplace(fsl::row_key(*row), delegation_rows.size());
    if (fresh) {
      delegation_rows.push_back(row);
    } else {
      // Rows come oldest first, so the last write wins. For rows A1, B1, A2 the slots are A=0 and
      // B=1, and the vector ends as A2, B1.
      delegation_rows[slot->second] = row;
    }
  }
  audit.delegations.reserve(delegation_rows.size());
  // Only the surviving rows are parsed, so the string check in system_text applies to them and not
  // to rows that were replaced.
  for (const fsl::SharedRow& row : delegation_rows) audit.delegations.push_back(read_provenance_delegation(*row));
  sort_collated(audit.delegations, [](const ProvenanceDelegation& d) -> std::string_view { return d.id; });
  return audit;
}

}  // namespace ovik_kl::core
