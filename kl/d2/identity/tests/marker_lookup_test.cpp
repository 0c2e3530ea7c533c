/*
 * Checks that resolve_marker, which places a mention through an index, gives the same answer as a
 * plain walk over the live markers after the index has been changed. lookup_oracle_resolve is that
 * walk and keeps nothing between calls; lookup_expect_same sets the two answers side by side. The
 * small helpers between them change an index: adopting and adding an alias end with
 * note_marker_changed, while putting and merging leave it out. One test runs a fixed chain of
 * steps with written answers, the other draws its changes from a seeded generator.
 */
#include "kl/d2/identity/marker_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/identity/marker_resolution.hpp"
#include "kl/d2/identity/same_name.hpp"
#include "kl/d2/tests/support/marker_records.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// ---- The oracle: every rule as a walk over every live marker ---------------------------

bool lookup_oracle_any_name(const MarkerRecord& record, const std::function<bool(std::string_view)>& visit) {
  if (visit(record.label)) return true;
  for (const auto& [alias, evidence] : record.aliases.entries()) {
    if (visit(alias)) return true;
  }
  return false;
}

/// Places the mention by testing every live marker of the index, with the name forms
/// worked out afresh: what the look-up through the index must give.
MarkerResolution lookup_oracle_resolve(const MarkerCandidate& candidate, const MarkerIndex& index,
                                       const VocabFold& merges, const core::OrderedTextSet& known,
                                       const IdentityAddressEvidence* evidence) {
  std::vector<const MarkerRecord*> live;
  for (const auto& [slug, record] : index.markers.entries()) {
    // A marker the merges send elsewhere stays in the index but is not live: in the sample index
    // ilse-old is left out here. The pointers stay good because the index is const and unchanged
    // for the whole call.
    if (is_live_marker(merges, slug)) live.push_back(&record);
  }
  core::OrderedTextSet joined;
  for (const std::string& handle : candidate.handles) {
    const std::vector<const MarkerRecord*> holders =
        records_holding_text(std::span<const MarkerRecord* const>(live), handle, candidate.entity_kind);
    if (holders.size() == 1) joined.insert(holders.front()->slug);
  }
  if (joined.size() >= 2) {
    std::vector<std::string> slugs = joined.texts();
    std::sort(slugs.begin(), slugs.end(), [](const std::string& a, const std::string& b) { return js::js_less(a, b); });
    return HandleSplit{std::move(slugs)};
  }
  if (joined.size() == 1) return AdoptMarker{joined.texts().front()};

  // When same_as is not known, has no marker, or leads to one of another kind or with a name the
  // evidence does not allow, control drops to the slug rule below. The kind must be equal here,
  // where the slug rule accepts a compatible one.
  if (candidate.same_as && known.contains(*candidate.same_as)) {
    const std::string target = vocab_canonical(merges, *candidate.same_as);
    const MarkerRecord* standing = index.markers.find(target);
    if (standing != nullptr && standing->entity_kind == candidate.entity_kind &&
        shared_names_allow(evidence, candidate.label, standing->label)) {
      return AdoptMarker{target};
    }
  }
  // This rule settles the mention whenever a marker stands on the slug, so names are compared only
  // when none does. "Ilse Old" gives ilse-old, the merges turn that into ilse-varga, and an org
  // mention then collides with a person.
  const std::string slug = vocab_canonical(merges, marker_slug(candidate.label));
  if (const MarkerRecord* standing = index.markers.find(slug); standing != nullptr) {
    if (compatible_kinds(candidate.entity_kind, standing->entity_kind)) return AdoptMarker{slug};
    return KindCollision{slug, standing->entity_kind};
  }

  std::vector<const MarkerRecord*> matched;
  if (candidate.entity_kind == EntityKind::org) {
    const std::string folded = fold_name(candidate.label);
    // Without this return, a label that folds to nothing would match every live org with a name
    // that also folds to nothing.
    if (folded.empty()) return NewMarker{};
    for (const MarkerRecord* record : live) {
      if (record->entity_kind == EntityKind::org &&
          lookup_oracle_any_name(*record, [&](std::string_view name) { return fold_name(name) == folded; })) {
        matched.push_back(record);
      }
    }
  } else if (candidate.entity_kind == EntityKind::person) {
    const std::optional<PersonName> label = split_person_name(candidate.label);
    // From here on label holds a value, so a record's name that does not split is never compared
    // with another missing one.
    if (!label) return NewMarker{};
    for (const MarkerRecord* record : live) {
      if (record->entity_kind == EntityKind::person &&
          lookup_oracle_any_name(*record, [&](std::string_view name) {
            return same_split_person_name(label, split_person_name(name));
          })) {
        matched.push_back(record);
      }
    }
  }
  return single_match(matched);
}

