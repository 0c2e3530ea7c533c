// The claims apply over the read's own markers, looked up in place, against the same
// apply over a copy of them: the rows, the written claims and the markers minted must
// be the same, and the read's markers must come out untouched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/d2/read/claims_apply.hpp"
#include "kl/d2/tests/support/claims_apply_fixtures.hpp"

namespace ovik_kl::d2 {
namespace {

using namespace testing;
namespace json = boost::json;

json::object standing_markers_claim(std::string_view subject, std::string_view predicate, std::string_view object,
                                    std::string_view value, std::string_view quote) {
  json::object claim;
  claim["subject"] = subject;
  claim["holder"] = "Ilse Varga";
  claim["predicate_kind"] = predicate;
  claim["settledness"] = "committed";
  claim["value"] = value;
  if (!object.empty()) claim["object"] = object;
  claim["attribution"] = "first-party";
  claim["confidence"] = 0.9;
  claim["cited_ref"] = "mail-1";
  claim["quote"] = quote;
  return claim;
}

// A standing person's promise to another standing person, a new person and a new
// organisation (minted, the organisation twice), and a claim on the new person again.
std::string standing_markers_answer() {
  json::array claims;
  claims.emplace_back(standing_markers_claim("Ilse Varga", "commits-to", "Oren Talby",
                                             "Ilse Varga will send the revised quarry budget to Oren by Friday.",
                                             "Ilse Varga will send the revised quarry budget to Oren by Friday"));
  claims.emplace_back(standing_markers_claim("Quilla Marsh", "member-of", "Brindle Labs", "Brindle Labs",
                                             "Quilla Marsh is the new site lead at Brindle Labs"));
  claims.emplace_back(standing_markers_claim("Quilla Marsh", "attribute", "", "Quilla Marsh will visit.",
                                             "Quilla Marsh is the new site lead at Brindle Labs and will visit"));
  claims.emplace_back(standing_markers_claim("Oren Talby", "member-of", "Brindle Labs", "Brindle Labs",
                                             "Hi Oren,\nThe drilling permits for Tern Basin"));
  return js::js_stringify(json::value(json::object{{"claims", std::move(claims)}}));
}

// The rows from `first` on, each without its chain fields: the boot rows before them
// carry intent ids of their own in every runtime.
std::vector<std::string> standing_markers_rows(TestRuntime& rt, std::size_t first) {
  std::vector<std::string> texts;
  const std::vector<core::fsl::SharedRow>& rows = rt.log().rows();
  for (std::size_t at = first; at < rows.size(); ++at) {
    std::string text;
    const core::fsl::RowView row = *rows[at];
    for (const js::MemberView member : row) {
      if (member.key() == "_prev_hash" || member.key() == "_hash") continue;
      text += std::string(member.key()) + "=" + js::js_stringify(member.value()) + ";";
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

std::vector<std::string> standing_markers_written(const std::vector<WrittenClaim>& written) {
  std::vector<std::string> lines;
  for (const WrittenClaim& claim : written) {
    lines.push_back(claim.key + "|" + claim.predicate_kind + "|" + claim.subject_slug + "|" + claim.subject_label +
                    "|" + claim.object_slug + "|" + claim.object_label + "|" + claim.settledness + "|" + claim.value +
                    "|" + claim.cited_quote + "|" + claim.cited_ref + "|" + claim.raw_temporal.value_or("(none)"));
  }
  return lines;
}

TEST(ClaimsApplyStandingMarkers, LookingTheReadsMarkersUpInPlaceAppliesAsOverACopy) {
  // Over a copy: the fixture's index holds the standing people and takes the mints.
  TestRuntime copied_rt = claims_runtime();
  ClaimsBatch copied;
  const std::size_t copied_first = copied_rt.log().rows().size();
  ClaimsApplied copied_written = copied.apply(copied_rt, standing_markers_answer());
  ASSERT_TRUE(copied_written) << copied_written.error().display();

  // In place: the standing people stay in the read's index; the mints go to an empty one.
  TestRuntime in_place_rt = claims_runtime();
  ClaimsBatch in_place;
  const std::size_t in_place_first = in_place_rt.log().rows().size();
  MarkerIndex read_index;
  read_index.markers = in_place.markers.markers;
  const std::vector<std::pair<std::string, MarkerRecord>> read_before = read_index.markers.entries();
  MarkerIndex minted;
  GroundingTexts grounding(in_place.mail_texts);
  ClaimsBatchInputs inputs{in_place.known, grounding, in_place.non_naming};
  ClaimsRunningState state{minted, in_place.folded, in_place.aliases, &read_index};
  ClaimsApplied in_place_written = apply_claims(in_place_rt.runtime(), kProvider, kClaimsIntent,
                                                js::parse_json_object(standing_markers_answer()).value(), inputs, state);
  ASSERT_TRUE(in_place_written) << in_place_written.error().display();

  EXPECT_EQ(standing_markers_written(*in_place_written), standing_markers_written(*copied_written));
  EXPECT_GE(in_place_written->size(), 3u);
  EXPECT_EQ(standing_markers_rows(in_place_rt, in_place_first), standing_markers_rows(copied_rt, copied_first));
  EXPECT_GT(in_place_rt.log().rows().size(), in_place_first);
  EXPECT_EQ(in_place.folded, copied.folded);
  EXPECT_TRUE(read_index.markers.entries() == read_before);

  // The copy holds the standing people followed by the mints; the in-place index only
  // the mints, in the same order and with the same content.
  std::vector<std::string> copied_mints;
  for (const auto& [slug, record] : copied.markers.markers.entries()) {
    if (read_index.markers.find(slug) == nullptr) copied_mints.push_back(js::js_stringify(identity_marker_payload(record, "")));
  }
  std::vector<std::string> in_place_mints;
  for (const auto& [slug, record] : minted.markers.entries())
    in_place_mints.push_back(js::js_stringify(identity_marker_payload(record, "")));
  EXPECT_EQ(in_place_mints, copied_mints);
  EXPECT_FALSE(in_place_mints.empty());
  EXPECT_EQ(minted.markers.find("ilse-varga"), nullptr);
}

}  // namespace
}  // namespace ovik_kl::d2
