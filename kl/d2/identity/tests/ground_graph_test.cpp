#include "kl/d2/identity/ground_graph.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/d2/identity/ground_groups.hpp"
#include "kl/d2/tests/support/ground_ledger.hpp"

namespace ovik_kl::d2 {
namespace {

using GraphTexts = std::vector<std::string>;

// The graph's "key threads/mails" lines, in graph order.
class GroundGraphTest : public ::testing::Test {
 protected:
  void graph_marker(std::string_view slug, std::string_view label, std::string_view kind,
                    const std::vector<std::string>& handles, const std::vector<std::string>& contains = {}) {
    ledger_.network_marker(slug, label, kind, handles, contains);
  }
  void person(std::string_view slug, const std::vector<std::string>& handles) { ledger_.network_person(slug, handles); }
  void mail(std::string_view ref, const std::vector<std::string>& addresses, std::string_view thread,
            bool envelope = true) {
    ledger_.mail(ref, addresses, thread, envelope);
  }

  GraphTexts graph() {
    const std::vector<GroundMarker> markers = identity_markers_with_merges(ledger_.log());
    GraphTexts lines;
    const GroundGraph built = ground_graph(ledger_.log(), markers);
    for (const auto& [key, pair] : built.entries())
      lines.push_back(fmt::format("{} {}/{}", key, pair.threads, pair.mails));
    return lines;
  }

  testing::GroundLedger ledger_;
};

TEST_F(GroundGraphTest, ThreadsAndMailsCountedPerPairInThreadOrder) {
  person("a", {"a@x.io"});
  person("b", {"b@x.io"});
  person("c", {"c@x.io"});
  // One thread, two mails {a, b} and {c}; then a second thread of {a, b}; then two
  // mails without a usable thread key, each a thread of its own.
  mail("m1", {"a@x.io", "b@x.io"}, "t1");
  mail("m2", {"c@x.io"}, "t1");
  mail("m3", {"b@x.io", "a@x.io"}, "t2");
  mail("m4", {"b@x.io", "c@x.io"}, "");
  mail("m5", {"c@x.io", "b@x.io"}, "", false);
  EXPECT_EQ(graph(), (GraphTexts{"a~b 2/2", "a~c 1/0", "b~c 3/2"}));
}

TEST_F(GroundGraphTest, OwnerAddressesNeverCountAndSharedHandlesGoToTheSmallerSlug) {
  ledger_.prospect("self", {"me@home.io"});
  person("zed", {"shared@x.io", "zed@x.io"});
  person("amy", {"shared@x.io"});
  person("kim", {"kim@x.io"});
  // The owner's own marker is covered but its address is skipped on every mail.
  person("me", {"me@home.io"});
  mail("m1", {"shared@x.io", "kim@x.io", "me@home.io"}, "t1");
  mail("m2", {"me@home.io", "zed@x.io"}, "t2");
  EXPECT_EQ(graph(), (GraphTexts{"amy~kim 1/1"}));
}

TEST_F(GroundGraphTest, OrganisationsByFoldedDomainAndOneLevelOfContainment) {
  graph_marker("corvane", "Corvane Ltd", "org", {});
  graph_marker("holding", "Holding Group", "org", {}, {"corvane", "ines"});
  graph_marker("nothing", "The Corp", "org", {});
  person("ines", {"ines@elsewhere.io"});
  person("ravi", {"ravi@mail.io"});
  // An address nobody owns at corvane.co.uk touches Corvane, which pulls in Holding; a
  // domain that folds to nothing never matches the organisation whose label does.
  mail("m1", {"desk@corvane.co.uk", "ravi@mail.io"}, "t1");
  mail("m2", {"x@the.co", "ravi@mail.io"}, "t2");
  EXPECT_EQ(graph(), (GraphTexts{"corvane~holding 1/1", "corvane~ravi 1/1", "holding~ravi 1/1"}));
}

TEST_F(GroundGraphTest, ContainmentIsNotExpandedTwiceAndOwnedOrgAddressesStillFold) {
  graph_marker("corvane", "Corvane Ltd", "org", {"ines@corvane.co.uk"});
  graph_marker("brindle", "Brindle Group", "org", {}, {"ines"});
  graph_marker("top", "Top Holdings", "org", {}, {"brindle"});
  person("ines", {"ines@corvane.co.uk", "ines@home.io"});
  person("ravi", {"ravi@mail.io"});
  // ines's address is owned by corvane (the smaller slug); the domain touches corvane
  // too. ines herself touches m2 only, which pulls in brindle but never top.
  mail("m1", {"ines@corvane.co.uk", "ravi@mail.io"}, "t1");
  mail("m2", {"ines@home.io", "ravi@mail.io"}, "t2");
  EXPECT_EQ(graph(), (GraphTexts{"corvane~ravi 1/1", "brindle~ines 1/1", "brindle~ravi 1/1", "ines~ravi 1/1"}));
}

TEST_F(GroundGraphTest, MergedAwayHandlesCountForTheMaster) {
  person("kara", {"kara@x.io"});
  person("lio", {"lio@x.io"});
  // A second marker of Lio's merged into lio: its handle is lio's now.
  person("lio-work", {"lio@work.io"});
  ledger_.merge("lio-work", "lio");
  mail("m1", {"kara@x.io", "lio@work.io"}, "t1");
  EXPECT_EQ(graph(), (GraphTexts{"kara~lio 1/1"}));
}

TEST_F(GroundGraphTest, FewerThanTwoTouchedMarkersGiveNoPair) {
  person("solo", {"solo@x.io"});
  mail("m1", {"solo@x.io", "stranger@y.io"}, "t1");
  EXPECT_EQ(graph(), GraphTexts{});
}

}  // namespace
}  // namespace ovik_kl::d2
