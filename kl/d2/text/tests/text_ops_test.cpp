/*
 * Checks trimming, white space collapsing, the cut of a worker's error text and the JSON form of
 * optional agent info.
 */
#include "kl/d2/text/text_ops.hpp"

#include <gtest/gtest.h>

#include "kl/ai/request.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

TEST(TextOps, Texts) {
  EXPECT_EQ(trimmed_text("\uFEFF a b \n"), "a b");
  EXPECT_EQ(collapse_js_whitespace(" \t\u00A0\n "), "");
  // U+0085 is not white space here, so it stays as a word.
  EXPECT_EQ(collapse_js_whitespace("one\t\u00A0\ntwo \u0085 three\u3000"), "one two \u0085 three");

  std::string long_text = "Error: " + std::string(193, 'x');
  // Of 200 characters the first 120 stay: "Error: " and 113 x's.
  EXPECT_EQ(worker_threw_detail(ai::AiError::failure(long_text)),
            "re-projection worker threw: " + long_text.substr(0, 120));
  EXPECT_EQ(js::js_stringify(agent_info_json(core::AgentInfo{"zelto-cli", "1.2"})),
            R"({"name":"zelto-cli","version":"1.2"})");
  EXPECT_TRUE(agent_info_json(std::nullopt).is_null());
}

}  // namespace
}  // namespace ovik_kl::d2
