#include "kl/d2/identity/ground_readers.hpp"

#include <gtest/gtest.h>

#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/reader_fixtures.hpp"

namespace ovik_kl::d2 {
namespace {

using ovik_kl::testing::shared_row;
using testing::ReaderLedger;

TEST(GroundReaders, ViewsOfStoredRowsReadEachFieldWithItsReading) {
  ReaderLedger ledger({"ARTIFACT_V1", "PROSPECT_V1", "MEETING_V1", "NOTE_V1"});
  ledger.put("artifact", 1, "d2:artifact:a1", R"({"prospect_ref":"d2:prospect:p","raw_content":"hi","label":"L"})");
  ledger.put("prospect", 1, "d2:prospect:p",
             R"({"name":"Pat","org":"Acme","status":"open","handles":["pat@acme.test",7,null]})");
  ledger.put("meeting", 1, "d2:meeting:m", R"({"title":"Sync","when":"Tue","attendees":["a","b"],"notes":"n"})");
  ledger.put("note", 1, "d2:note:n", R"({"title":"T","body":"B","refs":[]})");

  EXPECT_EQ(read_artifact_view(*ledger.current("artifact").at(0)),
            (ArtifactView{"d2:artifact:a1", "d2:prospect:p", "hi"}));
  EXPECT_EQ(read_prospect_view(*ledger.current("prospect").at(0)),
            (ProspectView{"d2:prospect:p", "Pat", "Acme", "", "open", {"pat@acme.test", "7", "null"}}));
  EXPECT_EQ(serve_meetings(ledger.current("meeting")),
            (std::vector<SurfaceMeeting>{{"d2:meeting:m", "Sync", "Tue", {"a", "b"}, "n"}}));
  EXPECT_EQ(serve_notes(ledger.current("note")), (std::vector<SurfaceNote>{{"d2:note:n", "T", "B", {}}}));
}

TEST(GroundReaders, HandWrittenShapesFallBackToTheReadingsDefaults) {
  std::vector<core::fsl::SharedRow> meetings = {
      shared_row(R"({"_key":"m1","title":"x"})"),
      shared_row(R"({"_key":"m2","attendees":"a,b","when":null})"),
  };
  EXPECT_EQ(serve_meetings(meetings), (std::vector<SurfaceMeeting>{{"m1", "x", "", {}, ""}, {"m2", "", "", {}, ""}}));

  std::vector<core::fsl::SharedRow> memberships = {
      shared_row(R"({"unit_ref":"u","unit_kind":"odd-kind","realm":"r","member":"true","status":"core","score":1})"),
      shared_row(R"({"unit_ref":"v","member":true})"),
  };
  EXPECT_EQ(serve_realm_memberships(memberships),
            (std::vector<SurfaceRealmMembership>{{"u", "odd-kind", "r", false, "core"}, {"v", "", "", true, ""}}));
}

TEST(GroundReaders, ProspectsCarryTheirArtifactsFromTheProjectionsMap) {
  ReaderLedger ledger({"PROSPECT_V1"});
  ledger.put("prospect", 1, "d2:prospect:p", R"({"name":"Pat"})");
  ledger.put("prospect", 1, "d2:prospect:q", R"({"name":"Quin","role":"cto"})");
  ArtifactsByProspect artifacts;
  artifacts.put("d2:prospect:p", {{"a2", "d2:prospect:p", "two", "L2"}, {"a1", "d2:prospect:p", "one", ""}});
  artifacts.put("d2:prospect:nobody", {{"a3", "d2:prospect:nobody", "", ""}});

  EXPECT_EQ(serve_prospects(ledger.current("prospect"), artifacts),
            (std::vector<SurfaceProspect>{
                {"d2:prospect:p", "Pat", "", "", "", {{"a2", "d2:prospect:p", "two", "L2"}, {"a1", "d2:prospect:p", "one", ""}}},
                {"d2:prospect:q", "Quin", "", "cto", "", {}}}));
}

TEST(GroundReaders, AbstentionsAreServedAndSelectedByExactStageAndSubject) {
  ReaderLedger ledger({"ABSTENTION_V1"});
  auto a = ledger.put("abstention", 1, "d2:abstention:1",
                      R"({"stage":"marker","subject":"s","reason":"over-size","detail":"d","worker_provider":"w","count":2})");
  ledger.put("abstention", 1, "d2:abstention:2",
             R"({"stage":"marker","subject":"s ","reason":"over-size","detail":"","worker_provider":"w"})");
  auto c = ledger.put("abstention", 1, "d2:abstention:3",
                      R"({"stage":"marker","subject":"s","reason":"unquoted","detail":"","worker_provider":"w"})");
  std::vector<core::fsl::SharedRow> rows = ledger.current("abstention");
  rows.push_back(shared_row(R"({"_key":"d2:abstention:4","stage":"MARKER","subject":"s"})"));
  rows.push_back(shared_row(R"({"_key":"d2:abstention:5"})"));

  EXPECT_EQ(serve_abstentions(std::span(rows).first(1)),
            (std::vector<SurfaceAbstention>{{"marker", "over-size", "s", "d"}}));
  EXPECT_EQ(abstentions_of_stage_subject(rows, "marker", "s"), (std::vector<core::fsl::SharedRow>{a, c}));
  EXPECT_EQ(abstentions_of_stage_subject(rows, "marker", "s", "d2:abstention:3"),
            (std::vector<core::fsl::SharedRow>{c}));
  auto bare = abstentions_of_stage_subject(rows, "", "");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(core::fsl::row_key(*bare[0]), "d2:abstention:5");
}

TEST(GroundReaders, PendingIdentityClaimsNeedTheWholePrefix) {
  std::vector<core::fsl::SharedRow> rows = {
      shared_row(R"({"_intent_id":"d2-identity-claims-pending-","subject":"a"})"),
      shared_row(R"({"_intent_id":"d2-identity-claims-pending","subject":"b"})"),
      shared_row(R"({"_intent_id":"d2-identity-claims-pending-42","subject":""})"),
      shared_row(R"({"_intent_id":"d2-identity-claims-pending-43","subject":"a"})"),
      shared_row(R"({"_intent_id":"other","subject":"c"})"),
  };
  EXPECT_EQ(pending_identity_claims_subjects(rows), (std::vector<std::string>{"a", "a"}));
}

TEST(GroundReaders, ThreadArtifactsAreOrderedBySentTimeText) {
  ThreadArtifactGroups groups;
  groups.put("t2", {{"late", "2024-03-02T09:00:00.000Z"}, {"early", "2024-03-01T23:00:00.000Z"}, {"unsent", ""},
                    {"early-twin", "2024-03-01T23:00:00.000Z"}});
  groups.put("t1", {{"only", "2024-01-01T00:00:00.000Z"}});
  ThreadArtifactOrder ordered = order_thread_artifacts(groups);
  EXPECT_EQ(ordered.entries(), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                   {"t2", {"unsent", "early", "early-twin", "late"}}, {"t1", {"only"}}}));
}

}  // namespace
}  // namespace ovik_kl::d2
