/*
 * Pins the exact JSON text that write_fetch_event gives for started, chunk, finished and error
 * events. The texts are compared character by character, so key order and the absence of spaces
 * are part of the form. The second test builds its expected text on its own for a longer body and
 * also checks that a JSON parser accepts the result.
 */
#include "app/src/net/fetch_event.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace zelto::net {
namespace {

TEST(FetchEvent, WritesEachEventInThePagesForm) {
  const std::vector<std::uint8_t> hi = {104, 105};
  // The edges sit where the decimal width changes: 9 to 10 and 99 to 100, with 0 and 255 as the
  // ends of the byte range.
  const std::vector<std::uint8_t> edges = {0, 9, 10, 99, 100, 255};
  // Headers are pairs in an array, since an object could not keep both set-cookie entries.
  EXPECT_EQ(write_fetch_event(FetchStarted{200, {{"content-type", "text/plain"}, {"set-cookie", "a=1"}, {"set-cookie", "b=\"2\""}}}),
            R"({"event":"started","data":{"status":200,"headers":[["content-type","text/plain"],["set-cookie","a=1"],["set-cookie","b=\"2\""]]}})");
  EXPECT_EQ(write_fetch_event(FetchStarted{302, {}}), R"({"event":"started","data":{"status":302,"headers":[]}})");
  EXPECT_EQ(write_fetch_event(FetchChunk{hi}), R"({"event":"chunk","data":{"bytes":[104,105]}})");
  EXPECT_EQ(write_fetch_event(FetchChunk{edges}), R"({"event":"chunk","data":{"bytes":[0,9,10,99,100,255]}})");
  EXPECT_EQ(write_fetch_event(FetchChunk{}), R"({"event":"chunk","data":{"bytes":[]}})");
  EXPECT_EQ(write_fetch_event(FetchFinished{}), R"({"event":"finished"})");
  EXPECT_EQ(write_fetch_event(FetchError{"request or \"body\"\n error"}),
            R"({"event":"error","data":{"message":"request or \"body\"\n error"}})");
}

TEST(FetchEvent, AChunkCarriesEveryByteValueInOrder) {
  std::vector<std::uint8_t> bytes;
  // Three rounds give 768 bytes. The xor reorders neighbours, so round 1 begins 1, 0, 3, 2 and
  // round 2 begins 2, 3, 0, 1.
  for (int round = 0; round < 3; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<std::uint8_t>(value ^ round));
  }
  std::string expected = R"({"event":"chunk","data":{"bytes":[)";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) expected += ',';
    expected += std::to_string(bytes[i]);
  }
  expected += "]}}";
  const std::string text = write_fetch_event(FetchChunk{bytes});
  EXPECT_EQ(text, expected);
  EXPECT_NO_THROW((void)boost::json::parse(text));
}

}  // namespace
}  // namespace zelto::net
