#include "kl/d2/identity/header_markers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/marker_lines.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::marker_runtime;
using testing::TestRuntime;

/// The row without its system members, as JSON text.
using ovik_kl::testing::payload_text;

/// stage | subject | reason | detail | intent, one line per abstention row.
std::vector<std::string> header_abstention_lines(TestRuntime& rt) {
  std::vector<std::string> lines;
  for (const auto& row : core::fsl::rows_of_schema(rt.log().index(), "abstention")) {
    lines.push_back(core::fsl::row_field_text(*row, "stage") + " | " + core::fsl::row_field_text(*row, "subject") +
                    " | " + core::fsl::row_field_text(*row, "reason") + " | " +
                    core::fsl::row_field_text(*row, "detail") + " | " + core::fsl::row_field_text(*row, "_intent_id"));
  }
  return lines;
}

MarkerRecord person(std::string slug, std::vector<std::string> handles) {
  MarkerRecord record;
  record.slug = slug;
  record.label = slug;
  record.entity_kind = EntityKind::person;
  for (const std::string& handle : handles) record.handles.insert(handle);
  return record;
}

/// slug label kind [handles] [refs], one line per marker in index order.
std::vector<std::string> header_marker_lines(const MarkerIndex& index) {
  return testing::marker_index_lines(index, testing::MarkerLineTail::refs);
}

TEST(OwnerSeed, JoinsTheFirstHolderSeedsNewOwnersAndAbstainsOnAShortText) {
  TestRuntime rt = marker_runtime();
  MarkerIndex index;
  index.markers.put("zeta-owner", person("zeta-owner", {"me@brindle.io"}));
  index.markers.put("alpha-owner", person("alpha-owner", {"me@brindle.io"}));

  const std::vector<ProspectRecord> prospects = {
      {"prospect:work", "", "", "", "", {"me@brindle.io", "me.too@brindle.io"}},
      {"prospect:short", "", "", "", "", {"x@y.io"}},
      {"prospect:none", "", "", "", "", {}},
      {"prospect:home", "", "", "", "", {"mira@holt.example"}},
  };
  MarkerSourceTexts sources;
  sources.emplace("prospect:work", "Work mailbox of the owner, Mira Holt");
  sources.emplace("prospect:short", "tiny");
  sources.emplace("prospect:home", "Home mailbox of Mira Holt");

  ASSERT_TRUE(owner_seed(rt.runtime(), "openai", prospects, sources, index, index.merges));

  EXPECT_EQ(header_marker_lines(index), (std::vector<std::string>{
                                     "zeta-owner zeta-owner person [me@brindle.io;] []",
                                     "alpha-owner alpha-owner person [me@brindle.io;me.too@brindle.io;] [prospect:work;]",
                                     "mira-holt-example mira@holt.example person [mira@holt.example;] [prospect:home;]",
                                 }));
  EXPECT_EQ(header_abstention_lines(rt),
            std::vector<std::string>{"recognition | x@y.io | ungrounded | owner seed for prospect:short: too-short: "
                                     "quote normalizes to 4 chars (< 16); not a substantive citation | "
                                     "d2-identity-owner-seed"});
  EXPECT_EQ(core::fsl::rows_of_schema(rt.log().index(), "abstention-retry").size(), 1u);

  // The seeded owner is written with its address as the label and its prospect text as
  // the grounding quote.
  ASSERT_TRUE(mint_identity_markers(rt.runtime(), index, "openai"));
  const auto rows = rt.log().index().rows_for_key("d2:identity:mira-holt-example");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(payload_text(*rows.back()),
            R"({"slug":"mira-holt-example","label":"mira@holt.example","kind":"identity","entity_kind":"person",)"
            R"("status":"core","contains":[],"cited_ref":"prospect:home","cited_quote":"Home mailbox of Mira Holt",)"
            R"("cited_span":[0,25],"refs":["prospect:home"],"handles":["mira@holt.example"],)"
            R"("aliases":[{"label":"mira@holt.example","cited_ref":"prospect:home",)"
            R"("cited_quote":"Home mailbox of Mira Holt","refs":["prospect:home"]}],"worker_provider":"openai"})");
}

