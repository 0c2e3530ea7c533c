// The people listing on served views built in the test: the Network's order with its
// ties, relatedness through adopted aliases, the columns of `--all`, and the JSON answer.

#include "app/src/bin/zelto/commands/people.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::cli {
namespace {

namespace d2 = ovik_kl::d2;
using testing::CapturedOutput;
using testing::lines_of;

// A NaN is unequal to everything, itself included, so the tests below check it by its effect on
// order or by its key and not by comparing it for equality.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The defaults describe someone who is in the Network, and two default people tie on threads,
// mails and last seen. A case therefore sets just the fields it is about. The designated
// initialisers below name fields in declaration order, as C++ requires, so moving a field here
// stops them from compiling.
struct PersonSpec {
  std::string slug{};
  std::string label{};
  std::uint64_t threads = 1;
  std::uint64_t from = 1;
  std::uint64_t to = 1;
  std::uint64_t cc = 0;
  std::string last_seen = "2025-03-04T05:06:07.089Z";
  bool correspondent = true;
  bool authored = false;
  bool automated = false;
  bool user = false;
  std::string adopted_by{};
  std::string kind = "person";
  // A JSON array and not a list of strings, so that a fixture can hold a member that is no text,
  // such as the 7 in `directory_view`.
  boost::json::array contains{};
};

// Two values are derived: the id is the slug behind a fixed prefix, and an empty label falls back
// to the slug. Edges in these tests name an end by either form, `x` or `d2:identity:x`.
d2::SurfaceIdentity person(const PersonSpec& spec) {
  d2::SurfaceIdentity identity;
  identity.id = "d2:identity:" + spec.slug;
  identity.slug = spec.slug;
  identity.label = spec.label.empty() ? spec.slug : spec.label;
  identity.entity_kind = spec.kind;
  identity.contains = spec.contains;
  identity.adopted_by = spec.adopted_by;
  identity.user = spec.user;
  identity.automated = spec.automated;
  identity.correspondence.from = spec.from;
  identity.correspondence.to = spec.to;
  identity.correspondence.cc = spec.cc;
  identity.correspondence.threads = spec.threads;
  identity.correspondence.last_seen = spec.last_seen;
  identity.correspondence.correspondent = spec.correspondent;
  identity.correspondence.authored = spec.authored;
  return identity;
}

d2::SurfaceEdge edge(std::string from, std::string to, double weight) {
  // Members of a braced list are evaluated from left to right, so the edge id is built from `from`
  // and `to` before they are moved away. Putting the id after the moves would build it from
  // emptied strings.
  return d2::SurfaceEdge{"edge:" + from + ":" + to, std::move(from), std::move(to), weight, ""};
}

// Someone the mail relates the Network to without being in it.
PersonSpec outsider(std::string slug) {
  // With no mail and no correspondence the person stays out of the default listing, yet can still
  // be the far end of an edge that gives a listed person a weight.
  return {.slug = std::move(slug), .threads = 0, .from = 0, .to = 0, .last_seen = "", .correspondent = false};
}

std::vector<std::string> listed_slugs(const d2::ServedView& view, bool all = false) {
  std::vector<std::string> slugs;
  for (const PeopleRow& row : people_listing(view, all)) slugs.emplace_back(row.slug);
  return slugs;
}

// People tie on every key before the one a case names, so that key alone decides. Where two people
// are ranked, the expected order reverses the view's, so an unsorted listing would fail; the last
// case is the exception, as it checks that full ties keep their place.
TEST(PeopleListing, TheNetworkGoesByActivityThenRelatednessThenLabel) {
  struct Case {
    std::string name;
    std::vector<PersonSpec> people;
    std::vector<d2::SurfaceEdge> edges;
    std::vector<std::string> order;
  };
  // In the NaN case a keeps 0.9, b ends at 0.3 and e has 0.1, while cc has no weight at all and so
  // ties with dd until the labels decide. In the case beyond ASCII, lowering É makes both labels
  // start with é, and a comes before m; lowering ASCII alone would put É, the smaller byte
  // sequence, first.
  const std::vector<Case> cases{
      {"threads first", {{.slug = "a", .threads = 1}, {.slug = "b", .threads = 3}}, {}, {"b", "a"}},
      {"then from + to, cc not counted",
       {{.slug = "a", .from = 1, .to = 1, .cc = 9}, {.slug = "b", .from = 0, .to = 3}},
       {},
       {"b", "a"}},
      {"then last seen as bytes",
       {{.slug = "a", .last_seen = "2025-01-02T00:00:00Z"}, {.slug = "b", .last_seen = "2025-03-01T00:00:00Z"}},
       {},
       {"b", "a"}},
      {"then the larger weight",
       {{.slug = "a"}, {.slug = "b"}, outsider("x")},
       {edge("a", "x", 0.25), edge("x", "b", 0.5)},
       {"b", "a"}},
      {"a NaN never replaces a weight, and alone stores none",
       {{.slug = "a"}, {.slug = "b"}, {.slug = "cc", .label = "Cc"}, {.slug = "dd", .label = "Dd"},
        {.slug = "e"}, outsider("x")},
       {edge("a", "x", 0.9), edge("a", "x", kNaN), edge("b", "x", kNaN), edge("b", "x", 0.3), edge("cc", "x", kNaN),
        edge("e", "x", 0.1)},
       {"a", "b", "e", "cc", "dd"}},
      {"a negative weight is below none",
       {{.slug = "a"}, {.slug = "b"}, outsider("x")},
       {edge("a", "x", -0.5)},
       {"b", "a"}},
      {"labels by lower case first", {{.slug = "bob", .label = "Bob"}, {.slug = "alice", .label = "alice"}}, {},
       {"alice", "bob"}},
      {"then by bytes", {{.slug = "ann-2", .label = "ann"}, {.slug = "ann-1", .label = "Ann"}}, {},
       {"ann-1", "ann-2"}},
      {"lower case beyond ASCII", {{.slug = "emile", .label = "Émile"}, {.slug = "ea", .label = "éa"}}, {},
       {"ea", "emile"}},
      {"equal rows keep view order", {{.slug = "cy-2", .label = "Cy"}, {.slug = "cy-1", .label = "Cy"}}, {},
       {"cy-2", "cy-1"}},
  };
  for (const Case& c : cases) {
    d2::ServedView view;
    for (const PersonSpec& spec : c.people) view.identities.push_back(person(spec));
    view.edges = c.edges;
    EXPECT_EQ(listed_slugs(view), c.order) << c.name;
  }
}

// An edge counts for the identity at the end of each adoption chain, and the largest weight wins.
// So x gets 0.4 through its alias, not the 0.9 of the edge that joins it to itself, and y stays at
// 0.4 because the 5.0 edge has an end that is no identity.
TEST(PeopleListing, WeightsFollowAdoptionStopAtACycleAndSkipEdgesWithinOneIdentity) {
  d2::ServedView view;
  for (const PersonSpec& spec : std::vector<PersonSpec>{
           {.slug = "x"},
           {.slug = "x-alias", .adopted_by = "x"},
           {.slug = "y"},
           {.slug = "z"},
           {.slug = "a", .adopted_by = "b"},
           {.slug = "b", .adopted_by = "a"},
       }) {
    view.identities.push_back(person(spec));
  }
  view.edges = {
      edge("x-alias", "y", 0.4),
      edge("d2:identity:x", "x-alias", 0.9),  // both ends are x
      edge("a", "z", 0.7),                     // a → b → a: the cycle stops at a
      edge("b", "z", 0.2),                     // b → a → b: at b
      edge("nobody", "y", 5.0),
      edge("y", "z", kNaN),
  };
  const RelatednessWeights weights = relatedness_weights(view);
  // Weights are looked up by full id. The bare slug x has none although edges may be written with
  // slugs, and the alias has none because its weight went to x.
  const std::map<std::string, std::optional<double>> expected{
      {"d2:identity:a", 0.7}, {"d2:identity:b", 0.2},        {"d2:identity:x", 0.4},
      {"d2:identity:y", 0.4}, {"d2:identity:z", 0.7},        {"d2:identity:x-alias", std::nullopt},
      {"x", std::nullopt},    {"nobody", std::nullopt}};
  for (const auto& [id, weight] : expected) EXPECT_EQ(weights.weight_of(id), weight) << id;
  // The alias is not listed; its edge ranks the identity that adopted it.
  d2::ServedView listed;
  // Here w and x tie on activity, and by label w would come first. The 0.4 from the alias's edge
  // is what lifts x above it, and y is an outsider, so it does not appear.
  listed.identities = {person({.slug = "w"}), person({.slug = "x"}), person({.slug = "x-alias", .adopted_by = "x"}),
                       person(outsider("y"))};
  listed.edges = {edge("x-alias", "y", 0.4)};
  EXPECT_EQ(listed_slugs(listed), (std::vector<std::string>{"x", "w"}));
}

// Checking neighbours is enough, since less-than carries over from pair to pair. The list includes
// pairs that ordinary comparison cannot separate: -0.0 equals 0.0, and a NaN is neither below nor
// above anything.
TEST(PeopleListing, TotalOrderKeysOrderEveryDouble) {
  const std::vector<double> ascending{-kNaN, -std::numeric_limits<double>::infinity(), -1.5, -0.0, 0.0,
                                      std::numeric_limits<double>::denorm_min(), 2.0,
                                      std::numeric_limits<double>::infinity(), kNaN};
  // The order relies on negation setting the sign bit of the NaN. Without it the first and last
  // entries would be the same value, so the test stops here if that does not hold.
  ASSERT_TRUE(std::signbit(-kNaN));
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << i;
  }
  // This fixes the zero point: with the loop above, -0.0 and everything listed before it must have
  // negative keys.
  EXPECT_EQ(total_order_key(0.0), 0);
}

