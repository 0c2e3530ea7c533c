#include "kl/d2/identity/marker_resolution.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "kl/d2/tests/support/marker_records.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::marker_record;

/// Two people, an organisation with an alias, two people on one desk address, two
/// markers with the same person name, and a marker merged away.
MarkerIndex sample_index() {
  MarkerIndex index;
  for (MarkerRecord record : {
           marker_record("ilse-varga", "Ilse Varga", EntityKind::person, {"ilse@brindle.io"}),
           marker_record("oren-talby", "Oren Talby", EntityKind::person, {"oren@brindle.io"}),
           marker_record("brindle", "Brindle", EntityKind::org, {"team@brindle.io"}, {"Brindle Labs"}),
           marker_record("quarry", "Quarry Works", EntityKind::org),
           marker_record("desk-one", "Desk One", EntityKind::person, {"desk@brindle.io"}),
           marker_record("desk-two", "Desk Two", EntityKind::person, {"desk@brindle.io"}),
           marker_record("a-lee-1", "Ann Lee", EntityKind::person),
           marker_record("a-lee-2", "Ann B. Lee", EntityKind::person),
           marker_record("ilse-old", "Ilse V", EntityKind::person, {"old@brindle.io"}),
       }) {
    std::string slug = record.slug;
    index.markers.put(std::move(slug), std::move(record));
  }
  index.merges.put("ilse-old", "ilse-varga");
  return index;
}

/// Ilse Varga and Oren Talby both write from the desk address, so it is shared and both
/// are shared names; Ilse also writes from her own address.
IdentityAddressEvidence shared_desk_evidence() {
  return identity_address_evidence({
      {"mail-1", "From: \"Ilse Varga\" <desk@brindle.io>\nTo: \"Ilse Varga\" <ilse@brindle.io>\n\nbody"},
      {"mail-2", "From: Oren Talby <desk@brindle.io>\nTo: pat@brindle.io\n\nbody"},
  });
}

