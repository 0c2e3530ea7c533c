#include "kl/d2/read/known_view_keeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/read/marker_fold.hpp"
#include "kl/d2/read/read_stages.hpp"
#include "kl/d2/tests/support/read_stage_fixtures.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::marker;

// The view as its lookups see it: sorted members, carriers without the empty sets.
struct KeeperMembers {
  std::vector<std::string> known;
  std::map<std::string, std::vector<std::string>> carriers;
  std::vector<std::pair<std::string, std::vector<std::string>>> owners;
  std::vector<std::pair<std::string, std::string>> merges;
  bool operator==(const KeeperMembers&) const = default;
};

KeeperMembers keeper_members(const KnownView& view) {
  KeeperMembers members;
  members.known = view.known.texts();
  std::ranges::sort(members.known);
  for (const auto& [slug, carriers] : view.alias_index.entries()) {
    if (carriers.empty()) continue;
    std::vector<std::string> sorted = carriers.texts();
    std::ranges::sort(sorted);
    members.carriers[slug] = sorted;
  }
  for (const AddressOwner& owner : view.address_owners) {
    if (owner.addresses.empty()) continue;
    std::vector<std::string> addresses = owner.addresses.texts();
    std::ranges::sort(addresses);
    members.owners.emplace_back(owner.slug, addresses);
  }
  std::ranges::sort(members.owners);
  for (const auto& [from, to] : view.merges.entries()) members.merges.emplace_back(from, to);
  return members;
}

TEST(KnownViewKeeper, FollowsTheMarkersAsAFreshViewWouldSeeThem) {
  MarkerIndex index;
  index.markers.put("ann-lee", marker("ann-lee", "Ann Lee", EntityKind::person, {"ann@lee.example"}, 2));
  index.markers.put("bo-kim", marker("bo-kim", "Bo Kim", EntityKind::person, {"bo@kim.example"}, 1));
  index.markers.put("dee-wu", marker("dee-wu", "Dee Wu", EntityKind::person, {}, 1));
  const std::vector<std::string> names{"Ann Lee", "Annie", "ann@lee.example", "bo@kim.example", "Bo Kim",
                                       "Dee Wu",  "Cy",    "cy@park.example", "shared@desk.example"};

  // Each step changes the index the way the read's applies do (a record changed in place
  // is noted changed); after each the kept view must hold what a fresh one holds and
  // answer every name alike.
  const std::vector<std::function<void()>> steps{
      [] {},
      [&] {
        add_marker_alias(*index.markers.find("ann-lee"), "Annie", "d2:artifact:r1", "Annie", "d2:artifact:r1");
        note_marker_changed(index, "ann-lee");
      },
      [&] {
        index.markers.find("dee-wu")->refs.insert("d2:artifact:r7");
        note_marker_changed(index, "dee-wu");
      },
      [&] {
        index.markers.find("ann-lee")->handles.insert("shared@desk.example");
        note_marker_changed(index, "ann-lee");
        index.markers.find("bo-kim")->handles.insert("shared@desk.example");
        note_marker_changed(index, "bo-kim");
      },
      [&] { index.merges.put("bo-kim", "ann-lee"); },
      [&] { index.markers.put("cy-park", marker("cy-park", "Cy", EntityKind::person, {"cy@park.example"}, 1)); },
      [&] { index.merges.erase("bo-kim"); },
      [&] { index.markers.erase("ann-lee"); },
      [&] { index.markers.put("ann-lee", marker("ann-lee", "Ann Lee", EntityKind::person, {}, 1)); },
  };
  KnownViewKeeper keeper;
  for (std::size_t step = 0; step < steps.size(); ++step) {
    SCOPED_TRACE(step);
    steps[step]();
    const KnownView& kept = keeper.current(index);
    const KnownView fresh = marker_known_view(index);
    EXPECT_EQ(keeper_members(kept), keeper_members(fresh));
    for (const std::string& name : names) EXPECT_EQ(known_slug_for(kept, name), known_slug_for(fresh, name)) << name;
  }
}

TEST(KnownCandidateIndex, FindsTheKnownEntriesThatTestingEveryMarkerFinds) {
  MarkerIndex index;
  index.markers.put("ann-lee", marker("ann-lee", "Ann Lee", EntityKind::person, {"ann@lee.example"}, 2));
  index.markers.put("bo-kim", marker("bo-kim", "Bo Kim", EntityKind::person, {"bo@kim.example"}, 3));
  index.markers.put("brindle", marker("brindle", "Brindle Corp", EntityKind::org, {}, 1));
  index.markers.put("io", marker("io", "Io Co", EntityKind::org, {}, 1));
  index.markers.find("brindle")->contains.insert("bo-kim");
  AddressSet addresses{"bo@kim.example"};
  core::OrderedTextSet slugs;
  slugs.insert("cy-park");
  const std::string text = "Lee met the Brindle team; Park and Io joined. Wu wrote to Kim.";

  const std::vector<std::function<void()>> steps{
      [] {},
      [&] { index.markers.put("cy-park", marker("cy-park", "Cy Park", EntityKind::person, {}, 1)); },
      [&] {
        add_marker_alias(*index.markers.find("bo-kim"), "Robert Wu", "d2:artifact:r1", "Robert Wu", "d2:artifact:r1");
        note_marker_changed(index, "bo-kim");
      },
      [&] {
        index.markers.find("ann-lee")->handles.insert("bo@kim.example");
        note_marker_changed(index, "ann-lee");
      },
      [&] {
        index.markers.put("acme", marker("acme", "Acme", EntityKind::org, {}, 1));
        index.markers.find("acme")->contains.insert("bo-kim");
      },
      [&] { index.merges.put("ann-lee", "bo-kim"); },
      [&] {
        index.markers.find("cy-park")->entity_kind = EntityKind::other;
        note_marker_changed(index, "cy-park");
      },
      [&] { index.markers.erase("brindle"); },
      [&] { index.merges.erase("ann-lee"); },
  };
  KnownCandidateIndex filed;
  for (std::size_t step = 0; step < steps.size(); ++step) {
    SCOPED_TRACE(step);
    steps[step]();
    const std::vector<const MarkerRecord*> live = live_marker_records(index.markers, index.merges);
    const KnownSelection everyone =
        select_known_entries(std::span<const MarkerRecord* const>(live), addresses, text, slugs);

    ASSERT_TRUE(filed.update(index, index.name_forms));
    core::OrderedTextSet tokens;
    for (const std::string& token : name_tokens(text)) tokens.insert(token);
    const std::vector<const MarkerRecord*> candidates = filed.candidates(index, addresses, tokens, slugs);
    const std::vector<const MarkerRecord*> organisations = filed.organisations(index);
    const KnownSelection looked_up =
        select_known_entries(std::span<const MarkerRecord* const>(candidates), addresses, text, slugs,
                             &index.name_forms, std::span<const MarkerRecord* const>(organisations));
    EXPECT_EQ(looked_up.entries, everyone.entries);
    EXPECT_EQ(looked_up.left_out, everyone.left_out);

    // The holders of an address, in slug order, are the live markers listing it.
    std::vector<std::string> holders;
    const std::vector<std::string> wanted{"bo@kim.example"};
    for (const MarkerRecord* record : filed.holders(index, wanted)) holders.push_back(record->slug);
    std::vector<std::string> listing;
    for (const MarkerRecord* record : live)
      if (record->handles.contains("bo@kim.example")) listing.push_back(record->slug);
    EXPECT_EQ(holders, listing);
  }
}

}  // namespace
}  // namespace ovik_kl::d2