// ---- Building and changing an index the way the read's writers do ----------------------

/// A record whose label is also its first alias, as the read's writers leave one.
MarkerRecord lookup_record(std::string slug, std::string label, EntityKind kind, std::vector<std::string> handles = {},
                           std::vector<std::string> aliases = {}) {
  aliases.insert(aliases.begin(), label);
  return testing::marker_record(std::move(slug), std::move(label), kind, std::move(handles), std::move(aliases));
}

// Puts a record under its own slug and does not call note_marker_changed, so the look-up has to
// find new markers unaided.
void lookup_put(MarkerIndex& index, MarkerRecord record) {
  // The slug is copied out first because the record is moved in the same call, and the order in
  // which arguments are evaluated is not fixed.
  std::string slug = record.slug;
  index.markers.put(std::move(slug), std::move(record));
}

/// A mention taken into a standing marker, as the answer and header steps take it.
void lookup_adopt(MarkerIndex& index, std::string_view slug, const MarkerCandidate& candidate) {
  // The slug must be in the index, since the result of find is used unchecked. The note follows
  // the edit, when the record already has its new handles, names and kind.
  adopt_into_marker(*index.markers.find(slug), candidate, "mail-9", "a quote", MarkerSpan{0, 7});
  note_marker_changed(index, slug);
}

void lookup_alias(MarkerIndex& index, std::string_view slug, std::string_view alias) {
  add_marker_alias(*index.markers.find(slug), alias, "mail-9", "a quote", "mail-9");
  note_marker_changed(index, slug);
}

/// A written merge as the identity finish applies it: the master absorbs the other and
/// the merges send the other to it. Nobody tells the lookup.
void lookup_merge(MarkerIndex& index, const std::string& keep, const std::string& fold) {
  // A copy, so that the record being read is apart from the one being written. The folded marker
  // itself stays in the index; only the merges take it out of use.
  const MarkerRecord folded = *index.markers.find(fold);
  absorb_marker_record(*index.markers.find(keep), folded);
  // Earlier merges into the folded marker are sent straight to the new master. With ann-lee-2 on
  // ann-lee, merging ann-lee into bo-lee leaves both on bo-lee.
  for (auto& [synonym, master] : index.merges.entries()) {
    if (master == fold) master = keep;
  }
  index.merges.put(fold, keep);
}

void lookup_expect_same(const MarkerIndex& index, const MarkerCandidate& candidate, const core::OrderedTextSet& known,
                        const IdentityAddressEvidence* evidence, const std::string& where) {
  const MarkerResolution scanned = lookup_oracle_resolve(candidate, index, index.merges, known, evidence);
  EXPECT_EQ(resolve_marker(candidate, index, index.merges, known, evidence), scanned)
      << where << ": label \"" << candidate.label << "\" kind " << entity_kind_text(candidate.entity_kind)
      << " handles " << candidate.handles.size();
}

// Several markers sit close to a wrong answer: brindle-two is of kind other though its name folds
// like an alias of brindle, desk-one and desk-two hold one handle under different kinds, and
// ilse-old is labelled "Ilse V", so a mention of "Ilse Old" reaches it by slug.
MarkerIndex lookup_sample_index() {
  MarkerIndex index;
  lookup_put(index, lookup_record("ilse-varga", "Ilse Varga", EntityKind::person, {"ilse@brindle.io"}));
  lookup_put(index, lookup_record("ilse-old", "Ilse V", EntityKind::person, {"old@brindle.io", "iv@brindle.io"}));
  lookup_put(index, lookup_record("oren-talby", "Oren Talby", EntityKind::person, {"oren@brindle.io"}));
  lookup_put(index, lookup_record("brindle", "Brindle", EntityKind::org, {"team@brindle.io"}, {"Brindle Labs"}));
  lookup_put(index, lookup_record("brindle-two", "BRINDLE LABS, Inc.", EntityKind::other));
  lookup_put(index, lookup_record("quarry", "Quarry Works", EntityKind::org));
  lookup_put(index, lookup_record("desk-one", "Desk One", EntityKind::person, {"desk@brindle.io"}));
  lookup_put(index, lookup_record("desk-two", "Desk Two", EntityKind::org, {"desk@brindle.io"}));
  lookup_put(index, lookup_record("ann-lee", "Ann Lee", EntityKind::person));
  lookup_put(index, lookup_record("bo-lee", "Bo Lee", EntityKind::person, {}, {"Bo K. Lee"}));
  lookup_put(index, lookup_record("teo", "Teo Varga", EntityKind::person));
  index.merges.put("ilse-old", "ilse-varga");
  return index;
}

