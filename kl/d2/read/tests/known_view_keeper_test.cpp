/*
 * Checks that results kept across changes to a marker index equal results built from scratch over
 * the same index. Each of the three tests runs a list of steps; a step changes the index, then the
 * kept objects are brought up to date and compared with a fresh view, a selection over every live
 * marker, or a copy of the index. A step that edits a marker in place by hand calls
 * note_marker_changed before the comparison, while putting or erasing entries comes with no note.
 * The first two tests make their edits by hand; the last runs the read's own writers, whose steps
 * build on each other.
 */
#include "kl/d2/read/known_view_keeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kl/d2/identity/answer_markers.hpp"
#include "kl/d2/identity/header_markers.hpp"
#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/identity/marker_resolution.hpp"
#include "kl/d2/read/marker_fold.hpp"
#include "kl/d2/read/read_stages.hpp"
#include "kl/d2/tests/support/marker_lines.hpp"
#include "kl/d2/tests/support/read_stage_fixtures.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::marker;

// The view as its lookups see it: sorted members, carriers without the empty sets.
struct KeeperMembers {
  // Sorted, since a kept view may have gathered the same names in another order than a fresh one.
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
    // A slug whose carriers are all gone and a slug that was never filed count as the same, so
    // both compare as absent.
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
  // Annie, Cy and the last two addresses belong to no marker at first, so their answers are
  // compared before a step adds them as well as after.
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
        // Gives one address to two people, so the answer for a contested address is compared too.
        // Both edits are in place, and each slug is noted for itself.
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
  // One keeper lives through all nine steps, so each comparison rests on what earlier steps left
  // in it. The last two steps erase ann-lee and put a new record under the same slug without
  // address or added alias, and the kept view must not go on answering from the old one.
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
  // Ties bo-kim to an organisation the text names, so a selection may depend on containment as
  // well as on names, addresses and slugs.
  index.markers.find("brindle")->contains.insert("bo-kim");
  AddressSet addresses{"bo@kim.example"};
  core::OrderedTextSet slugs;
  // Asked for before its marker exists: the second step adds cy-park, and the slug must then find
  // it.
  slugs.insert("cy-park");
  // Uses single words of longer names, one of them with two letters: Lee, Park and Kim are family
  // names, Io is the start of Io Co. Wu is in no name until Robert Wu is added to bo-kim.
  const std::string text = "Lee met the Brindle team; Park and Io joined. Wu wrote to Kim.";

