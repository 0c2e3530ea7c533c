#pragma once
// A ledger of the row kinds the read views join (identity markers and merges, the
// owner's prospect, claims and their project links, projects, envelopes, supersession
// rulings and the owner's commitment acts), written through the real gate under the
// real schemas, for the identity-card and standing-view tests.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/marker_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2::testing {

class ViewLedger {
 public:
  ViewLedger()
      : rt_({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "PROSPECT_V1", "ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1",
             "PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1", "ARTIFACT_ENVELOPE_V2", "COMMITMENT_DECLINE_V1"}) {}

  TestRuntime& rt() { return rt_; }

  void marker(std::string slug, std::string label, std::vector<std::string> handles = {},
              std::string entity_kind = "person", std::vector<std::string> refs = {"m0"}) {
    put_marker(rt_, MarkerFixture{.slug = std::move(slug),
                                  .label = std::move(label),
                                  .entity_kind = std::move(entity_kind),
                                  .handles = std::move(handles),
                                  .aliases = {},
                                  .refs = std::move(refs)});
  }

  void merge(std::string_view synonym, std::string_view master) { put_merge(rt_, synonym, master); }

  /// The owner's workspace prospect listing the owner's address.
  void owner(std::string_view handle) {
    put_row(rt_, "d2:prospect:box", "prospect", fmt::format(R"({{"name":"Owner","handles":["{}"]}})", handle));
  }

  void project(std::string_view slug, std::string_view label, std::string_view status = "tracked") {
    put_row(
        rt_, fmt::format("d2:project:{}", slug), "project-marker",
        fmt::format(R"({{"slug":"{}","label":"{}","aliases":[],"source":"owner","status":"{}"}})", slug, label, status),
        core::fsl::Epistemic::observed, 2);
  }

  /// A claim under `key` with the members given over neutral defaults (a commits-to
  /// claim of "ana" cited from "mail-1"); filed under the project when one is given.
  void claim(std::string_view key, std::string_view members, std::string_view project = "") {
    put_claim(rt_, key, members);
    if (!project.empty()) link(key, project);
  }

  void link(std::string_view claim_key, std::string_view project) {
    put_row(rt_, fmt::format("d2:link:{}:{}", claim_key, project), "claim-project-link",
            fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"read/v1","evidence":{{"kind":"read",)"
                        R"("cited_ref":"m","cited_quote":"q","cited_span":[0,1],"rationale":"why"}},)"
                        R"("basis":{{}},"retracted":false}})",
                        claim_key, project));
  }

  void envelope(std::string_view ref, std::string_view thread, std::string_view sent_at) {
    put_row(rt_, envelope_key(ref), std::string(kEnvelopeKind),
            fmt::format(R"({{"artifact_ref":"{}","thread_key":"{}","sent_at":"{}"}})", ref, thread, sent_at),
            core::fsl::Epistemic::derived, kEnvelopeVersion);
  }

  void supersede(std::string_view superseded, std::string_view by) {
    put_row(rt_, fmt::format("d2:supersession:{}", superseded), "claim-supersession",
            fmt::format(R"({{"superseded":"{}","by":"{}","basis":"authored","voided":false,"rationale":"r"}})",
                        superseded, by));
  }

  /// The owner's decline of the commitment group.
  void decline(std::string_view group_id) {
    put_row(rt_, fmt::format("{}:decline", group_id), "commitment-decline",
            fmt::format(R"({{"group_id":"{}"}})", group_id), core::fsl::Epistemic::observed);
  }

 private:
  TestRuntime rt_;
};

}  // namespace ovik_kl::d2::testing
