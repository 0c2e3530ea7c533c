/*
 * Checks which rows count as tombstones and how served projects become realm entries. The first
 * test hands stored rows straight to the key collector. The second puts rows in a ledger, folds
 * its log into surface state, builds the served projection from that and compares the realm list
 * as JSON text, so both field set and order are pinned.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kl/d2/served/served_view.hpp"
#include "kl/d2/served/surface_state.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/reader_fixtures.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

core::fsl::SharedRow tombstone_fixture_row(std::string_view text) {
  return core::fsl::make_stored_row(testing::object_of(text));
}

TEST(ServedTombstonedKeys, OnlyTheJsonTrueCountsAndEachKeyOnce) {
  // Three rows share one key with true, false, true, and the set holds that key once. The string
  // "true", the number 1 and a missing field each leave their key out, so a loose truthiness check
  // would break this test.
  const std::vector<core::fsl::SharedRow> rows = {
      tombstone_fixture_row(R"({"_key":"d2:article:a","tombstoned":true})"),
      tombstone_fixture_row(R"({"_key":"d2:article:a","tombstoned":false})"),
      tombstone_fixture_row(R"({"_key":"d2:article:a","tombstoned":true})"),
      tombstone_fixture_row(R"({"_key":"d2:article:text","tombstoned":"true"})"),
      tombstone_fixture_row(R"({"_key":"d2:article:one","tombstoned":1})"),
      tombstone_fixture_row(R"({"_key":"d2:article:none"})"),
  };
  const TextSet keys = tombstoned_keys(rows);
  EXPECT_EQ(keys, (TextSet{"d2:article:a"}));
}

TEST(ServedRealmEntries, EveryServedProjectIsACoreMemberOfTheBusinessMapAfterTheRowEntries) {
  testing::ReaderLedger ledger({"ARTICLE_V1", "REALM_MEMBERSHIP_V2", "PROJECT_MARKER_V2"});
  testing::accept_any_fields(ledger.runtime(), "article");
  // The text "true" is no tombstone: the article and its realm entry stay.
  ledger.put("article", 1, "d2:article:kept", R"({"slug":"kept","article":"x","tombstoned":"true"})");
  // Put before the harbor entry but expected after it: the row entries come out in the order of
  // their keys, d2:realm:harbor before d2:realm:kept, not in the order of writing.
  ledger.put("realm-membership", 2, "d2:realm:kept",
             R"({"unit_ref":"d2:article:kept","unit_kind":"article","realm":"business-ground","member":true,)"
             R"("score":1,"status":"core","border_test":"b","rationale":"r","worker_provider":"w"})");
  // This row excludes the same unit_ref that the harbor project gets an entry for. Both must
  // appear in the result, the row's as stored and the project's as a core member, so the added
  // entries neither replace nor merge with stored ones.
  ledger.put("realm-membership", 2, "d2:realm:harbor",
             R"({"unit_ref":"d2:project:harbor","unit_kind":"article","realm":"business-map","member":false,)"
             R"("score":0,"status":"excluded","border_test":"b","rationale":"r","worker_provider":"w"})");
  // The extra text is pasted in just before the closing brace, so it must be empty or begin with a
  // comma.
  auto project = [&](std::string_view slug, std::string_view extra = "") {
    ledger.put("project-marker", 2, "d2:project:" + std::string(slug),
               R"({"slug":")" + std::string(slug) +
                   R"(","label":"L","aliases":[],"source":"owner","status":"tracked")" + std::string(extra) + "}");
  };
  project("harbor");
  project("alpha");
  // A marker with merged_into is not served as a project of its own, so it also gets no realm
  // entry.
  project("folded", R"(,"merged_into":"alpha")");

  core::KlRuntime& runtime = ledger.runtime().runtime();
  const ServedView view = build_served_projection(surface_state_of_rows(runtime.log->rows()), runtime);
  std::vector<std::string> project_slugs;
  for (const SurfaceProject& served : view.projects) project_slugs.push_back(served.slug);
  ASSERT_EQ(project_slugs, (std::vector<std::string>{"alpha", "harbor"}));

  boost::json::array realm;
  for (const SurfaceRealmDecision& entry : view.realm) realm.emplace_back(surface_json(entry));
  // The score, border_test, rationale and worker_provider values of the stored rows do not reach
  // the JSON.
  EXPECT_EQ(js::js_stringify(boost::json::value(std::move(realm))),
            R"([{"unit_ref":"d2:project:harbor","unit_kind":"article","realm":"business-map","member":false,"status":"excluded"},)"
            R"({"unit_ref":"d2:article:kept","unit_kind":"article","realm":"business-ground","member":true,"status":"core"},)"
            R"({"unit_ref":"d2:project:alpha","unit_kind":"project","realm":"business-map","member":true,"status":"core"},)"
            R"({"unit_ref":"d2:project:harbor","unit_kind":"project","realm":"business-map","member":true,"status":"core"}])");

  // With no projects the list stays as it was, here empty.
  std::vector<SurfaceRealmDecision> none;
  append_project_realm_entries(none, {});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace ovik_kl::d2
