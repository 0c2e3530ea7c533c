#pragma once
// The act wire format: one JSON value naming one act of the knowledge layer's
// owner, either an object whose member "act" holds the kebab-case act name
// beside the act's fields, or an array of the act name followed by the fields
// in the act's order. The web page's act command and the command-line tool's
// `act` read acts through this one reader, which judges shapes only (content is
// the engine's to judge) and moves the act into the engine's own act field by
// field, in field order.

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "kl/engine/acts.hpp"

namespace zelto::kl {

namespace json = boost::json;

/// How one field of an act is read.
enum class KlActFieldKind {
  /// A JSON string, taken as sent; absent is refused.
  required_text,
  /// A JSON string or null; absent or null is none.
  optional_text,
  /// One string, an array of strings or null (the `OneOrMany` rule); absent is
  /// empty.
  text_list,
  /// The same rule, but absent stays absent apart from given (even given
  /// empty).
  text_list_given,
  /// An array of strings; absent is refused.
  required_texts,
  /// true or false; absent is false.
  flag,
};

struct KlActField {
  std::string_view name;
  KlActFieldKind kind;
};

struct KlActShape {
  /// The wire name, also the engine's act name.
  std::string_view act;
  /// The record's name in length refusals ("struct variant KlAct::<record>
  /// ...").
  std::string_view record;
  std::span<const KlActField> fields;
};

inline constexpr std::size_t kKlActCount = 35;

/// The 35 acts in the reader's order, which is also the order of the
/// unknown-act refusal's list. It is not the catalogue's order and must not
/// become it.
std::span<const KlActShape, kKlActCount> kl_act_shapes();

/// Reads one act. The refusal is the reader's text ("missing field `act`",
/// "unknown variant `x`, expected one of ...", "invalid type: map, expected a
/// string", ...); a refused act leaves nothing behind. The tag is judged when
/// its entry is met, before any field; fields are read in the order they were
/// sent.
std::expected<ovik_kl::engine::Act, std::string> read_kl_act(const json::value& value);

/// Reads one act from its JSON text with the strict reader, so that a key given
/// twice is refused ("duplicate field `<key>`") instead of folded; bad JSON is
/// refused with the reader's text.
std::expected<ovik_kl::engine::Act, std::string> read_kl_act_text(std::string_view text);

/// The `OneOrMany` rule alone: a string (blank gives the empty list), an array
/// of strings, or null; anything else is refused with the untagged-enum text.
std::expected<std::vector<std::string>, std::string> read_one_or_many(const json::value& value);

/// The page command's frame of a reading refusal:
/// "invalid args `act` for command `kl_act`: " + refusal.
std::string kl_act_argument_refusal(std::string_view refusal);
/// The page command's refusal when its arguments hold no "act" at all.
inline constexpr std::string_view kKlActMissingArgument = "command `kl_act` missing required key `act`";

}  // namespace zelto::kl
