// Counts the large heap blocks a bounded answer takes on its way to its JSON-RPC line,
// with the global operators new and delete replaced for this process alone: a large
// answer is written into one block, which then becomes its line in place.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/src/agent/bounded_lines.hpp"
#include "app/src/agent/jsonrpc_message.hpp"
#include "app/src/agent/tools/bounded_answer.hpp"
#include "app/src/agent/tools/tool_result.hpp"
#include "kl/js/compact_json.hpp"

namespace {

/// A block this large is a whole copy of the answer or of a good part of it.
constexpr std::size_t kLargeBlock = 512 * 1024;

bool g_counting = false;
std::vector<std::size_t>* g_large = nullptr;

// Told of each allocation, before it is made.
void note_allocation(std::size_t size) {
  if (g_counting && size >= kLargeBlock) {
    g_counting = false;  // the record's own growth is not counted
    g_large->push_back(size);
    g_counting = true;
  }
}

std::vector<std::size_t> large_blocks_of(const std::function<void()>& body) {
  std::vector<std::size_t> large;
  large.reserve(64);
  g_large = &large;
  g_counting = true;
  body();
  g_counting = false;
  g_large = nullptr;
  return large;
}

}  // namespace

#include "kl/js/tests/support/replaced_operator_new.hpp"

namespace zelto::agent {
namespace {

struct LargeAnswerCase {
  const char* name;
  std::size_t items;  // of a list "commitments"
  std::size_t text;   // bytes of a text "raw_content" after a value, when no list
  bool cut;
};

TEST(AnswerLine, ALargeAnswerAndItsLineTakeOneLargeBlock) {
  const std::vector<LargeAnswerCase> cases = {
      {"a list past the bound", 40'000, 0, true},
      {"a list under the bound", 6'000, 0, false},
      {"a text past the bound", 0, 9'000'000, true},
  };
  for (const LargeAnswerCase& c : cases) {
    // Items and text with quotation marks, which the line escapes.
    const std::string item_text = "a \"quoted\" commitment of some length, " + std::string(120, 'x');
    const std::string raw(c.text, 'r');
    const json::value id("call-7");
    const json::value label("a \"mail\"");
    BoundedAnswer answer;
    if (c.items > 0) {
      answer.add_list("commitments", c.items, [&](std::size_t i, std::string& out) {
        json::object item;
        item.emplace("n", i);
        item.emplace("text", item_text);
        ovik_kl::js::append_compact_json(out, item);
      });
      answer.set_note("narrow");
    } else {
      answer.add_value("label", label);
      answer.add_text("raw_content", raw);
      answer.set_note("cut");
    }
    std::string line;
    const std::vector<std::size_t> large = large_blocks_of(
        [&] { line = tool_result_line(id, tool_text_result(answer.write(tool_answer_room()))); });
    // One block, taken for the whole line: no copy of the items, of the text or of the
    // line beside it, and no block outgrown on the way.
    ASSERT_EQ(large.size(), 1u) << c.name;
    EXPECT_GE(large[0], line.size()) << c.name;

    // The line is the tree's line, byte for byte, within the limit.
    ASSERT_TRUE(line.ends_with('\n')) << c.name;
    const std::string_view without_end(line.data(), line.size() - 1);
    EXPECT_LE(without_end.size(), kMaxJsonRpcLineBytes) << c.name;
    const json::value read = boost::json::parse(without_end);
    const json::value& structured = read.at("result").at("structuredContent");
    EXPECT_EQ(structured.as_object().contains("truncated"), c.cut) << c.name;
    EXPECT_EQ(line, jsonrpc_response_line(id, tool_result_json(tool_success_result(structured)))) << c.name;
  }
}

}  // namespace
}  // namespace zelto::agent
