#pragma once
// The strict JSON reader of records that must see what a DOM parse hides: a key given
// twice in one object, and nesting past a fixed depth. It builds the values of the
// tree's value model (json.hpp): insertion-ordered objects, every non-negative integer
// in the unsigned kind, a negative integer in the signed kind, and a number written
// with a fraction or an exponent as a double (7.0 stays floating, 7 an integer), with
// the doubles of `parse_json`.
//
// Every record reader that has to refuse a repeated key or bound the depth reads
// through this one; `parse_json` folds a repeated key and accepts 4096 levels.

#include <boost/json/value.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace ovik_kl::js {

/// What happens to a key that an object gives a second time.
enum class RepeatedKey {
  /// The read fails with "duplicate field `<key>`" at the repeated key.
  refuse,
  /// The member keeps its first place and takes the last value.
  keep_last,
};

struct StrictJsonOptions {
  /// The most arrays and objects that may be open at once; opening one more fails the
  /// read with "recursion limit exceeded".
  std::size_t max_depth = 127;
  RepeatedKey repeated = RepeatedKey::refuse;
};

struct StrictJsonError {
  /// What is wrong, without the place: "duplicate field `id`", "recursion limit
  /// exceeded", "trailing characters", or the parser's own text for bad syntax ("syntax
  /// error", "incomplete JSON", ...).
  std::string message;
  /// The byte of the text where the read stopped.
  std::size_t offset = 0;

  bool operator==(const StrictJsonError&) const = default;
};

/// Reads one JSON value. White space (space, tab, line feed, carriage return) may follow
/// it; anything else, a second value included, fails with "trailing characters". A
/// number whose exponent passes the int range (1e9999999999) is refused as "exponent
/// overflow", where `parse_json` reads it as an infinity or a zero.
std::expected<boost::json::value, StrictJsonError> parse_strict_json(std::string_view text,
                                                                     const StrictJsonOptions& options = {});

}  // namespace ovik_kl::js
