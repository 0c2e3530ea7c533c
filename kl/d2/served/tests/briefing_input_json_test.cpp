#include "kl/d2/served/briefing_input_json.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "kl/d2/served/tests/briefing_input_view.hpp"
#include "kl/js/compact_json.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

// A member kept from the whole view's JSON; with `inner`, only those members of the
// object (or of each object in the array) it holds, else the value whole.
struct Kept {
  std::string name;
  std::vector<Kept> inner{};
};

json::value kept_part(const json::value& value, const std::vector<Kept>& inner) {
  if (inner.empty()) return value;
  if (const json::array* list = value.if_array()) {
    json::array out;
    for (const json::value& element : *list) out.push_back(kept_part(element, inner));
    return out;
  }
  const json::object* object = value.if_object();
  if (object == nullptr) return value;
  json::object out;
  for (const auto& member : *object) {
    for (const Kept& kept : inner) {
      if (kept.name == member.key()) out.emplace(member.key(), kept_part(member.value(), kept.inner));
    }
  }
  return out;
}

// What the day stack reads of the served view, written down apart from the writer.
const std::vector<Kept> kStackReads{
    {"articles", {{"slug"}, {"title"}}},
    {"prospects", {{"artifacts", {{"id"}, {"label"}}}}},
    {"identities",
     {{"slug"}, {"label"}, {"entity_kind"}, {"adopted_by"}, {"user"}, {"automated"}, {"list"},
      {"correspondence", {{"first_seen"}}}}},
    {"claims"},  // chosen below
    {"records",
     {{"slug"},
      {"label"},
      {"subject_kind"},
      {"claims",
       {{"claim_ref"}, {"asserted_at"}, {"via"}, {"value"}, {"attribute_name"}, {"attributes"}, {"predicate_kind"},
        {"cited_ref"}}},
      {"sources"},
      {"adopted_by"}}},
    {"subjectArticles", {{"slug"}, {"label"}, {"kinds"}}},
    {"commitments"},
    {"projects", {{"slug"}, {"label"}}},
    {"askTypes"},
};

const std::vector<Kept> kNamedClaimReads{{"id"},         {"subject_slug"}, {"subject_label"},
                                          {"predicate_kind"}, {"attributes"},  {"value"},
                                          {"object_slug"},  {"cited_ref"},    {"attribution"}};
const std::vector<Kept> kLabelReads{{"id"}, {"subject_slug"}, {"subject_label"}};

TEST(BriefingInputJson, IsTheServedViewsTextOfWhatTheStackReadsAndNothingElse) {
  const ServedView view = testing::briefing_input_view();
  json::object whole = served_view_json(view);
  // The claims that records name, whole as the stack reads them; of the others only
  // those that can title a subject: all of "multi", whose labels differ, one of
  // "harbor" and of "solo"; none whose label is empty or the slug.
  const std::set<std::string_view> unnamed{"c-x1", "c-x2", "c-m1", "c-m2", "c-m3", "c-self", "c-blank", "c-solo"};
  const std::set<std::string_view> titling{"c-x1", "c-m1", "c-m2", "c-m3", "c-solo"};
  json::array claims;
  for (const json::value& claim : whole.at("claims").as_array()) {
    const std::string_view id = claim.at("id").as_string();
    if (!unnamed.contains(id)) {
      claims.push_back(kept_part(claim, kNamedClaimReads));
    } else if (titling.contains(id)) {
      claims.push_back(kept_part(claim, kLabelReads));
    }
  }
  ASSERT_EQ(claims.size(), 10u);
  whole["claims"] = std::move(claims);
  const std::string text = briefing_input_json_text(view);
  EXPECT_EQ(text, js::compact_json_text(kept_part(whole, kStackReads)));
  // What the stack never reads stays out: bodies, quotes, mails' contents.
  for (const char* left_out : {"raw_content", "a quote the stack never shows", "never read by the stack", "tldr",
                               "involves", "realm", "handles", "terms"}) {
    EXPECT_EQ(text.find(left_out), std::string::npos) << left_out;
  }
  std::string appended = "[";
  append_briefing_input_json(appended, view);
  EXPECT_EQ(appended, "[" + text);
}

// Written in pieces, the text is the same, and no piece but the last is shorter than
// asked: each ends after a whole entry of a list, or is the end.
TEST(BriefingInputJson, InPiecesItIsTheSameTextHandedOnAsItIsWritten) {
  const ServedView view = testing::briefing_input_view();
  const std::string whole = briefing_input_json_text(view);
  const struct {
    std::size_t piece;
    std::size_t fewest_pieces;
  } cases[] = {{1, 20}, {200, 4}, {whole.size() / 2, 2}, {whole.size(), 1}, {1U << 20, 1}};
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    write_briefing_input_json(view, c.piece, [&](std::string& piece) { pieces.push_back(std::move(piece)); });
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, whole) << c.piece;
    EXPECT_GE(pieces.size(), c.fewest_pieces) << c.piece;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_GE(pieces[i].size(), c.piece) << c.piece << " " << i;
  }
}

TEST(BriefingInputJson, AnEmptyViewIsItsNineEmptyLists) {
  EXPECT_EQ(briefing_input_json_text(ServedView{}),
            R"({"articles":[],"prospects":[],"identities":[],"claims":[],"records":[],"subjectArticles":[],)"
            R"("commitments":[],"projects":[],"askTypes":[]})");
}

}  // namespace
}  // namespace ovik_kl::d2