// Each step changes the index as one of the read's writers does; after it, each listed
// mention must be placed as the full walk places it, and as written here (so that the
// comparison is not between two wrong answers).
TEST(MarkerLookup, PlacesMentionsAsTheFullWalkAcrossChanges) {
  MarkerIndex index = lookup_sample_index();
  const IdentityAddressEvidence evidence = identity_address_evidence({
      {"mail-1", "From: \"Ilse Varga\" <desk@brindle.io>\nTo: \"Ilse Varga\" <ilse@brindle.io>\n\nbody"},
  });
  core::OrderedTextSet known;
  for (const char* slug : {"ilse-varga", "ilse-old", "brindle", "quarry"}) known.insert(slug);

  struct Probe {
    MarkerCandidate candidate;
    MarkerResolution expected;
  };
  struct Step {
    const char* name;
    std::function<void(MarkerIndex&)> change;
    std::vector<Probe> probes;
  };
  const std::vector<Step> steps = {
      {"as loaded",
       [](MarkerIndex&) {},
       {
           {{"Someone", {"ilse@brindle.io"}, std::nullopt, EntityKind::person}, AdoptMarker{"ilse-varga"}},
           // A merged marker's handle is no evidence on its own marker...
           {{"Someone", {"iv@brindle.io"}, std::nullopt, EntityKind::person}, NewMarker{}},
           {{"Someone", {"desk@brindle.io"}, std::nullopt, EntityKind::other}, NewMarker{}},
           {{"Someone", {"desk@brindle.io"}, std::nullopt, EntityKind::person}, AdoptMarker{"desk-one"}},
           {{"Someone", {"oren@brindle.io", "ilse@brindle.io"}, std::nullopt, EntityKind::person},
            HandleSplit{{"ilse-varga", "oren-talby"}}},
           // ... nor does the kind collide on its slug through the merges.
           {{"Ilse Old", {}, std::nullopt, EntityKind::org}, KindCollision{"ilse-varga", EntityKind::person}},
           // Two names fold alike, but only one is an organisation.
           {{"Brindle Labs", {}, std::nullopt, EntityKind::org}, AdoptMarker{"brindle"}},
           {{"Ann Lee", {}, std::nullopt, EntityKind::person}, AdoptMarker{"ann-lee"}},
           {{"Bo Lee", {}, std::nullopt, EntityKind::person}, AdoptMarker{"bo-lee"}},
           {{"Bo K. Lee", {}, std::nullopt, EntityKind::person}, AdoptMarker{"bo-lee"}},
           {{"Cy Lee", {}, std::nullopt, EntityKind::person}, NewMarker{}},
           {{"Lee", {}, std::nullopt, EntityKind::person}, NewMarker{}},
           {{"Teodor Varga", {}, std::nullopt, EntityKind::person}, NewMarker{}},
       }},
      {"a mention adopted into a marker brings a handle and a name",
       [](MarkerIndex& index) {
         lookup_adopt(index, "ann-lee", {"Ann Q. Lee", {"ann@lee.io"}, std::nullopt, EntityKind::person});
       },
       {
           {{"Someone", {"ann@lee.io"}, std::nullopt, EntityKind::person}, AdoptMarker{"ann-lee"}},
           {{"Ann Q. Lee", {}, std::nullopt, EntityKind::person}, AdoptMarker{"ann-lee"}},
       }},
      {"an alias added in place",
       [](MarkerIndex& index) { lookup_alias(index, "quarry", "Hollow Stone Co"); },
       {
           {{"Hollow Stone", {}, std::nullopt, EntityKind::org}, AdoptMarker{"quarry"}},
           {{"Hollow Stone Co", {}, std::nullopt, EntityKind::org}, AdoptMarker{"quarry"}},
       }},
      {"a second holder of a handle puts it out of use",
       [](MarkerIndex& index) {
         lookup_adopt(index, "bo-lee", {"Bo Lee", {"ann@lee.io"}, std::nullopt, EntityKind::person});
       },
       {
           {{"Someone", {"ann@lee.io"}, std::nullopt, EntityKind::person}, NewMarker{}},
           {{"Someone", {"ann@lee.io"}, std::nullopt, EntityKind::org}, NewMarker{}},
       }},
      {"a new marker put without a word to the lookup",
       [](MarkerIndex& index) {
         lookup_put(index, lookup_record("ann-lee-2", "Ann B. Lee", EntityKind::person, {"ab@lee.io"}));
       },
       {
           {{"Someone", {"ab@lee.io"}, std::nullopt, EntityKind::other}, AdoptMarker{"ann-lee-2"}},
           {{"Ann Lee", {}, std::nullopt, EntityKind::org}, KindCollision{"ann-lee", EntityKind::person}},
           // Two people now share the family name and the given name.
           {{"Ann B. Lee", {}, std::nullopt, EntityKind::person}, NewMarker{}},
           {{"Ann Bea Lee", {}, std::nullopt, EntityKind::person}, NewMarker{}},
       }},
      {"a kind raised in place",
       [](MarkerIndex& index) {
         // The org mention turns brindle-two from other into org. It and brindle then both fold to
         // the asked name, and the one match that "Brindle Labs" had as loaded becomes two.
         lookup_adopt(index, "brindle-two", {"Brindle Labs", {}, std::nullopt, EntityKind::org});
       },
       {
           {{"Brindle Labs", {}, std::nullopt, EntityKind::org}, NewMarker{}},
           {{"brindle labs inc", {}, std::nullopt, EntityKind::org}, NewMarker{}},
       }},
      {"a merge the lookup is not told of",
       [](MarkerIndex& index) { lookup_merge(index, "ann-lee", "ann-lee-2"); },
       {
           {{"Someone", {"ab@lee.io"}, std::nullopt, EntityKind::person}, AdoptMarker{"ann-lee"}},
           {{"Ann Bea Lee", {}, std::nullopt, EntityKind::person}, AdoptMarker{"ann-lee"}},
       }},
      {"a merge of the master in turn",
       [](MarkerIndex& index) { lookup_merge(index, "bo-lee", "ann-lee"); },
       {
           {{"Someone", {"ab@lee.io"}, std::nullopt, EntityKind::person}, AdoptMarker{"bo-lee"}},
           {{"Someone", {"ann@lee.io"}, std::nullopt, EntityKind::person}, AdoptMarker{"bo-lee"}},
           {{"Ann Q. Lee", {}, std::nullopt, EntityKind::person}, AdoptMarker{"bo-lee"}},
           {{"Ann B. Lee", {}, std::nullopt, EntityKind::person}, AdoptMarker{"bo-lee"}},
       }},
      {"a label settled from the aliases",
       [](MarkerIndex& index) {
         // The old label is still the first alias, put there by lookup_record, so both "Teodor
         // Varga" and "Teo Varga" must find the marker.
         MarkerRecord& record = *index.markers.find("teo");
         record.label = "Teodor Varga";
         note_marker_changed(index, "teo");
       },
       {
           {{"Teodor Varga", {}, std::nullopt, EntityKind::person}, AdoptMarker{"teo"}},
           {{"Teo Varga", {}, std::nullopt, EntityKind::person}, AdoptMarker{"teo"}},
       }},
  };

  for (const Step& step : steps) {
    step.change(index);
    for (const Probe& probe : step.probes) {
      lookup_expect_same(index, probe.candidate, known, &evidence, step.name);
      EXPECT_EQ(resolve_marker(probe.candidate, index, index.merges, known, &evidence), probe.expected)
          << step.name << ": " << probe.candidate.label;
    }
  }

  // A copy of the index is placed on as the original is.
  const MarkerIndex copy = index;
  lookup_expect_same(copy, {"Someone", {"ab@lee.io"}, std::nullopt, EntityKind::person}, known, &evidence, "copy");
}

