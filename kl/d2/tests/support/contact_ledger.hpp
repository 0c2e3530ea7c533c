#pragma once
// A ledger holding the upstream rows that the identity and contact readers read, each
// written through the real gate under its real schema, so a fixture cannot drift from
// what the writers store.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2::testing {

class ContactLedger {
 public:
  ContactLedger()
      : runtime_({"IDENTITY_MARKER_V1", "PROSPECT_V1", "IDENTITY_MERGE_V1", "ARTIFACT_ADDRESSES_V1",
                  "ARTIFACT_ENVELOPE_V2", "NETWORK_MEMBERSHIP_V1"}) {}

  TestRuntime& test_runtime() { return runtime_; }
  core::fsl::FslLog& log() { return runtime_.log(); }

  /// Appends one row through the gate: the system fields, then the payload's members.
  core::fsl::SharedRow put(std::string_view key, std::string_view kind, const boost::json::object& payload,
                           std::uint64_t version = 1) {
    core::fsl::Row row = core::fsl::stamped_row(key, kind, version, runtime_.actor_id(), created_at_, "test-fixture",
                                                core::fsl::Epistemic::derived, payload.size());
    for (const auto& member : payload) row.emplace(member.key(), member.value());
    auto written = core::gate_write(log(), std::move(row));
    if (!written) throw std::runtime_error("fixture row " + std::string(key) + ": " + written.error().display());
    return *written;
  }

  /// The `_created_at` of the rows put from now on.
  void set_created_at(std::string created_at) { created_at_ = std::move(created_at); }

  /// An identity marker under "d2:identity:" + slug.
  core::fsl::SharedRow marker(std::string_view slug, std::string_view label, std::string_view entity_kind,
                              const std::vector<std::string>& handles, const std::vector<std::string>& contains = {}) {
    boost::json::object payload{{"slug", slug},
                                {"label", label},
                                {"kind", "identity"},
                                {"entity_kind", entity_kind},
                                {"status", "core"},
                                {"contains", texts(contains)},
                                {"cited_ref", "d2:artifact:fixture"},
                                {"cited_quote", label},
                                {"cited_span", boost::json::array{0, 1}},
                                {"refs", boost::json::array{}},
                                {"worker_provider", "fixture"},
                                {"handles", texts(handles)}};
    return put("d2:identity:" + std::string(slug), "identity-marker", payload);
  }

  core::fsl::SharedRow prospect(std::string_view id, const std::vector<std::string>& handles) {
    return put("d2:prospect:" + std::string(id), "prospect",
               boost::json::object{{"name", id}, {"handles", texts(handles)}});
  }

  core::fsl::SharedRow merge(std::string_view synonym, std::string_view master) {
    return put("d2:identity-merge:" + std::string(synonym), "identity-merge",
               boost::json::object{{"synonym_slug", synonym}, {"master_slug", master}, {"rationale", "fixture"}});
  }

  /// A network-membership ruling; `voided` rows carry `voided` true.
  core::fsl::SharedRow ruling(std::string_view slug, bool member, bool voided = false) {
    boost::json::object payload{{"slug", slug}, {"member", member}, {"rationale", "owner says so"}};
    if (voided) payload.emplace("voided", true);
    return put("d2:network:" + std::string(slug), "network-membership", payload);
  }

  /// An artifact-addresses row; each entry is {header, address} or {header, name, address}.
  core::fsl::SharedRow addresses(std::string_view artifact_ref, const boost::json::array& addresses) {
    return put("d2:artifact-addresses:" + std::string(artifact_ref), "artifact-addresses",
               boost::json::object{{"artifact_ref", artifact_ref}, {"addresses", addresses}});
  }

  /// An artifact-envelope row with the given fields (sent_at, thread_key, list_id, ...).
  core::fsl::SharedRow envelope(std::string_view artifact_ref, boost::json::object fields) {
    boost::json::object payload{{"artifact_ref", artifact_ref}};
    for (const auto& member : fields) payload.emplace(member.key(), member.value());
    return put(envelope_key(artifact_ref), kEnvelopeKind, payload, kEnvelopeVersion);
  }

  static boost::json::array texts(const std::vector<std::string>& values) {
    boost::json::array array;
    for (const std::string& value : values) array.emplace_back(value);
    return array;
  }

 private:
  TestRuntime runtime_;
  std::string created_at_ = std::string(kTestNowText);
};

}  // namespace ovik_kl::d2::testing
