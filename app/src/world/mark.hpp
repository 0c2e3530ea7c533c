#pragma once
// The world mark: what data written inside a simulated world carries, so that the
// program never reads it as a person's own. It is kept in a state database as the kv
// row ["world","mark"] and in a knowledge-layer folder as the file `world.json`; the
// desktop program only reads marks (the command-line tool writes them).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "connectors/runner/state_store.hpp"

namespace zelto::world {

/// Which simulated world wrote the data.
struct WorldId {
  std::string sim;
  std::string lock_sha256;
  std::string log_sha256;
  std::uint64_t seed = 0;
  std::string seat;

  friend bool operator==(const WorldId&, const WorldId&) = default;
};

/// A world and the recorded moment up to which it had run. Two marks are equal when all
/// seven values are (texts compared exactly).
struct Mark {
  WorldId world;
  std::string as_of_iso;
  std::int64_t as_of_ms = 0;

  friend bool operator==(const Mark&, const Mark&) = default;
};

/// The kv key the state database keeps its mark under.
inline const runner::StateKey& world_mark_key() {
  static const runner::StateKey key{"world", "mark"};
  return key;
}

/// Reads a mark from a parsed value: the object form (unknown keys skipped; every key
/// required) or the array form [world, as_of_iso, as_of_ms] with the world as an object
/// or as [sim, lock_sha256, log_sha256, seed, seat]. Texts must be strings, "as_of_ms" an
/// integer of the signed 64-bit range and "seed" one of 0 .. 2^64-1; a number written
/// with a fraction or an exponent is refused. The error is the reader's sentence.
std::expected<Mark, std::string> read_mark(const boost::json::value& value);

/// Reads a mark from JSON text with the strict reader: a key given twice anywhere in it
/// is an error, and only white space may follow the value.
std::expected<Mark, std::string> parse_mark_text(std::string_view text);

/// "the world " + the name as a quoted literal + " (seat " + seat + ", up to " +
/// as_of_iso + ")": how messages name the world of a mark.
std::string world_phrase(const Mark& mark);

}  // namespace zelto::world