// Many markers drawn from few names and handles, changed at random by the writers' moves;
// after every change each mention of the pools is placed by the look-up as by the walk.
TEST(MarkerLookup, RandomChangesKeepTheAnswersOfTheFullWalk) {
  const std::vector<std::string> names = {
      "Ann Lee",       "Ann B. Lee", "Bo Lee",         "Ann Lee Jr.",  "A. Lee",        "Teodor Varga",
      "Teo Varga",     "Varga Teodor", "Ilse Varga",   "Brindle",      "Brindle Labs",  "BRINDLE, Labs Inc.",
      "Quarry Works",  "Quarry-Works", "quarry works io", "Lee",        "ann@lee.io",    "Oren Talby"};
  const std::vector<std::string> handles = {"a@x.io", "b@x.io", "desk@x.io", "team@x.io", "c@y.io"};
  const EntityKind kinds[] = {EntityKind::other, EntityKind::person, EntityKind::org};
  // A fixed seed, with remainders in place of a library distribution, gives the same draws on each
  // run, so a failure can be repeated from its round and change numbers.
  std::mt19937 random(20260424);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto candidate_of = [&]() {
    MarkerCandidate candidate;
    candidate.label = names[pick(names.size())];
    candidate.entity_kind = kinds[pick(3)];
    for (std::size_t i = pick(3); i > 0; --i) candidate.handles.push_back(handles[pick(handles.size())]);
    return candidate;
  };
  const core::OrderedTextSet no_known;

  for (int round = 0; round < 8; ++round) {
    MarkerIndex index;
    std::vector<std::string> slugs;
    auto put_new = [&]() {
      const MarkerCandidate c = candidate_of();
      // About half of the slugs come from the label, which brings the slug rule and kind
      // collisions into play; the rest look like m3, which leaves such a marker to be found by
      // name or handle.
      std::string slug = pick(2) == 0 ? marker_slug(c.label) : "m" + std::to_string(slugs.size());
      if (index.markers.contains(slug)) slug += "-" + std::to_string(slugs.size());
      lookup_put(index, lookup_record(slug, c.label, c.entity_kind, c.handles));
      slugs.push_back(slug);
    };
    for (int i = 0; i < 6; ++i) put_new();
    for (int change = 0; change < 60; ++change) {
      // slug refers into slugs, whose storage put_new may move, so case 0 must not use slug after
      // that call. It may also name a marker already merged away, which then changes but must stay
      // out of the answers.
      const std::string& slug = slugs[pick(slugs.size())];
      switch (pick(5)) {
        case 0:
          put_new();
          break;
        case 1:
          lookup_adopt(index, slug, candidate_of());
          break;
        case 2:
          lookup_alias(index, slug, names[pick(names.size())]);
          break;
        case 3: {
          const std::string& other = slugs[pick(slugs.size())];
          // Both must be live and distinct: merging a marker into one that is itself merged away,
          // or into its own synonym, would make the merges chain or loop.
          if (other != slug && is_live_marker(index.merges, slug) && is_live_marker(index.merges, other)) {
            lookup_merge(index, slug, other);
          }
          break;
        }
        default:
          // A label changed in place, as the mint settles it.
          index.markers.find(slug)->label = names[pick(names.size())];
          note_marker_changed(index, slug);
          break;
      }
      // After each change the 18 names are asked under 3 kinds without handles, 54 mentions, and
      // then 20 drawn ones with up to two handles, so a full round makes 60 x 74 = 4440
      // comparisons.
      for (const std::string& name : names) {
        for (EntityKind kind : kinds) {
          lookup_expect_same(index, {name, {}, std::nullopt, kind}, no_known, nullptr,
                             "round " + std::to_string(round) + " change " + std::to_string(change));
        }
      }
      for (int probe = 0; probe < 20; ++probe) {
        lookup_expect_same(index, candidate_of(), no_known, nullptr,
                           "round " + std::to_string(round) + " change " + std::to_string(change));
      }
      // Stops after the first change that shows a mismatch, which keeps later changes out of the
      // report.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace ovik_kl::d2