// The Network (ann, bo), the owner, an automated correspondent, two organisations that
// both name ann, someone whose Network status the owner removed, and an adopted alias.
d2::ServedView directory_view() {
  // The JSON test picks records by their position in this list (bo 0, ann 1, me 2, robot 3, acme
  // 4, globex 5, cy 6), so inserting or moving an entry means changing those numbers too.
  d2::ServedView view;
  for (const PersonSpec& spec : std::vector<PersonSpec>{
           {.slug = "bo", .label = "Bo", .threads = 1, .from = 2, .to = 0, .last_seen = "2025-05", .authored = true},
           {.slug = "ann", .label = "Ann", .threads = 2, .from = 3, .to = 1, .cc = 2},
           {.slug = "me", .label = "Me", .threads = 0, .last_seen = "", .correspondent = false, .user = true},
           {.slug = "robot", .label = "Mail robot", .automated = true},
           {.slug = "acme", .label = "Acme Corp", .correspondent = false, .kind = "org",
            .contains = {"ann", "bo", 7}},
           {.slug = "globex", .label = "Globex", .correspondent = false, .kind = "org", .contains = {"ann", "cy"}},
           {.slug = "cy", .label = "cy", .threads = 4, .correspondent = false, .authored = true},
           {.slug = "ann-old", .label = "Ann (old)", .adopted_by = "ann"},
       }) {
    view.identities.push_back(person(spec));
  }
  return view;
}

