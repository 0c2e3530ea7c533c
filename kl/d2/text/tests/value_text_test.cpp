// The canonical text written whole and in pieces, and its hash taken from the pieces.

#include "kl/d2/text/value_text.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/core/fsl/row.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

TEST(ValueText, InPiecesIsTheWholeTextAndItsHashIsTheWholeTextsHash) {
  // A long text with escapes at every offset modulo the piece size, in an object whose
  // members sort differently from their order, inside an array, beside scalars.
  std::string long_text;
  for (int i = 0; long_text.size() < 300000; ++i) long_text += i % 7 == 0 ? "\"\\\n\x01\xC3\xA9" : "report line ";
  json::object mail;
  mail.emplace("raw_content", long_text);
  mail.emplace("prospect_ref", "d2:prospect:1");
  mail.emplace("label", "");
  json::object nested;
  nested.emplace("z", json::array{1, 2.5, nullptr, true, long_text});
  nested.emplace(std::string(70000, 'k'), "a long key");
  nested.emplace("a", json::object{});
  const std::vector<json::value> cases{json::value(mail), json::value(nested), json::value(""), json::value(-0.0),
                                       json::value(json::array{}), json::value(long_text)};
  for (const json::value& value : cases) {
    const std::string whole = value_text(value);
    std::string joined;
    std::size_t largest = 0;
    std::size_t pieces = 0;
    write_value_text_in_pieces(value, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      joined.append(piece);
      largest = std::max(largest, piece.size());
      ++pieces;
    });
    EXPECT_EQ(joined, whole);
    // No piece holds the text whole: a piece is about 64 KiB, an escaped slice more.
    EXPECT_LE(largest, std::size_t{200} << 10);
    EXPECT_EQ(pieces == 0, whole.empty());
    EXPECT_EQ(value_text_sha256_hex(value), core::fsl::sha256_hex(whole));
  }
}

}  // namespace
}  // namespace ovik_kl::d2
