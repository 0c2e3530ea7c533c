/*
 * Tests the reads that go through a runtime: one artifact with its full text, the view without raw
 * texts, and search. A shared fixture attaches the surface and writes prospect, artifact, envelope
 * and delivery rows, and each test then reads them back. The last test uses a bare runtime to show
 * what the same reads answer when no surface is attached.
 */
#include "kl/d2/served/served_source.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/d2/intake/delivery.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_row;
using testing::TestRuntime;

/// A runtime with the surface attached, one prospect with two artifacts (the first with
/// an envelope and a second delivery) and an artifact whose prospect does not exist.
class SourceLedger {
 public:
  // Setup failures throw because GoogleTest's fatal assertions cannot be used in a constructor.
  // The exception ends the test before it can read a half-filled ledger.
  SourceLedger() {
    auto attached = register_surface(rt.runtime(), std::nullopt, nullptr);
    if (!attached) throw std::runtime_error(attached.error());
    put_row(rt, "d2:prospect:p", "prospect", R"({"name":"Pia"})", core::fsl::Epistemic::observed);
    put_row(rt, "d2:artifact:a1", "artifact",
            R"({"prospect_ref":"d2:prospect:p","raw_content":"Dear Pia, the full text.","label":"First"})",
            core::fsl::Epistemic::observed);
    put_row(rt, "d2:artifact:a2", "artifact", R"({"prospect_ref":"d2:prospect:p","raw_content":"second"})",
            core::fsl::Epistemic::observed);
    // The row is stored like the others, but its prospect_ref names a prospect that has no row, so
    // the artifact is in the ledger without being reachable through a prospect.
    put_row(rt, "d2:artifact:stray", "artifact", R"({"prospect_ref":"d2:prospect:none","raw_content":"stray"})",
            core::fsl::Epistemic::observed);
    EnvelopeValues values;
    // Written with an offset on purpose: 12:00 at +02:00 is read back as 10:00:00.000Z.
    values.sent_at = "2024-05-01T12:00:00+02:00";
    values.source = MailSource{"gmail", "m1", std::nullopt};
    const std::vector<EnvelopeItem> envelopes = {{"d2:artifact:a1", values}};
    if (auto written = write_envelope_rows(rt.runtime(), envelopes); !written) throw std::runtime_error("envelope");
    const std::vector<DeliveryItem> deliveries = {
        {"d2:artifact:a1", {"gmail", "m2", "2024-05-02T10:00:00.000Z", std::nullopt, std::nullopt}}};
    if (auto written = write_delivery_rows(rt.runtime(), deliveries); !written) throw std::runtime_error("delivery");
  }

  // Public so that a test can add rows of its own before reading, as the search limit test does.
  TestRuntime rt;
};

TEST(ServedSource, TheArtifactWithItsFullTextEnvelopeAndDeliveries) {
  SourceLedger ledger;
  auto source = served_source(ledger.rt.runtime(), "d2:artifact:a1");
  ASSERT_TRUE(source.has_value()) << source.error().display();
  // Fields not set here keep their defaults and still take part in the comparison, so an
  // unexpected extra value in the envelope would fail the test.
  ArtifactEnvelopeRow envelope;
  envelope.sent_at = "2024-05-01T10:00:00.000Z";
  envelope.source_provider = "gmail";
  envelope.source_id = "m1";
  EXPECT_EQ(*source,
            (ArtifactSource{{"d2:artifact:a1", "d2:prospect:p", "Dear Pia, the full text.", "First"},
                            envelope,
                            {{"gmail", "m2", "2024-05-02T10:00:00.000Z", std::nullopt, std::nullopt}}}));

  // Absent parts come back in three ways: a missing label as an empty string, a missing envelope
  // as nullopt and missing deliveries as an empty list.
  auto bare = served_source(ledger.rt.runtime(), "d2:artifact:a2");
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  EXPECT_EQ(*bare, (ArtifactSource{{"d2:artifact:a2", "d2:prospect:p", "second", ""}, std::nullopt, {}}));
}

TEST(ServedSource, ARefMatchesOnlyByteForByteAndOnlyUnderAProspect) {
  SourceLedger ledger;
  // A change of case, a trailing space, an artifact without an existing prospect and an empty ref
  // all get the same error, which quotes the ref unchanged, trailing space included.
  for (std::string_view ref : {"D2:ARTIFACT:A1", "d2:artifact:a1 ", "d2:artifact:stray", ""}) {
    auto source = served_source(ledger.rt.runtime(), ref);
    ASSERT_FALSE(source.has_value()) << ref;
    EXPECT_EQ(source.error().display(), fmt::format("no artifact '{}'", ref));
  }
}

TEST(ServedAccess, TheViewLeavesRawTextsOutWhileSearchStillFindsThem) {
  SourceLedger ledger;
  auto view = served_view(ledger.rt.runtime());
  ASSERT_TRUE(view.has_value()) << view.error().display();
  ASSERT_EQ(view->view.prospects.size(), 1u);
  // The raw text is blanked but the artifact stays listed with its label. The second label is
  // empty because its row has none.
  EXPECT_EQ(view->view.prospects[0].artifacts,
            (std::vector<SurfaceArtifact>{{"d2:artifact:a1", "d2:prospect:p", "", "First"},
                                          {"d2:artifact:a2", "d2:prospect:p", "", ""}}));
  EXPECT_TRUE(view->conflicts.empty());

  // Search must read the stored raw text, not the blanked view. The match starts at 14, less than
  // 40 units from either end, so the snippet is the whole text.
  auto found = served_search(ledger.rt.runtime(), "FULL TEXT", std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(*found, (SearchResult{"FULL TEXT", {{"artifact", "d2:artifact:a1", "raw_content", "Dear Pia, the full text."}}, 1}));
}

TEST(ServedAccess, SearchRefusesAnEmptyQueryAndServesFiftyHitsByDefault) {
  SourceLedger ledger;
  // The number is padded to two digits so that key order equals number order; unpadded, "10" would
  // sort before "2". That is why the fiftieth hit is note 49. Only the title matches, so sixty
  // notes give sixty hits.
  for (int i = 0; i < 60; ++i) {
    put_row(ledger.rt, fmt::format("d2:note:{:02}", i), "note", R"({"title":"plan","body":"","refs":[]})",
            core::fsl::Epistemic::observed);
  }
  auto empty = served_search(ledger.rt.runtime(), "", std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "query: '' cannot be used");

  auto found = served_search(ledger.rt.runtime(), "plan", std::nullopt);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->hits.size(), 50u);
  EXPECT_EQ(found->total, 60u);
  EXPECT_EQ(found->hits.back().id, "d2:note:49");
  // A limit passed by the caller replaces the default of fifty.
  auto three = served_search(ledger.rt.runtime(), "plan", 3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->hits.size(), 3u);
}

TEST(ServedAccess, WithoutASurfaceEveryReadAnswersDetached) {
  TestRuntime rt;
  const std::string detached = "the d2 surface is not attached to this runtime";
  EXPECT_EQ(served_view(rt.runtime()).error().display(), detached);
  EXPECT_EQ(served_search(rt.runtime(), "x", std::nullopt).error().display(), detached);
  // No artifact is called "x" either, but the detached answer comes first, so a caller can tell a
  // missing surface from an unknown ref.
  EXPECT_EQ(served_source(rt.runtime(), "x").error().display(), detached);
  // The empty query is refused before the surface is looked at.
  EXPECT_EQ(served_search(rt.runtime(), "", std::nullopt).error().display(), "query: '' cannot be used");
}

}  // namespace
}  // namespace ovik_kl::d2