TEST(ResolveMarker, FirstDecidingRuleWins) {
  const MarkerIndex index = sample_index();
  const IdentityAddressEvidence evidence = shared_desk_evidence();
  core::OrderedTextSet known;
  for (const char* slug : {"ilse-varga", "ilse-old", "oren-talby"}) known.insert(slug);

  struct Case {
    const char* name;
    MarkerCandidate candidate;
    MarkerResolution expected;
  };
  const Case cases[] = {
      {"two handles held by two markers split, slugs in order",
       {"Someone Else", {"oren@brindle.io", "ilse@brindle.io"}, std::nullopt, EntityKind::person},
       HandleSplit{{"ilse-varga", "oren-talby"}}},
      {"a handle held by two compatible markers is no evidence",
       {"Nobody Here", {"desk@brindle.io"}, std::nullopt, EntityKind::person},
       NewMarker{}},
      {"a person does not join an org by handle",
       {"Zed Quill", {"team@brindle.io"}, std::nullopt, EntityKind::person},
       NewMarker{}},
      {"an other mention joins any kind by handle",
       {"team desk", {"team@brindle.io"}, std::nullopt, EntityKind::other},
       AdoptMarker{"brindle"}},
      {"a merged-away marker's handle is no evidence",
       {"Vera Stone", {"old@brindle.io"}, std::nullopt, EntityKind::person},
       NewMarker{}},
      {"same_as names its marker through the merges",
       {"Ilse M. Varga", {}, std::string("ilse-old"), EntityKind::person},
       AdoptMarker{"ilse-varga"}},
      {"same_as outside KNOWN falls through",
       {"I. Varga", {}, std::string("brindle"), EntityKind::person},
       NewMarker{}},
      {"same_as of another kind falls through to the slug rule",
       {"Ilse Varga", {}, std::string("ilse-varga"), EntityKind::org},
       KindCollision{"ilse-varga", EntityKind::person}},
      {"an other mention on a person's slug adopts it",
       {"Ilse Varga", {}, std::nullopt, EntityKind::other},
       AdoptMarker{"ilse-varga"}},
      {"two live markers with the same person name: no single match",
       {"Ann Lee", {}, std::nullopt, EntityKind::person},
       NewMarker{}},
      {"an org label with a dropped ending folds onto the org",
       {"Quarry Works io", {}, std::nullopt, EntityKind::org},
       AdoptMarker{"quarry"}},
      {"an org matches an alias label by fold",
       {"Brindle Labs, Inc.", {}, std::nullopt, EntityKind::org},
       AdoptMarker{"brindle"}},
      {"an other mention without a slug match is new",
       {"Ann Lee", {}, std::nullopt, EntityKind::other},
       NewMarker{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_marker(c.candidate, index, index.merges, known, &evidence), c.expected) << c.name;
  }
}

// The index keeps the forms of the names it compared, per name text: a mention asked
// again after the markers changed is placed by the markers as they now stand.
TEST(ResolveMarker, AMentionAskedAgainMeetsTheMarkersAsTheyNowStand) {
  MarkerIndex index = sample_index();
  const core::OrderedTextSet known;
  const MarkerCandidate teo{"Teo Varga", {}, std::nullopt, EntityKind::person};
  EXPECT_EQ(resolve_marker(teo, index, index.merges, known, nullptr), MarkerResolution(NewMarker{}));

  add_marker_alias(*index.markers.find("ilse-varga"), "Teo Varga", "mail-3", "Teo Varga here", "mail-3");
  EXPECT_EQ(resolve_marker(teo, index, index.merges, known, nullptr), MarkerResolution(AdoptMarker{"ilse-varga"}));

  index.markers.put("teo-quill", marker_record("teo-quill", "Teo Q. Varga", EntityKind::person));
  EXPECT_EQ(resolve_marker(teo, index, index.merges, known, nullptr), MarkerResolution(NewMarker{}));

  const MarkerCandidate works{"Quarry Works io", {}, std::nullopt, EntityKind::org};
  EXPECT_EQ(resolve_marker(works, index, index.merges, known, nullptr), MarkerResolution(AdoptMarker{"quarry"}));
  index.markers.find("quarry")->entity_kind = EntityKind::person;
  EXPECT_EQ(resolve_marker(works, index, index.merges, known, nullptr), MarkerResolution(NewMarker{}));
}

TEST(ResolveMarker, SharedNamesKeepSameAsFromJoiningADifferentPerson) {
  const MarkerIndex index = sample_index();
  const IdentityAddressEvidence evidence = shared_desk_evidence();
  core::OrderedTextSet known;
  known.insert("ilse-varga");
  // Oren is a shared name and not the same name as Ilse: same_as is not taken, and the
  // slug rule places the mention on Oren's own marker.
  const MarkerCandidate oren{"Oren Talby", {}, std::string("ilse-varga"), EntityKind::person};
  EXPECT_EQ(resolve_marker(oren, index, index.merges, known, &evidence), MarkerResolution(AdoptMarker{"oren-talby"}));
  // Without evidence the same mention follows same_as.
  EXPECT_EQ(resolve_marker(oren, index, index.merges, known, nullptr), MarkerResolution(AdoptMarker{"ilse-varga"}));
}

TEST(CandidateHandles, SharedAddressesAndOtherPeoplesAddressesAreDropped) {
  const IdentityAddressEvidence evidence = shared_desk_evidence();
  ASSERT_EQ(evidence.shared_addresses.texts(), std::vector<std::string>{"desk@brindle.io"});

  struct Case {
    const char* label;
    std::vector<std::string> handles;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      // The shared desk is dropped; Ilse's own address is shown under Ilse's name, a
      // shared name that is not Oren's, so Oren cannot bring it.
      {"Oren Talby", {"desk@brindle.io", "ilse@brindle.io", "oren@brindle.io"}, {"oren@brindle.io"}},
      // Ilse keeps her own address, as given (not canonicalised).
      {"Ilse Varga", {"Ilse@Brindle.io", "desk@brindle.io"}, {"Ilse@Brindle.io"}},
      // Only person names are checked.
      {"Oren", {"desk@brindle.io", "ilse@brindle.io"}, {"desk@brindle.io", "ilse@brindle.io"}},
      {"desk@brindle.io", {"desk@brindle.io"}, {"desk@brindle.io"}},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_handles(evidence, c.label, c.handles), c.kept) << c.label;

  // Without shared addresses nothing is dropped.
  const IdentityAddressEvidence plain =
      identity_address_evidence({{"mail-3", "From: \"Ilse Varga\" <ilse@brindle.io>\n\nbody"}});
  const std::vector<std::string> handles = {"ilse@brindle.io"};
  EXPECT_EQ(candidate_handles(plain, "Oren Talby", handles), handles);
}

TEST(RecordsHoldingText, NeedsTheHandleAndACompatibleKind) {
  const MarkerRecord records[] = {
      marker_record("org", "Org", EntityKind::org, {"desk@example.com"}),
      marker_record("person", "Person", EntityKind::person, {"desk@example.com"}),
      marker_record("other", "Other", EntityKind::other, {"desk@example.com", "x@example.com"}),
      marker_record("elsewhere", "Elsewhere", EntityKind::person, {"else@example.com"}),
  };
  std::vector<const MarkerRecord*> pointers;
  for (const MarkerRecord& record : records) pointers.push_back(&record);
  const std::span<const MarkerRecord* const> all(pointers);
  struct Case {
    EntityKind party;
    std::vector<std::string> slugs;
  };
  const Case cases[] = {
      {EntityKind::person, {"person", "other"}},
      {EntityKind::org, {"org", "other"}},
      {EntityKind::other, {"org", "person", "other"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> slugs;
    for (const MarkerRecord* record : records_holding_text(all, "desk@example.com", c.party)) {
      slugs.push_back(record->slug);
    }
    EXPECT_EQ(slugs, c.slugs) << static_cast<int>(c.party);
  }
  EXPECT_TRUE(records_holding_text(all, "DESK@example.com", EntityKind::other).empty());
}

}  // namespace
}  // namespace ovik_kl::d2
