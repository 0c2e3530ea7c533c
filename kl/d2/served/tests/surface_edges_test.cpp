/*
 * Checks how surface_edge_from_key builds edges from pair keys: the key list sets their order, the
 * map supplies the other fields, and no keys give no edges.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/d2/served/served_claims.hpp"
#include "kl/d2/served/served_view.hpp"

namespace ovik_kl::d2 {
namespace {

TEST(SurfaceEdgeFromKey, SplitsEachPairKeyAtItsSpacesInTheOrderOfTheKeys) {
  core::OrderedTextMap<SurfacePairEntry> pairs;
  // Inserted in another order than the keys are given.
  pairs.put("solo", {"d2:rel:4", "", 0});
  // Only the first two parts count: "a b c" gives "a" and "b", and the "c" is dropped.
  pairs.put("a b c", {"d2:rel:2", "three words", 0.25});
  pairs.put("a b", {"d2:rel:1", "two words", 0.5});
  // A leading space leaves the first part empty; the two spaces in "a  c" leave the second part
  // empty, so that edge ends at "" and not at "c".
  pairs.put(" b", {"d2:rel:5", "leading space", 1});
  pairs.put("a  c", {"d2:rel:6", "double space", 2});
  const std::vector<std::string> keys = {"a b", "a b c", " b", "a  c", "solo"};
  EXPECT_EQ(surface_edge_from_key(keys, pairs), (std::vector<SurfaceEdge>{
                                                    {"d2:rel:1", "a", "b", 0.5, "two words"},
                                                    {"d2:rel:2", "a", "b", 0.25, "three words"},
                                                    {"d2:rel:5", "", "b", 1, "leading space"},
                                                    {"d2:rel:6", "a", "", 2, "double space"},
                                                    {"d2:rel:4", "solo", "", 0, ""},
                                                }));
  EXPECT_TRUE(surface_edge_from_key({}, pairs).empty());
}

}  // namespace
}  // namespace ovik_kl::d2