  const std::vector<std::function<void()>> steps{
      [] {},
      [&] { index.markers.put("cy-park", marker("cy-park", "Cy Park", EntityKind::person, {}, 1)); },
      [&] {
        add_marker_alias(*index.markers.find("bo-kim"), "Robert Wu", "d2:artifact:r1", "Robert Wu", "d2:artifact:r1");
        note_marker_changed(index, "bo-kim");
      },
      [&] {
        // Two markers now list the wanted address, so holders has to give both.
        index.markers.find("ann-lee")->handles.insert("bo@kim.example");
        note_marker_changed(index, "ann-lee");
      },
      [&] {
        index.markers.put("acme", marker("acme", "Acme", EntityKind::org, {}, 1));
        // acme is new since the last update, so filling contains right after the put takes no
        // note. The text does not name it; its one tie is to bo-kim.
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

    // Has to come after the step and before candidates, organisations and holders, which read what
    // it files.
    ASSERT_TRUE(filed.update(index, index.name_forms));
    core::OrderedTextSet tokens;
    for (const std::string& token : name_tokens(text)) tokens.insert(token);
    const std::vector<const MarkerRecord*> candidates = filed.candidates(index, addresses, tokens, slugs);
    const std::vector<const MarkerRecord*> organisations = filed.organisations(index);
    // Candidates replace the full list, and the organisations come beside them: acme contains
    // bo-kim, yet no word of the text, address or slug leads to it.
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


// ---- Every writer of the read's markers, against everything kept from them ------------

const std::string kKeptMail =
    "From: Oren Talby <oren@brindle.io>\n"
    "To: Dana Moss <dana@quarry.example>, Vera Old <vera@old.example>\n"
    "Subject: Quarry budget\n"
    "\n"
    "Hi Dana, Pat Reyes (pat@brindle.io) signs as Patrick Reyes on the invoices of Hollow Stone for the quarry "
    "budget this spring.\n";

/// Settles the labels as the read's deferred mint does, on the index and on a copy of it
/// (a copy starts a history of its own, so everything in it is settled afresh); both
/// must come out alike.
void expect_settled_as_afresh(core::KlRuntime& runtime, MarkerIndex& index) {
  // The copy is taken before either mint, so both settle the same state; a copy made later would
  // already have its labels settled by the kept history, and the comparison would prove little. A
  // failed ASSERT leaves only this helper, and the calling loop goes on.
  MarkerIndex afresh = index;
  ASSERT_TRUE(mint_identity_markers(runtime, afresh, "openai"));
  ASSERT_TRUE(mint_identity_markers(runtime, index, "openai"));
  EXPECT_EQ(index.markers.entries(), afresh.markers.entries());
}

// The read's writers change one index step by step, each as the read calls it, while
// the lookup, the label settle, the known-name view and the KNOWN candidates are kept
// across the steps; after each step every kept result is the one built afresh over the
// index as it stands. Each writer's step changes what some kept result depends on (an
// address, a name, the label its aliases choose), so a writer that changed a marker
// without noting it would leave one of them behind.
TEST(KeptMarkerViews, EveryWriterOfTheReadLeavesThemAsAFreshBuildWouldBe) {
  testing::TestRuntime rt({"ABSTENTION_V1", "ABSTENTION_RETRY_V1", "IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1"});
  core::KlRuntime& runtime = rt.runtime();
  MarkerIndex index;
  index.writes_deferred = true;
  index.markers.put("ilse-varga", marker("ilse-varga", "Ilse Varga", EntityKind::person, {"ilse@brindle.io"}, 2));
  index.markers.put("oren-talby", marker("oren-talby", "Oren Talby", EntityKind::person, {}, 1));
  index.markers.put("pat-reyes", marker("pat-reyes", "Pat Reyes", EntityKind::person, {}, 1));
  // One name backed by two refs. When p-reyes is folded into pat-reyes at the end, this name
  // becomes the master's label, so the merge moves a label and not just an alias.
  MarkerRecord short_name = marker("p-reyes", "P. Reyes", EntityKind::person, {}, 3);
  add_marker_alias(short_name, "P. Reyes", "d2:artifact:r1", "P. Reyes", "d2:artifact:r1");
  add_marker_alias(short_name, "P. Reyes", "d2:artifact:r2", "P. Reyes", "d2:artifact:r2");
  index.markers.put("p-reyes", std::move(short_name));
  index.markers.put("brindle", marker("brindle", "Brindle Labs", EntityKind::org, {"team@brindle.io"}, 1));
  // Merged into a marker the index lacks; its one name sorts its evidence last.
  MarkerRecord merged_away;
  // "zz-ref" sorts after "mail-1", so once the mail's To line brings Vera Old, that name takes the
  // label from V. Old, as the last check shows.
  merged_away.slug = "vera-old";
  merged_away.label = "V. Old";
  merged_away.entity_kind = EntityKind::person;
  add_marker_alias(merged_away, "V. Old", "zz-ref", "V. Old", "zz-ref");
  index.markers.put("vera-old", std::move(merged_away));
  index.merges.put("vera-old", "vera-gone");

  const IdentityAddressEvidence evidence = identity_address_evidence({{"mail-1", kKeptMail}});
  MarkerSourceTexts sources{{"mail-1", kKeptMail}, {"prospect:me", "The work mailbox of the owner, Ilse Varga"}};
  GroundingTexts grounding(sources);
  core::OrderedTextSet named;
  // "Someone" says nothing about who is meant, so the first five can be resolved by address alone;
  // the other five carry no address and rest on the name.
  const std::vector<MarkerCandidate> mentions{
      {"Someone", {"ilse.home@brindle.io"}, std::nullopt, EntityKind::person},
      {"Someone", {"oren@brindle.io"}, std::nullopt, EntityKind::person},
      {"Someone", {"pat@brindle.io"}, std::nullopt, EntityKind::person},
      {"Someone", {"dana@quarry.example"}, std::nullopt, EntityKind::person},
      {"Someone", {"vera@old.example"}, std::nullopt, EntityKind::person},
      {"Patrick Reyes", {}, std::nullopt, EntityKind::person},
      {"P. Reyes", {}, std::nullopt, EntityKind::person},
      {"Dana Moss", {}, std::nullopt, EntityKind::person},
      {"Hollow Stone", {}, std::nullopt, EntityKind::org},
      {"Vera Old", {}, std::nullopt, EntityKind::person},
  };
  const std::vector<std::string> names{"Ilse Varga", "ilse@brindle.io", "ilse.home@brindle.io", "oren@brindle.io",
                                       "Patrick Reyes", "P. Reyes", "pat@brindle.io", "Dana Moss", "Hollow Stone",
                                       "Vera Old"};
  // None of these is on a marker as loaded; the owner, header and answer steps add them one after
  // another, so the address lookups gain holders along the way.
  const AddressSet addresses{"ilse.home@brindle.io", "oren@brindle.io", "pat@brindle.io", "dana@quarry.example"};
  const std::string text = "Reyes and Moss wrote to Varga and Talby about Hollow Stone and Brindle.";
  core::OrderedTextSet tokens;
  for (const std::string& token : name_tokens(text)) tokens.insert(token);
  const core::OrderedTextSet no_slugs;

  const std::vector<std::pair<const char*, std::function<void()>>> writers{
      {"as loaded", [] {}},
      {"the owner seed joins the marker holding the owner's address",
       [&] {
         // The first address is already on ilse-varga, which leads to that marker; the second is
         // new and ends up in its handles.
         const std::vector<ProspectRecord> prospects{
             {"prospect:me", "", "", "", "", {"ilse@brindle.io", "ilse.home@brindle.io"}}};
         ASSERT_TRUE(owner_seed(runtime, "openai", prospects, sources, index, index.merges));
       }},
      {"the header lines adopt, mint and take a mention on a merged-away slug",
       [&] {
         // The three people in the header take three paths: Oren has a marker without an address,
         // Dana has no marker yet, and Vera's slug is merged away.
         ASSERT_TRUE(identity_header_marker(runtime, "openai", HeaderItem{"mail-1", kKeptMail}, index, index.merges,
                                            named, evidence));
       }},
      {"the answer adopts a mention with an address and a name, and mints an organisation",
       [&] {
         // Every quote is copied word for word from the mail, which is the text the grounding
         // holds for the cited ref.
         const json::object answer = testing::object_of(R"js({"markers": [
           {"label": "Pat Reyes", "entity_kind": "person", "cited_ref": "mail-1",
            "quote": "Pat Reyes (pat@brindle.io) signs as Patrick Reyes", "handles": ["pat@brindle.io"],
            "aliases": [{"text": "Patrick Reyes", "quote": "signs as Patrick Reyes on the invoices"}]},
           {"label": "Hollow Stone", "entity_kind": "org", "cited_ref": "mail-1",
            "quote": "the invoices of Hollow Stone for the quarry budget"}
         ]})js");
         ASSERT_TRUE(apply_markers_and_merges(runtime, index, "openai", evidence, grounding, "d2-identity-call-1", {},
                                              {}, answer, named));
       }},
      {"a mint that writes the markers changed so far",
       [&] { ASSERT_TRUE(flush_identity_markers(runtime, index, "openai")); }},
      {"a written merge folds a marker into its master (the merges read back from the ledger)",
       [&] {
         // Master first, then the marker folded into it. index.merges runs the other way, from the
         // folded slug to its master, which is why the check below looks for p-reyes as the key.
         PendingMerge merge{"pat-reyes", "p-reyes", "person-fold", "mail-1", "Pat Reyes",
                            MergeEvidence::label_fold, MergeRule::person_fold};
         auto merges = write_pending_merges(runtime, index, {merge});
         ASSERT_TRUE(merges);
         ASSERT_TRUE(merges->contains("p-reyes"));
         index.merges = std::move(*merges);
       }},
  };

  KnownViewKeeper keeper;
  KnownCandidateIndex filed;
  for (const auto& [step, write] : writers) {
    SCOPED_TRACE(step);
    write();
    // Settling can change labels, so it comes before the views and candidates are brought up to
    // date; done afterwards, the comparisons would run on labels about to change.
    expect_settled_as_afresh(runtime, index);

    const KnownView& kept = keeper.current(index);
    const KnownView fresh = marker_known_view(index);
    EXPECT_EQ(keeper_members(kept), keeper_members(fresh));
    for (const std::string& name : names) EXPECT_EQ(known_slug_for(kept, name), known_slug_for(fresh, name)) << name;

    const std::vector<const MarkerRecord*> live = live_marker_records(index.markers, index.merges);
    const KnownSelection everyone =
        select_known_entries(std::span<const MarkerRecord* const>(live), addresses, text, no_slugs);
    ASSERT_TRUE(filed.update(index, index.name_forms));
    const std::vector<const MarkerRecord*> candidates = filed.candidates(index, addresses, tokens, no_slugs);
    const std::vector<const MarkerRecord*> organisations = filed.organisations(index);
    EXPECT_EQ(select_known_entries(std::span<const MarkerRecord* const>(candidates), addresses, text, no_slugs,
                                   &index.name_forms, std::span<const MarkerRecord* const>(organisations))
                  .entries,
              everyone.entries);

    // Copied after the settling, so both sides resolve over equal markers; the copy starts without
    // the kept history, which leaves the lookup as the one thing that can differ.
    const MarkerIndex afresh = index;
    for (const MarkerCandidate& mention : mentions) {
      EXPECT_EQ(resolve_marker(mention, index, index.merges, no_slugs, &evidence),
                resolve_marker(mention, afresh, afresh.merges, no_slugs, &evidence))
          << mention.label << " " << (mention.handles.empty() ? "" : mention.handles.front());
    }
  }

  // The steps did what they are here for: every writer changed a marker it found.
  EXPECT_EQ(testing::marker_index_lines(index, testing::MarkerLineTail::aliases),
            (std::vector<std::string>{
                "ilse-varga Ilse Varga person [ilse@brindle.io;ilse.home@brindle.io;] [Ilse Varga;ilse@brindle.io;]",
                "oren-talby Oren Talby person [oren@brindle.io;] [Oren Talby;]",
                "pat-reyes P. Reyes person [pat@brindle.io;] [Pat Reyes;Patrick Reyes;P. Reyes;]",
                "p-reyes P. Reyes person [] [P. Reyes;]",
                "brindle Brindle Labs org [team@brindle.io;] [Brindle Labs;]",
                "vera-old Vera Old person [vera@old.example;] [V. Old;Vera Old;]",
                "dana-moss Dana Moss person [dana@quarry.example;] [Dana Moss;]",
                "hollow-stone Hollow Stone org [] [Hollow Stone;]",
            }));
}

}  // namespace
}  // namespace ovik_kl::d2
