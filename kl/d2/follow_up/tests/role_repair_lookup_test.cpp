// The name lookup the read lends role repair, and the identity role repair makes of its
// answer: the known slug a name resolves to, the slug written for that marker after the
// fold's merges, and the marker's label (its known slug when the marker has none).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kl/d2/follow_up/role_repair.hpp"
#include "kl/d2/read/read_driver.hpp"

namespace ovik_kl::d2 {
namespace {

MarkerRecord lookup_marker(std::string slug, EntityKind kind, std::string label, std::vector<std::string> handles) {
  MarkerRecord record;
  record.slug = std::move(slug);
  record.entity_kind = kind;
  record.label = std::move(label);
  for (std::string& handle : handles) record.handles.insert(std::move(handle));
  return record;
}

// Ann and Bo as labelled people, Bo's old marker folded into his, and the shared desk
// address of a marker whose label is empty.
ReadStart lookup_start() {
  ReadStart start;
  MarkerIndex& index = start.index;
  index.markers.put("ann", lookup_marker("ann", EntityKind::person, "Ann Lee", {"ann@acme.com"}));
  index.markers.put("bo", lookup_marker("bo", EntityKind::person, "Bo Orr", {"bo@brindle.com"}));
  index.markers.put("bo-old", lookup_marker("bo-old", EntityKind::person, "Bobby", {}));
  index.markers.put("desk", lookup_marker("desk", EntityKind::other, "", {"desk@acme.com"}));
  index.merges.put("bo-old", "bo");
  return start;
}

TEST(RoleRepairLookup, AnswersTheKnownSlugWithTheSlugWrittenForIt) {
  const ReadStart start = lookup_start();
  const RoleRepairLookup lookup = role_repair_lookup(start.index);
  using Found = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view name;
    Found found;
  };
  const Case cases[] = {
      {"Ann Lee", Found{{"ann", "ann"}}},
      {"ANN@acme.com", Found{{"ann", "ann"}}},
      {"Bo Orr", Found{{"bo", "bo"}}},
      {"bo-old", Found{{"bo", "bo"}}},
      {"desk@acme.com", Found{{"desk", "desk"}}},
      {"Nobody Here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(c.name), c.found) << c.name;
}

TEST(RoleRepairLookup, AMarkerWithoutALabelIsNamedByItsKnownSlug) {
  const ReadStart start = lookup_start();
  const RoleEvidence evidence = read_role_evidence(start, role_repair_lookup(start.index));
  struct Case {
    std::string_view name;
    std::optional<RoleIdentity> identity;
  };
  const Case cases[] = {
      {"ann@acme.com", RoleIdentity{"ann", "Ann Lee"}},
      {"bo-old", RoleIdentity{"bo", "Bo Orr"}},
      // The desk marker has no label: the name the reading wrote is not a label either.
      {"desk@acme.com", RoleIdentity{"desk", "desk"}},
      {"Nobody Here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(evidence.resolve(c.name, RoleField::subject), c.identity) << c.name;
}

}  // namespace
}  // namespace ovik_kl::d2
