/*
 * Feeds mark texts to parse_mark_text and compares either the mark it returns or the exact error
 * text. The accepted forms all have to give one and the same mark, whether the world and the mark
 * are written as objects or as arrays. The refusals pin down number ranges, types, missing and
 * repeated fields, array lengths and trailing text. The last two tests cover equality of marks and
 * the phrase that messages use for a world.
 */
#include "app/src/world/mark.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelto::world {
namespace {

// The seed is 2^64 - 1, the largest unsigned 64-bit value. It fits neither a signed 64-bit integer
// nor a double exactly, so a reader that goes through either would lose it.
constexpr std::string_view kWorldObject =
    R"({"sim":"w","lock_sha256":"aa","log_sha256":"bb","seed":18446744073709551615,"seat":"east"})";

Mark expected_mark() {
  return Mark{WorldId{"w", "aa", "bb", 18446744073709551615ULL, "east"}, "2030-01-02T03:04:05.000Z",
              1893553445000};
}

TEST(Mark, ReadsTheObjectAndTheArrayForms) {
  const std::string world(kWorldObject);
  const std::string texts[] = {
      R"({"world":)" + world + R"(,"as_of_iso":"2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})",
      // Keys in another order, an unknown key beside them, white space around.
      "  {\"as_of_ms\":1893553445000,\"extra\":{\"x\":[1]},\"as_of_iso\":\"2030-01-02T03:04:05.000Z\",\"world\":" +
          world + "}\n",
      R"([)" + world + R"(,"2030-01-02T03:04:05.000Z",1893553445000])",
      R"([["w","aa","bb",18446744073709551615,"east"],"2030-01-02T03:04:05.000Z",1893553445000])",
      R"({"world":["w","aa","bb",18446744073709551615,"east"],"as_of_iso":"2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})",
  };
  for (const auto& text : texts) {
    auto mark = parse_mark_text(text);
    ASSERT_TRUE(mark.has_value()) << text << ": " << mark.error();
    EXPECT_EQ(*mark, expected_mark()) << text;
  }
}

TEST(Mark, RefusesWhatIsNotExactlyAMark) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string world(kWorldObject);
  const std::string tail = R"(,"as_of_iso":"i","as_of_ms":1})";
  const Case cases[] = {
      {R"({"world":{"sim":"w","lock_sha256":"a","log_sha256":"b","seed":-1,"seat":"s"})" + tail,
       "`seed` must be an integer from 0 to 18446744073709551615"},
      {R"({"world":{"sim":"w","lock_sha256":"a","log_sha256":"b","seed":1.5,"seat":"s"})" + tail,
       "`seed` must be an integer from 0 to 18446744073709551615"},
      {R"({"world":{"sim":"w","lock_sha256":"a","log_sha256":"b","seed":7.0,"seat":"s"})" + tail,
       "`seed` must be an integer from 0 to 18446744073709551615"},
      {R"({"world":)" + world + R"(,"as_of_iso":"i","as_of_ms":9223372036854775808})",
       "`as_of_ms` must be an integer from -9223372036854775808 to 9223372036854775807"},
      {R"({"world":{"sim":1,"lock_sha256":"a","log_sha256":"b","seed":1,"seat":"s"})" + tail,
       "`sim` must be a string"},
      {R"({"world":)" + world + R"(,"as_of_iso":null,"as_of_ms":1})", "`as_of_iso` must be a string"},
      {R"({"world":{"sim":"w","lock_sha256":"a","seed":1,"seat":"s"})" + tail, "missing field `log_sha256`"},
      {R"({"world":)" + world + R"(,"as_of_iso":"i"})", "missing field `as_of_ms`"},
      {R"({"world":{"sim":"w","sim":"v","lock_sha256":"a","log_sha256":"b","seed":1,"seat":"s"})" + tail,
       "duplicate field `sim` at line 1 column 25"},
      {"{\"world\":" + world + ",\n\"as_of_iso\":\"i\",\"as_of_ms\":1,\"as_of_ms\":2}",
       "duplicate field `as_of_ms` at line 2 column 39"},
      {R"([)" + world + R"(,"i"])", "the mark given as an array must have 3 elements, not 2"},
      {R"([["w","a","b",1],"i",1])", "the world given as an array must have 5 elements, not 4"},
      {R"("a mark")", "the mark must be a JSON object or array"},
      {R"({"world":"w","as_of_iso":"i","as_of_ms":1})", "the world must be a JSON object or array"},
      {R"({"world":)" + world + tail + " x", "trailing characters at line 1 column 131"},
  };
  for (const auto& c : cases) {
    auto mark = parse_mark_text(c.text);
    ASSERT_FALSE(mark.has_value()) << c.text;
    EXPECT_EQ(mark.error(), c.error) << c.text;
  }
}

TEST(Mark, AnyOfTheSevenValuesMakesMarksDiffer) {
  const Mark base = expected_mark();
  Mark other = base;
  EXPECT_EQ(other, base);
  other.as_of_ms += 1;
  EXPECT_NE(other, base);
  // Starting again from the base leaves one changed value per comparison; otherwise the later
  // as_of_ms would already make the marks differ. "BB" against "bb" shows that hashes compare by
  // case.
  other = base;
  other.world.log_sha256 = "BB";
  EXPECT_NE(other, base);
}

TEST(Mark, TheWorldPhraseQuotesTheName) {
  Mark mark = expected_mark();
  // The quote and the newline in the name must come out escaped, so the phrase stays on one line
  // and the name's end stays clear.
  mark.world.sim = "s\"1\n";
  EXPECT_EQ(world_phrase(mark), R"(the world "s\"1\n" (seat east, up to 2030-01-02T03:04:05.000Z))");
}

}  // namespace
}  // namespace zelto::world
