#pragma once
// Delegations: the owner may author anything; anybody else only what the owner granted
// it on the ledger, by operation class and optionally bounded to a key prefix. Also the
// provenance audit over the ledger's delegations and authoring denials.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"

namespace ovik_kl::core {

/// The operation class a guard checks; its name is what delegation rows grant and
/// denial rows record.
enum class AuthoringOperation : std::uint8_t { author_override = 0, create_object = 1, resolve_conflict = 2 };

/// The three class names, in class order (the order of the enum).
inline constexpr std::array<std::string_view, 3> kAuthoringOperationNames = {"author-override", "create-object",
                                                                             "resolve-conflict"};

std::string_view authoring_operation_name(AuthoringOperation operation);

/// The class of an index: 0, 1, 2 in class order; any other index is resolve-conflict.
AuthoringOperation authoring_operation_from_index(int class_index);

/// The class of a name (compared exactly), or nothing.
std::optional<AuthoringOperation> parse_authoring_operation(std::string_view name);

inline constexpr std::string_view kDelegationSchema = "delegation";
inline constexpr std::string_view kDelegationKeyPrefix = "d2:delegation:";
inline constexpr std::string_view kAuthoringDenialSchema = "authoring-denial";
inline constexpr std::string_view kAuthoringDenialKeyPrefix = "meta:d2-authoring-denial:";

/// The grantor whose grants the authorization rule reads; every other grantor (the
/// trust root "genesis" included) authorizes nobody.
inline constexpr std::string_view kOwner = "owner";

/// A delegation row as the authorization rule reads it. Texts are ECMAScript ToString
/// of the members (absent or null: ""); `scope` is taken only when it is a string.
struct Delegation {
  std::string key;
  std::string grantor;
  std::string grantee;
  std::vector<std::string> operations;
  std::string actor;
  fsl::Epistemic epistemic = fsl::Epistemic::observed;
  std::optional<std::string> scope;

  bool operator==(const Delegation&) const = default;
};

/// "d2:delegation:" + the first 8 bytes, in hex, of the SHA-256 of the stringified
/// {"grantor", "grantee", "operations", "scope" (or null)}. The operations must already
/// be de-duplicated and ordered, so that equal grants have equal keys.
std::string delegation_key(std::string_view grantor, std::string_view grantee, std::span<const std::string> operations,
                           std::optional<std::string_view> scope);

/// The newest delegation row of every key, ordered by key with the root collation.
std::vector<Delegation> current_delegations(const fsl::FslLog& log);

/// Whether the requester may perform the class of operation on the target key: always
/// for "owner" (the ledger is not read), never for an absent or empty requester, and
/// otherwise only under a current grant from "owner" to exactly this requester naming
/// the class, with no scope or a scope that is a byte prefix of the target.
bool is_authorized(const fsl::FslLog& log, std::optional<std::string_view> requester, int class_index,
                   std::string_view target);

/// An authoring-denial row read back: the payload fields as ECMAScript ToString
/// ("" when absent or null), `_created_at` and `_intent_id` likewise.
struct AuthoringDenial {
  std::string key;
  std::string requester;
  std::string operation;
  std::string target;
  std::string reason;
  std::string created_at;
  std::string intent_id;

  bool operator==(const AuthoringDenial&) const = default;
};

AuthoringDenial read_authoring_denial(fsl::RowView row);

/// One entry of the audit's delegation table.
struct ProvenanceDelegation {
  std::string id;
  std::string grantor;
  std::string grantee;
  std::vector<std::string> operations;
  std::optional<std::string> scope;
  std::string created_at;
  std::string actor;

  bool operator==(const ProvenanceDelegation&) const = default;
};

/// One authoring denial of the audit: the denial row as `read_authoring_denial` reads it
/// (its `key` is the audit entry's id).
using ProvenanceDenial = AuthoringDenial;

struct ProvenanceAudit {
  /// In ledger order.
  std::vector<ProvenanceDenial> denials;
  /// The newest row of each delegation key, ordered by key with the root collation.
  std::vector<ProvenanceDelegation> delegations;
};

/// Reads the audit from the ledger's rows, oldest first. Rows of a version that the
/// readers do not accept for their schema are skipped.
ProvenanceAudit provenance_audit(std::span<const fsl::SharedRow> rows);

}  // namespace ovik_kl::core
