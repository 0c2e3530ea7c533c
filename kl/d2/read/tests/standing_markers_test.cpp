/*
 * Compares the marker index that a cache keeps with a plain fold over the log's marker rows, after
 * each change of markers or merges. One cache and one set of mail lists live through all the
 * steps, so a change they fail to follow shows up as a difference. The steps build on each other:
 * merges join slugs, replaced rows change what a slug holds, and a voided merge splits slugs
 * again. Some steps also pin the mails of one slug to fixed values.
 */
#include "kl/d2/read/standing_markers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/marker_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::MarkerFixture;
using testing::put_marker;
using testing::put_merge;
using testing::TestRuntime;

// Keeps first-seen order and drops empty and repeated texts. The order matters because the lists
// are compared as vectors.
void markers_test_append(std::vector<std::string>& list, const std::string& text) {
  if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// The identities as one fold over every current marker row in order gives them.
std::vector<KnownIdentity> markers_test_fold(const core::fsl::FslLog& log, const VocabFold& merges) {
  // One entry per row key, so a marker that was written again is folded once.
  core::OrderedTextMap<core::fsl::SharedRow> rows;
  for (const core::fsl::SharedRow& row : core::fsl::rows_of_schema(log.index(), "identity-marker"))
    rows.put(core::fsl::row_field_text(*row, "_key"), row);
  core::OrderedTextMap<KnownIdentity> groups;
  for (const auto& [key, row] : rows.entries()) {
    const std::string slug = core::fsl::row_field_text(*row, "slug");
    if (slug.empty()) continue;
    // Rows are grouped by the slug their merges lead to: once ana-old is merged into ana, both
    // rows land in the group "ana".
    const std::string root = vocab_canonical(merges, slug);
    const std::string label = core::fsl::row_field_text(*row, "label");
    KnownIdentity& group = groups.slot(root);
    group.slug = root;
    // Kind and label come from the root's own marker. A merged marker adds its label to the
    // aliases, so when ana's own label is empty, "Ana R." from ana-old is an alias and does not
    // become the group's label.
    if (slug == root) {
      group.entity_kind = core::fsl::row_field_text(*row, "entity_kind");
      if (!label.empty()) group.label = label;
    }
    markers_test_append(group.aliases, label);
    if (js::ValueView aliases = row->if_contains("aliases"); aliases != nullptr && aliases->is_array())
      for (const std::string& alias : alias_labels(aliases->get_array())) markers_test_append(group.aliases, alias);
    if (js::ValueView handles = row->if_contains("handles"); handles != nullptr && handles->is_array())
      for (const std::string& handle : js::js_to_strings(handles->get_array()))
        markers_test_append(group.handles, handle);
  }
  std::vector<KnownIdentity> identities;
  for (const auto& [root, group] : groups.entries()) identities.push_back(group);
  // Each group has its own slug, so this sort gives one fixed order, and the comparison does not
  // depend on the order in which groups arose.
  std::ranges::sort(identities, [](const KnownIdentity& a, const KnownIdentity& b) { return a.slug < b.slug; });
  return identities;
}

std::vector<KnownIdentity> markers_test_sorted(std::span<const KnownIdentity> kept) {
  std::vector<KnownIdentity> identities(kept.begin(), kept.end());
  std::ranges::sort(identities, [](const KnownIdentity& a, const KnownIdentity& b) { return a.slug < b.slug; });
  return identities;
}

// The index answers with a set, so the refs are sorted as text. For m1 to m6 that is also the
// order in which the mails were sent.
std::vector<std::string> markers_test_refs(const StandingMarkerIndex& index, std::vector<std::string> slugs) {
  TextSet wanted(slugs.begin(), slugs.end());
  TextSet refs = index.refs_of(wanted);
  std::vector<std::string> sorted(refs.begin(), refs.end());
  std::ranges::sort(sorted);
  return sorted;
}

TEST(StandingMarkers, TheKeptIdentitiesAreTheFoldOfEveryMarkerInOrder) {
  TestRuntime rt({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "PROSPECT_V1"});
  // The owner's handles match the acme marker's, and ana's apart from letter case, which gives the
  // owner_slugs comparison something to find.
  testing::put_row(rt, "d2:prospect:box", "prospect", R"({"name":"Owner","handles":["Ana@Acme.com","desk@acme.com"]})");
  auto marker = [&rt](std::string slug, std::string label, std::vector<std::string> handles,
                      std::vector<std::string> aliases, std::vector<std::string> refs, std::string kind = "person") {
    put_marker(rt, MarkerFixture{.slug = std::move(slug),
                                 .label = std::move(label),
                                 .entity_kind = std::move(kind),
                                 .handles = std::move(handles),
                                 .aliases = std::move(aliases),
                                 .refs = std::move(refs)});
  };
  StandingMarkerCache cache;
  // Kept across the steps: each slug's marked mails newest first must follow every
  // change of the markers. Mail mN was sent at minute N.
  MarkedMailLists lists;
  // The time is cut from the ref, so "m3" was sent at 00:03. Refs must be one letter and one digit
  // for this to give a valid time. The generation stays 1 because the sent times do not change
  // between steps.
  const MarkedMailLists::SentTimes sent{
      .generation = 1, .of = [](const std::string& ref) { return "2024-01-01T00:0" + ref.substr(1) + ":00.000Z"; }};
  auto check = [&](std::string_view step) {
    SCOPED_TRACE(step);
    // Merges are loaded again at each step, because a new or voided merge changes the grouping
    // without any marker row changing.
    const VocabFold merges = load_identity_merges(rt.log());
    const StandingMarkerIndex& kept = cache.current(rt.log(), merges);
    EXPECT_EQ(markers_test_sorted(kept.identities()), markers_test_fold(rt.log(), merges));
    EXPECT_EQ(kept.owner_slugs(prospects_by_handle(rt.log())), identity_marker_records(rt.log()));
    // Slugs that were merged away are asked for too, so the mail lists must agree with refs_of for
    // them as well as for the roots.
    for (const std::string slug : {"ana", "ana-old", "bo", "acme"}) {
      SCOPED_TRACE(slug);
      std::vector<std::string> newest_first = markers_test_refs(kept, {slug});
      // Ascending refs are oldest first, so reversing them gives the newest-first order the lists
      // must have.
      std::ranges::reverse(newest_first);
      std::vector<std::string> listed;
      for (const MarkedMailLists::Mail& mail : lists.of(kept, slug, sent, nullptr, nullptr)) {
        EXPECT_EQ(mail.sent, sent.of(mail.ref));
        listed.push_back(mail.ref);
      }
      EXPECT_EQ(listed, newest_first);
    }
    // Returned so that a step can pin exact refs. The checks above compare computed results with
    // each other, and this one compares with known values.
    return markers_test_refs(kept, {"ana"});
  };

  marker("ana", "Ana Ruiz", {"ana@acme.com"}, {}, {"m1"});
  marker("ana-old", "A. Ruiz", {"ana@old.example"}, {"Annie"}, {"m2"});
  check("first markers");
  put_merge(rt, "ana-old", "ana");
  // m1 comes from ana's own marker and m2 from the merged ana-old.
  EXPECT_EQ(check("a merge joins the old marker to ana"), (std::vector<std::string>{"m1", "m2"}));
  marker("bo", "Bo Kim", {}, {}, {"m3"});
  marker("acme", "Acme", {"desk@acme.com"}, {}, {"m4"}, "org");
  check("new keys fold in last");
  // Replaced rows: the old marker's row names a new label and handle, ana's own marker
  // loses its label, and bo's row moves it under ana.
  marker("ana-old", "Ana R.", {"ana@new.example"}, {}, {"m5"});
  // A newer row replaces the refs of its key. m2 was named by the earlier ana-old row alone and
  // drops out, leaving m1 and m6 from ana and m5 from ana-old.
  marker("ana", "", {"ana@acme.com"}, {}, {"m1", "m6"});
  EXPECT_EQ(check("replaced rows fold again"), (std::vector<std::string>{"m1", "m5", "m6"}));
  put_merge(rt, "bo", "ana");
  check("a second merge");
  // The last argument voids the merge. ana-old takes m5 away with it, while bo stays merged and
  // still brings m3.
  put_merge(rt, "ana-old", "ana", "", true);
  EXPECT_EQ(check("a voided merge splits them again"), (std::vector<std::string>{"m1", "m3", "m6"}));
}

}  // namespace
}  // namespace ovik_kl::d2