// The error stream is checked here for every caller. The check does not stop the test, so the text
// is still returned and compared.
std::string people_text(const d2::ServedView& view, bool all, bool json) {
  CapturedOutput output;
  print_people(output, view, all, json, 120);
  EXPECT_EQ(output.err_text(), "");
  return output.out_text();
}

// After ann and bo the labels decide, not the slugs: "Mail robot" comes before "Me" although the
// slug me is smaller. The mails column counts cc, so ann shows 3 + 1 + 2 = 6, unlike the ranking,
// which leaves cc out. Ann is named by two organisations and shows the one that comes first in the
// view.
TEST(PeopleListing, AllAddsTheNetworkColumnAndListsEveryoneElseByLabel) {
  const d2::ServedView view = directory_view();
  EXPECT_EQ(lines_of(people_text(view, true, false)),
            (std::vector<std::string>{
                "slug    label       kind    user  network  threads  mails  last seen   service  org",
                "ann     Ann         person        yes      2        6      2025-03-04           Acme Corp",
                "bo      Bo          person        added    1        2      2025-05              Acme Corp",
                "acme    Acme Corp   org                    1        2      2025-03-04",
                "cy      cy          person        removed  4        2      2025-03-04           Globex",
                "globex  Globex      org                    1        2      2025-03-04",
                "robot   Mail robot  person        yes      1        2      2025-03-04  yes",
                "me      Me          person  yes            0        2",
            }));
  // Column widths come from the rows shown, so the slug column is narrower here than with `--all`,
  // where globex sets it.
  EXPECT_EQ(lines_of(people_text(view, false, false)),
            (std::vector<std::string>{
                "slug  label  kind    user  threads  mails  last seen   service  org",
                "ann   Ann    person        2        6      2025-03-04           Acme Corp",
                "bo    Bo     person        1        2      2025-05              Acme Corp",
            }));
}

TEST(PeopleListing, JsonIsTheServedIdentityRecordsInListingOrder) {
  const d2::ServedView view = directory_view();
  // Each record is expected whole, as `surface_json` gives it, so the JSON carries fields that
  // have no column in the table.
  const auto record = [&](std::size_t i) { return ovik_kl::js::compact_json_text(d2::surface_json(view.identities[i])); };
  EXPECT_EQ(people_text(view, false, true), "[" + record(1) + "," + record(0) + "]\n");
  // The indexes follow the order of the `--all` table. Index 7, the adopted alias, is absent here
  // as well.
  EXPECT_EQ(people_text(view, true, true), "[" + record(1) + "," + record(0) + "," + record(4) + "," + record(6) + "," +
                                               record(5) + "," + record(3) + "," + record(2) + "]\n");
}

TEST(PeopleListing, AnEmptySelectionPrintsItsSentenceOrAnEmptyArray) {
  d2::ServedView view;
  // The sentence is part of the answer on standard output, since `people_text` also requires an
  // empty error stream.
  EXPECT_EQ(people_text(view, true, false), "no contact is on this ledger yet\n");
  EXPECT_EQ(people_text(view, true, true), "[]\n");
  // Automated services and people the mail only names are not the Network.
  view.identities = {person({.slug = "robot", .label = "Robot", .automated = true}), person(outsider("zed"))};
  // The ledger now has contacts but the Network has none, so the sentence differs from the one for
  // an empty ledger and points to the commands that help.
  EXPECT_EQ(people_text(view, false, false),
            "no contact is in your Network yet: `zelto people --all` lists every contact the mail named, and "
            "`zelto contacts add <slug>` puts one in\n");
  EXPECT_EQ(people_text(view, false, true), "[]\n");
  // The same view does list both people under `--all`, which shows that the empty answers above
  // come from the selection and not from the fixture.
  EXPECT_EQ(listed_slugs(view, true), (std::vector<std::string>{"robot", "zed"}));
}

}  // namespace
}  // namespace zelto::cli