TEST(HeaderMarkers, EveryGroundedPairJoinsOrMintsAndACollisionAbstains) {
  TestRuntime rt = marker_runtime();
  MarkerIndex index;
  MarkerRecord dana;
  dana.slug = "dana-reyes";
  dana.label = "Dana Reyes";
  dana.entity_kind = EntityKind::org;
  index.markers.put("dana-reyes", std::move(dana));

  const std::string first =
      "From: \"Ilse Varga\" <ilse@brindle.io>\n"
      "To: ops@brindle.io, Pat <pat@brindle.io>, \"Dana Reyes\" <dana@brindle.io>, J. Park <jpark@brindle.io>\n"
      "Cc: \"jo.park@brindle.io\" <jo.park@brindle.io>\n"
      "Subject: plan\n\nbody\n";
  const std::string second = "From: Ilse Varga <ilse@brindle.io>\nTo: pat@brindle.io\n\nagain\n";
  const IdentityAddressEvidence evidence = identity_address_evidence({{"mail-1", first}, {"mail-2", second}});

  core::OrderedTextSet named;
  ASSERT_TRUE(
      identity_header_marker(rt.runtime(), "openai", {"mail-1", first}, index, index.merges, named, evidence));
  ASSERT_TRUE(
      identity_header_marker(rt.runtime(), "openai", {"mail-2", second}, index, index.merges, named, evidence));

  // The bare short addresses (ops@, pat@ alone) are too short to ground and leave no
  // trace; a one-token name and a name with only an initial are others; a display name
  // that is an address gives an other labelled with it.
  EXPECT_EQ(header_marker_lines(index), (std::vector<std::string>{
                                     "dana-reyes Dana Reyes org [] []",
                                     "ilse-varga Ilse Varga person [ilse@brindle.io;] [mail-1;mail-2;]",
                                     "pat Pat other [pat@brindle.io;] [mail-1;]",
                                     "j-park J. Park other [jpark@brindle.io;] [mail-1;]",
                                     "jo-park-brindle-io jo.park@brindle.io other [jo.park@brindle.io;] [mail-1;]",
                                 }));
  EXPECT_EQ(named.texts(), (std::vector<std::string>{"ilse-varga", "pat", "j-park", "jo-park-brindle-io"}));
  EXPECT_EQ(header_abstention_lines(rt),
            std::vector<std::string>{
                "recognition | header:Dana Reyes | malformed-output | kind-collision: \"Dana Reyes\" on the to line "
                "and the standing marker on slug \"dana-reyes\" is \"org\"; one slug cannot hold both | "
                "d2-identity-header"});
  EXPECT_TRUE(core::fsl::rows_of_schema(rt.log().index(), "abstention-retry").empty());

  // The adopted marker keeps the evidence pair that sorts first.
  const MarkerRecord* ilse = index.markers.find("ilse-varga");
  ASSERT_NE(ilse, nullptr);
  EXPECT_EQ(ilse->cited_ref, "mail-1");
  EXPECT_EQ(ilse->cited_quote, "\"Ilse Varga\" <ilse@brindle.io>");
}

TEST(MailProviderDomain, OneConsumerTokenAfterTheTldDrop) {
  struct Case {
    const char* domain;
    bool consumer;
  };
  const Case cases[] = {
      {"gmail.com", true},     {"outlook.com", true}, {"zoho", true},          {"outlook.de", false},
      {"brindle.io", false},   {"", false},           {"mail.brindle.com", false},
      // The shared tokeniser drops the organisation word "co" wherever it stands, so
      // this is the consumer service's own national domain.
      {"yahoo.co.uk", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_mail_provider_domain(c.domain), c.consumer) << c.domain;
}

}  // namespace
}  // namespace ovik_kl::d2
