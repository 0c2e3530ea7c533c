/*
 * Builds identity rows from short helper calls, filling members a test does not care about with
 * fixed values. The helpers pair a key with a field object and pass both to write, which drafts
 * the row and sends it through the runtime the ledger owns. Merging and voiding share a key, so
 * the order of those calls matters.
 */
#pragma once
// A ledger of identity rows for tests: identity markers, prospects and identity-merge
// rulings written through the real gate with their real schemas.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2::testing {

class IdentityLedger {
 public:
  // A helper for a further row kind needs its schema symbol added here.
  IdentityLedger() : rt_({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "PROSPECT_V1"}) {}

  TestRuntime& rt() { return rt_; }
  core::fsl::FslLog& log() { return rt_.log(); }

  // The slug doubles as the label, and the span 0 to 5 covers the five characters of the fixed
  // quote.
  void marker(std::string_view slug, std::string_view entity_kind = "person",
              std::vector<std::string> handles = {}) {
    boost::json::array handle_values;
    for (auto& h : handles) handle_values.emplace_back(h);
    boost::json::object fields{{"slug", slug},
                               {"label", slug},
                               {"kind", "identity"},
                               {"entity_kind", entity_kind},
                               {"status", "core"},
                               {"contains", boost::json::array{}},
                               {"cited_ref", "artifact:1"},
                               {"cited_quote", "quote"},
                               {"cited_span", boost::json::array{0, 5}},
                               {"refs", boost::json::array{"artifact:1"}},
                               {"worker_provider", "test"},
                               {"handles", std::move(handle_values)}};
    write(std::string("d2:identity:") + std::string(slug), "identity-marker", std::move(fields));
  }

  // Takes the whole key, where marker and merge build theirs from a slug.
  void prospect(std::string_view key, std::vector<std::string> handles) {
    boost::json::array handle_values;
    for (auto& h : handles) handle_values.emplace_back(h);
    write(std::string(key), "prospect", {{"name", "Owner"}, {"handles", std::move(handle_values)}});
  }

  void merge(std::string_view synonym, std::string_view master) {
    write(std::string("d2:identity-merge:") + std::string(synonym), "identity-merge",
          {{"synonym_slug", synonym}, {"master_slug", master}, {"rationale", "test"}});
  }

  // Reuses the key merge builds for this synonym and leaves out master_slug.
  void void_merge(std::string_view synonym) {
    write(std::string("d2:identity-merge:") + std::string(synonym), "identity-merge",
          {{"synonym_slug", synonym}, {"voided", true}, {"rationale", "test"}});
  }

  void write(std::string key, std::string kind, boost::json::object fields) {
    RowDraft draft(std::move(key), std::move(kind), "d2-test", core::fsl::Epistemic::inferred);
    draft.force = true;
    auto written = write_derived_row(rt_.runtime(), std::move(draft).with_fields(std::move(fields)));
    // A failed assertion returns from write only, so the calling test runs on without the row.
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }

 private:
  TestRuntime rt_;
};

}  // namespace ovik_kl::d2::testing
