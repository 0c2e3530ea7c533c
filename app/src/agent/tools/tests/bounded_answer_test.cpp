#include "app/src/agent/tools/bounded_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/src/agent/jsonrpc_message.hpp"
#include "app/src/agent/tools/tool_result.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace {

using ovik_kl::js::compact_json_text;

/// An answer with a value, two lists and a text, built both as a tree and as a bounded
/// answer over the same parts.
struct Parts {
  json::value slug = json::value("a\"b\\c\n");
  json::array facts = [] {
    json::array out;
    for (int i = 0; i < 10; ++i) out.push_back(boost::json::parse(R"({"v":"é\u0001 a fact's value","n":2.0,"l":[null,true]})"));
    return out;
  }();
  std::vector<std::string> sources = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 30; ++i) out.push_back("m-\"" + std::to_string(i) + "\"-a-source-ref-of-some-length");
    return out;
  }();
  std::string page = [] {
    std::string out;
    for (int i = 0; i < 20; ++i) out += "héllo \"wörld\"\t";
    return out;
  }();

  json::value tree() const {
    json::object out;
    out.emplace("slug", slug);
    out.emplace("facts", facts);
    json::array listed;
    for (const std::string& source : sources) listed.emplace_back(source);
    out.emplace("sources", std::move(listed));
    out.emplace("page", page);
    return out;
  }
  BoundedAnswer bounded() const {
    BoundedAnswer answer;
    answer.add_value("slug", slug);
    answer.add_list("facts", facts.size(),
                    [this](std::size_t i, std::string& out) { ovik_kl::js::append_compact_json(out, facts[i]); });
    answer.add_list("sources", sources.size(), [this](std::size_t i, std::string& out) {
      ovik_kl::js::append_compact_json(out, json::value(sources[i]));
    });
    answer.add_text("page", page);
    answer.cut_lists_in({"sources", "facts"});
    answer.set_note("cut");
    return answer;
  }
};

TEST(BoundedAnswer, UnderTheBoundTheTextAndTheLineAreTheTreesByteForByte) {
  const Parts parts;
  const std::string text = parts.bounded().write(tool_answer_room());
  EXPECT_EQ(text, compact_json_text(parts.tree()));
  // The line written from the text is the line of the tree's result.
  for (const json::value& id : {json::value(7), json::value("r-\"1\"")}) {
    EXPECT_EQ(tool_result_line(id, tool_text_result(text)),
              jsonrpc_response_line(id, tool_result_json(tool_success_result(parts.tree()))));
  }
  // A refusal's line, whose text is its message, is unchanged too.
  const ToolResult refused{"Sign in", boost::json::parse(R"({"kind":"signed-out"})"), true};
  EXPECT_EQ(tool_result_line(json::value(3), ToolResult(refused)),
            jsonrpc_response_line(json::value(3), tool_result_json(refused)));
}

TEST(BoundedAnswer, PastTheBoundListsGoInTheirOrderThenTextsAtACharactersStart) {
  const Parts parts;
  const std::string whole = parts.bounded().write(tool_answer_room());
  // At every room down to a few bytes the answer stays whole JSON within the room, its
  // lists cut in their order and its text last.
  // Below what the answer costs with everything cut, that is what it gives; the line
  // writer refuses a line that then passes the limit.
  const std::string least = parts.bounded().write(0);
  ASSERT_LT(line_cost(least), line_cost(whole));
  EXPECT_EQ(parts.bounded().write(line_cost(least) - 1), least);
  for (std::size_t room = line_cost(least); room <= line_cost(whole); room += 3) {
    const std::string text = parts.bounded().write(room);
    const json::value read = boost::json::parse(text);  // whole JSON at every room
    if (room >= line_cost(whole)) {
      EXPECT_EQ(text, whole);
      continue;
    }
    const json::object& answer = read.as_object();
    ASSERT_TRUE(answer.contains("truncated")) << room << " " << text;
    EXPECT_LE(line_cost(text), room) << text;
    const json::object& cut = answer.at("truncated").as_object();
    // Sources go first: facts are cut only once no source is left.
    const std::size_t sources = answer.at("sources").as_array().size();
    if (cut.contains("facts")) {
      EXPECT_EQ(sources, 0u) << text;
    }
    if (cut.contains("page")) {
      EXPECT_EQ(answer.at("facts").as_array().size(), 0u) << text;
      const std::string shown(answer.at("page").as_string());
      EXPECT_EQ(shown, parts.page.substr(0, shown.size())) << "cut at a character's start: " << text;
      EXPECT_EQ(compact_json_text(cut.at("page")),
                R"({"bytes_shown":)" + std::to_string(shown.size()) + R"(,"bytes_total":)" +
                    std::to_string(parts.page.size()) + "}");
    }
    // Items kept are the leading ones.
    for (std::size_t i = 0; i < sources; ++i) EXPECT_EQ(answer.at("sources").as_array()[i].as_string(), parts.sources[i]);
  }
}

TEST(BoundedAnswer, OneCuttableListReportsItsCutOnItsOwn) {
  const std::vector<std::string> items = {std::string(60, '1'), std::string(60, '2'), std::string(60, '3'),
                                          std::string(60, '4')};
  BoundedAnswer answer;
  answer.add_list("contacts", items.size(), [&](std::size_t i, std::string& out) {
    ovik_kl::js::append_compact_json(out, json::value(items[i]));
  });
  answer.set_note("narrow");
  const auto listed = [&](std::size_t shown) {
    std::string out = R"({"contacts":[)";
    for (std::size_t i = 0; i < shown; ++i) out += (i == 0 ? "\"" : ",\"") + items[i] + "\"";
    out += "]";
    if (shown < items.size()) out += R"(,"truncated":{"shown":)" + std::to_string(shown) + R"(,"total":4},"note":"narrow")";
    return out + "}";
  };
  const std::string whole = listed(4);
  EXPECT_EQ(answer.write(line_cost(whole)), whole);
  EXPECT_EQ(answer.write(line_cost(whole) - 1), listed(3));
  EXPECT_EQ(answer.write(line_cost(listed(2))), listed(2));
  EXPECT_EQ(answer.write(line_cost(listed(2)) - 1), listed(1));
}

TEST(BoundedAnswer, ACutListWritesEachItemOnceAndNoneFarPastTheCut) {
  // Items of one size, each dearer than the answer's own members and its cut record, so
  // weighing may pass the cut by at most the item that overruns the room and the next.
  constexpr std::size_t kManyItems = 10000;
  const std::string item_text(200, 'x');
  std::vector<int> writes(kManyItems, 0);
  BoundedAnswer answer;
  answer.add_list("commitments", kManyItems, [&](std::size_t i, std::string& out) {
    ++writes[i];
    ovik_kl::js::append_compact_json(out, json::value(item_text));
  });
  answer.set_note("narrow");
  const std::string text = answer.write(100 * line_cost("\"" + item_text + "\","));
  const json::value read = boost::json::parse(text);
  const std::size_t shown = read.at("commitments").as_array().size();
  ASSERT_GT(shown, 0u);
  EXPECT_EQ(read.at("truncated").at("shown").as_int64(), static_cast<std::int64_t>(shown));
  const auto written = static_cast<std::size_t>(std::ranges::count(writes, 1));
  std::vector<int> expected(kManyItems, 0);
  std::fill_n(expected.begin(), std::min(written, shown + 2), 1);
  EXPECT_EQ(writes, expected) << "shown " << shown;
}

}  // namespace
}  // namespace zelto::agent
