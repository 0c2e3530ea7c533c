// Reading a ledger line and writing it again gives the same bytes: the property the
// hash chain rests on when a ledger is opened and verified.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::js {
namespace {

// Builds pseudo-random ledger rows for the tests below. Each choice draws from one engine, so a
// seed and the same sequence of calls give the same rows, and an added or removed draw changes
// everything generated after it.
class RowGenerator {
 public:
  explicit RowGenerator(std::uint64_t seed) : rng_(seed) {}

  json::object row(std::uint64_t seq) {
    json::object row;
    row["_schema"] = pick({"entity-claim", "ai-prompt", "meeting", "task"});
    row["_version"] = below(3);
    row["_actor"] = "owner";
    row["_created_at"] = "2024-05-01T10:00:00.000Z";
    row["_intent_id"] = text(36);
    row["_epistemic"] = pick({"observed", "derived", "inferred"});
    row["_key"] = "claim:" + std::string(text(12));
    // The count, 0 to 7, is drawn once before the loop. A repeated key overwrites its earlier
    // value, so a row can end up with fewer fields than that.
    for (std::uint64_t n = below(8); n > 0; --n) row[key()] = value(3);
    // About one row in 200 gets this field, which asks for 64 to 103 levels, far more than
    // value(3) can reach.
    if (below(200) == 0) row["deep"] = deep(64 + below(40));
    row["_seq"] = seq;
    // Only the first row has no predecessor, so its hash is null.
    row["_prev_hash"] = seq == 1 ? json::value(nullptr) : json::value(json::string(text(20)));
    return row;
  }

  // Works from the inside out: each pass wraps the value so far in an array or an object, which
  // needs no recursion, and moving it avoids copying the whole nest at every level.
  json::value deep(std::uint64_t levels) {
    json::value v(text(5));
    for (std::uint64_t i = 0; i < levels; ++i) {
      if (i % 2 == 0) {
        v = json::array{number(), std::move(v)};
      } else {
        json::object o;
        o[key()] = std::move(v);
        o[key()] = number();
        v = std::move(o);
      }
    }
    return v;
  }

 private:
  // Gives 0 to n - 1. The argument must not be 0, as it is the divisor.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  // The list lives only for the call, but the returned pointer stays valid because the callers
  // pass string literals.
  const char* pick(std::initializer_list<const char*> items) { return items.begin()[below(items.size())]; }

  // Keys include array indexes and near-indexes, so rows get reordered on the way out.
  std::string key() {
    switch (below(6)) {
      case 0: return std::to_string(below(20));
      // 4294967294 is 2^32 - 2, the largest ECMAScript array index; the number after it, like "01"
      // or "1.0", is an ordinary key.
      case 1: return pick({"00", "01", "-1", " 1", "", "4294967294", "4294967295", "1.0"});
      default: return text(1 + below(10));
    }
  }

  json::value number() {
    switch (below(6)) {
      case 0: return json::value(below(1000));
      // Subtracting 1 keeps zero out, giving -1 to -1000.
      case 1: return json::value(-static_cast<std::int64_t>(below(1000)) - 1);
      case 2: return json::value(rng_());  // beyond 2^53 too
      case 3: return json::value(static_cast<std::int64_t>(rng_()));
      case 4: {
        const double d = std::bit_cast<double>(rng_());
        // Infinity and NaN have no JSON number text, so a fixed finite value stands in for them.
        return json::value(std::isfinite(d) ? d : 0.5);
      }
      // Multiples of 1/64 are exact in binary, and some come out whole: 44800 gives 0.0 and 44801
      // gives 0.015625.
      default: return json::value(static_cast<double>(below(100000)) / 64.0 - 700.0);
    }
  }

  // The length counts pieces, not bytes; a piece takes one to four bytes in UTF-8.
  std::string text(std::uint64_t length) {
    static constexpr const char* kPieces[] = {
        "a", "b", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\r", "\x01", "\x1f", "\x7f",
        "\xC3\xA9", "\xCE\xBB", "\xE2\x80\xA8", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD"};
    std::string s;
    for (std::uint64_t i = 0; i < length; ++i) {
      // Two pieces in three come from the first four entries, so those must stay plain characters
      // if the table is reordered.
      s += below(3) == 0 ? kPieces[below(std::size(kPieces))] : kPieces[below(4)];
    }
    return s;
  }

  json::value value(int depth) {
    // At depth 0 the draw stops at 5, which leaves only the scalar cases and ends the recursion.
    // New scalar cases must therefore stay below the container cases.
    switch (below(depth > 0 ? 9 : 6)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2:
      case 3: return number();
      case 4:
      case 5: return json::value(text(below(below(10) == 0 ? 400 : 30)));
      case 6:
      case 7: {
        json::array array;
        for (std::uint64_t n = below(5); n > 0; --n) array.push_back(value(depth - 1));
        return array;
      }
      default: {
        json::object object;
        for (std::uint64_t n = below(5); n > 0; --n) object[key()] = value(depth - 1);
        return object;
      }
    }
  }

  std::mt19937_64 rng_;
};

// Compares the first text with the second, not the row with the parsed object, because writing may
// already reorder keys.
TEST(RoundTrip, StringifyOfParsedLineIsTheLine) {
  RowGenerator generator(20240501);
  std::string line;
  std::string again;
  std::size_t bytes = 0;
  int failures = 0;
  for (std::uint64_t seq = 1; seq <= 100000 && failures < 5; ++seq) {
    line.clear();
    js_stringify_object(line, generator.row(seq));
    bytes += line.size();
    const auto parsed = parse_json_object(line);
    if (!parsed) {
      ADD_FAILURE() << "row " << seq << " does not parse: " << parsed.error() << "\n" << line;
      ++failures;
      continue;
    }
    again.clear();
    js_stringify_object(again, *parsed);
    if (again != line) {
      ADD_FAILURE() << "row " << seq << " changed:\n" << line << "\n" << again;
      ++failures;
    }
  }
  // Over 100000 rows this asks for more than 100 bytes a row on average.
  EXPECT_GT(bytes, 10'000'000u);  // the generator made rows of realistic size
}

// A depth of 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RoundTrip, DeepNestingIsReadAndWrittenUpToTheLimit) {
  for (std::size_t depth : {1024u, 4096u}) {
    const std::string text = nested_arrays(depth);
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.has_value()) << depth << ": " << parsed.error();
    EXPECT_EQ(js_stringify(*parsed), text);
  }

  RowGenerator generator(7);
  const std::string deep_mixed = js_stringify(generator.deep(3000));
  const auto parsed = parse_json(deep_mixed);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(js_stringify(*parsed), deep_mixed);
}

TEST(RoundTrip, NestingBeyondTheLimitIsRefused) {
  // Offsets count from 0, so byte 4096 is the 4097th bracket, the first one past the limit.
  EXPECT_EQ(parse_json(nested_arrays(4097)).error(), "too deep at byte 4096");
  EXPECT_EQ(parse_json(nested_arrays(5000), 4096).error(), "too deep at byte 4096");
  // The object uses up one level and its first five bytes precede the arrays. That leaves room for
  // 4095 brackets at bytes 5 to 4099, and the one at 4100 is refused.
  EXPECT_EQ(parse_json_object("{\"a\":" + nested_arrays(5000) + "}").error(), "too deep at byte 4100");
}

}  // namespace
}  // namespace ovik_kl::js
