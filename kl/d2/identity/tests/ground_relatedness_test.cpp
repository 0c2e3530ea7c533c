#include "kl/d2/identity/ground_relatedness.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/tests/support/ground_ledger.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

using RelatednessTexts = std::vector<std::string>;

// Kara and lio, Network contacts seen in mail, and the rule run over their ledger.
class KaraLioLedger {
 public:
  KaraLioLedger() {
    ledger_.network_person("kara", {"kara@x.io"});
    ledger_.network_person("lio", {"lio@x.io"});
  }

  // `threads` threads between kara and lio, the first `mails` of them with one mail to
  // both, the others with one mail each from either side.
  void shared_mail(int threads, int mails, std::string_view tag = "") {
    for (int i = 0; i < threads; ++i) {
      const std::string thread = fmt::format("t{}{}", tag, i);
      if (i < mails) {
        ledger_.mail(thread + "-both", {"kara@x.io", "lio@x.io"}, thread);
      } else {
        ledger_.mail(thread + "-kara", {"kara@x.io"}, thread);
        ledger_.mail(thread + "-lio", {"lio@x.io"}, thread);
      }
    }
  }

  // Runs the rule; the rows it wrote as "key weight rationale provider".
  RelatednessTexts run_rule(std::vector<GroundEdge>* edges = nullptr) {
    const std::size_t before = ledger_.log().rows().size();
    auto written = ground_relatedness(ledger_.test_runtime().runtime());
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
    if (edges != nullptr && written) *edges = *written;
    RelatednessTexts rows;
    for (const core::fsl::SharedRow& row : ledger_.test_runtime().rows_after(before)) {
      if (core::fsl::row_schema(*row) != "relatedness") continue;
      rows.push_back(fmt::format("{} {} {} {}", core::fsl::row_key(*row), js::js_to_string(row->at("weight")),
                                 core::fsl::row_field_text(*row, "rationale"),
                                 core::fsl::row_field_text(*row, "from_marker")));
    }
    return rows;
  }

  void stored(std::string_view key, double weight, std::string_view rationale, std::string_view provider) {
    ledger_.put(key, "relatedness",
                boost::json::object{{"from_marker", "d2:identity:x"},
                                    {"to_marker", "d2:identity:y"},
                                    {"weight", weight},
                                    {"rationale", rationale},
                                    {"worker_provider", provider}});
  }

  testing::GroundLedger ledger_;
};

class GroundRelatednessTest : public ::testing::Test, protected KaraLioLedger {};

TEST_F(GroundRelatednessTest, WritesTheWholeRowOnceAndNothingOnARerun) {
  shared_mail(2, 0);
  const std::size_t before = ledger_.log().rows().size();
  std::vector<GroundEdge> edges;
  run_rule(&edges);
  EXPECT_EQ(edges, (std::vector<GroundEdge>{{"kara", "lio", 0.6}}));
  const auto rows = ledger_.test_runtime().rows_after(before);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(testing::written_text(*rows[0]),
            fmt::format(R"({{"_key":"d2:rel:ground:kara~lio","_schema":"relatedness","_version":1,)"
                        R"("_projection_version":1,"_actor":"{}","_created_at":"{}",)"
                        R"("_intent_id":"d2-ground-graph-rule","_epistemic":"derived",)"
                        R"("from_marker":"d2:identity:kara","to_marker":"d2:identity:lio","weight":0.6,)"
                        R"("rationale":"2 shared threads, 0 mails","worker_provider":"rule"}})",
                        ledger_.test_runtime().actor_id(), testing::kTestNowText));

  EXPECT_EQ(run_rule(&edges), RelatednessTexts{});
  EXPECT_EQ(edges, std::vector<GroundEdge>{});
}

TEST(GroundRelatednessWeights, WeightAndRationaleFollowTheSharedMail) {
  struct Case {
    int threads;
    int mails;
    std::string row;
  };
  const std::vector<Case> cases = {
      {1, 1, "d2:rel:ground:kara~lio 0.5 1 shared thread, 1 mail d2:identity:kara"},
      {3, 1, "d2:rel:ground:kara~lio 0.8 3 shared threads, 1 mail d2:identity:kara"},
      {5, 3, "d2:rel:ground:kara~lio 0.95 5 shared threads, 3 mails d2:identity:kara"},
  };
  for (const Case& c : cases) {
    KaraLioLedger ledger;
    ledger.shared_mail(c.threads, c.mails);
    EXPECT_EQ(ledger.run_rule(), RelatednessTexts{c.row}) << c.threads << " threads, " << c.mails << " mails";
  }
}

TEST_F(GroundRelatednessTest, NewMailRewritesTheRowAndAReverseRowFollowsThePair) {
  shared_mail(2, 0);
  stored("d2:rel:ground:lio~kara", 0.6, "2 shared threads, 0 mails", "rule");
  // The reverse row already says the same; only the forward row is new.
  EXPECT_EQ(run_rule(), RelatednessTexts{"d2:rel:ground:kara~lio 0.6 2 shared threads, 0 mails d2:identity:kara"});

  shared_mail(1, 1, "new");
  std::vector<GroundEdge> edges;
  EXPECT_EQ(run_rule(&edges),
            (RelatednessTexts{"d2:rel:ground:kara~lio 0.8 3 shared threads, 1 mail d2:identity:kara",
                              "d2:rel:ground:lio~kara 0.8 3 shared threads, 1 mail d2:identity:lio"}));
  EXPECT_EQ(edges, (std::vector<GroundEdge>{{"kara", "lio", 0.8}}));
}

TEST_F(GroundRelatednessTest, AnotherProviderIsOverwrittenAndOtherWritersRowsAreLeftAlone) {
  shared_mail(2, 0);
  stored("d2:rel:ground:kara~lio", 0.6, "2 shared threads, 0 mails", "model");
  stored("d2:rel:other:kara~lio", 0.1, "elsewhere", "model");
  EXPECT_EQ(run_rule(), RelatednessTexts{"d2:rel:ground:kara~lio 0.6 2 shared threads, 0 mails d2:identity:kara"});
}

TEST(GroundRelatednessAlone, OneMarkerWritesNothing) {
  testing::GroundLedger ledger;
  ledger.network_person("kara", {"kara@x.io"});
  ledger.mail("m1", {"kara@x.io", "lio@x.io"}, "t1");
  const std::size_t before = ledger.log().rows().size();
  auto written = ground_relatedness(ledger.test_runtime().runtime());
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->empty());
  EXPECT_EQ(ledger.log().rows().size(), before);
}

}  // namespace
}  // namespace ovik_kl::d2
