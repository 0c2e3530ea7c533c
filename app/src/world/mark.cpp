/*
 * Reads a world mark from JSON and phrases one for messages. parse_mark_text runs the strict
 * parser and hands the value to read_mark, which takes its fields through FieldSource so that the
 * object and array forms share one path; read_world_id does the same for the nested world. Every
 * step returns std::expected and the first failure ends the reading, so an error names one problem
 * and a partly filled mark never gets out.
 */
#include "app/src/world/mark.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/src/lib/quoted_literal.hpp"
#include "kl/js/strict_json.hpp"

namespace zelto::world {
namespace {

using boost::json::value;

std::string field_error(std::string_view field, std::string_view wanted) {
  std::string text = "`";
  text += field;
  text += "` must be ";
  text += wanted;
  return text;
}

std::expected<std::string, std::string> read_text_field(const value& v, std::string_view field) {
  if (!v.is_string()) return std::unexpected(field_error(field, "a string"));
  return std::string(v.get_string());
}

// A JSON integer can be held as int64 or uint64, so both kinds are accepted as long as the value
// fits. 9223372036854775807 held as uint64 is converted, while 9223372036854775808 is refused. A
// number held as a double is neither kind and is refused, even when it is whole.
std::expected<std::int64_t, std::string> read_as_of_ms(const value& v) {
  static constexpr std::string_view kWanted = "an integer from -9223372036854775808 to 9223372036854775807";
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::unexpected(field_error("as_of_ms", kWanted));
}

std::expected<std::uint64_t, std::string> read_seed(const value& v) {
  static constexpr std::string_view kWanted = "an integer from 0 to 18446744073709551615";
  if (v.is_uint64()) return v.get_uint64();
  // The sign is tested before the cast, because -1 would otherwise wrap to 18446744073709551615
  // and pass as a seed.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::unexpected(field_error("seed", kWanted));
}

/// The values of a record read by key from an object or by position from an array.
/// An object's unknown keys are skipped; every field must be there.
class FieldSource {
 public:
  // The source keeps a pointer into `v`, so the value must outlive it. `record` serves the error
  // texts alone.
  static std::expected<FieldSource, std::string> of(const value& v, std::string_view record,
                                                    std::size_t field_count) {
    if (v.is_object()) return FieldSource(&v.get_object(), nullptr);
    if (v.is_array()) {
      const auto& array = v.get_array();
      // This length check is what lets field() index the array without a bounds test. A world
      // given with 4 elements stops here with "the world given as an array must have 5 elements,
      // not 4".
      if (array.size() != field_count) {
        return std::unexpected(std::string(record) + " given as an array must have " + std::to_string(field_count) +
                               " elements, not " + std::to_string(array.size()));
      }
      return FieldSource(nullptr, &array);
    }
    return std::unexpected(std::string(record) + " must be a JSON object or array");
  }

  // The array form uses just the position and the object form just the name, so each call must
  // pass a pair that means the same field, with the position below the field_count given to of().
  // The pointer returned is borrowed from the parsed value.
  std::expected<const value*, std::string> field(std::size_t position, std::string_view name) const {
    if (array_ != nullptr) return &(*array_)[position];
    const auto* found = object_->if_contains(name);
    if (found == nullptr) return std::unexpected("missing field `" + std::string(name) + "`");
    return found;
  }

 private:
  // Exactly one of the two pointers is set, as of() calls this; field() tells the forms apart by
  // testing array_.
  FieldSource(const boost::json::object* object, const boost::json::array* array) : object_(object), array_(array) {}
  const boost::json::object* object_;
  const boost::json::array* array_;
};

std::expected<WorldId, std::string> read_world_id(const value& v) {
  auto source = FieldSource::of(v, "the world", 5);
  if (!source) return std::unexpected(std::move(source.error()));
  WorldId world;
  // The loop index is array position, name index and target index at once, so both lists must keep
  // the order of the array form's first three elements.
  std::string* const texts[] = {&world.sim, &world.lock_sha256, &world.log_sha256};
  static constexpr std::string_view kTextNames[] = {"sim", "lock_sha256", "log_sha256"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto field = source->field(i, kTextNames[i]);
    if (!field) return std::unexpected(std::move(field.error()));
    auto text = read_text_field(**field, kTextNames[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  auto seed_field = source->field(3, "seed");
  if (!seed_field) return std::unexpected(std::move(seed_field.error()));
  auto seed = read_seed(**seed_field);
  if (!seed) return std::unexpected(std::move(seed.error()));
  world.seed = *seed;
  auto seat_field = source->field(4, "seat");
  if (!seat_field) return std::unexpected(std::move(seat_field.error()));
  auto seat = read_text_field(**seat_field, "seat");
  if (!seat) return std::unexpected(std::move(seat.error()));
  world.seat = std::move(*seat);
  return world;
}

/// "message at line L column C", the place counted in the text's lines (from 1) and
/// bytes (from 1), as a person editing the file would look for it.
std::string strict_error_text(std::string_view text, const ovik_kl::js::StrictJsonError& error) {
  std::size_t line = 1;
  std::size_t column = 1;
  const std::size_t end = error.offset < text.size() ? error.offset : text.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return error.message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<Mark, std::string> read_mark(const value& v) {
  auto source = FieldSource::of(v, "the mark", 3);
  if (!source) return std::unexpected(std::move(source.error()));
  Mark mark;
  auto world_field = source->field(0, "world");
  if (!world_field) return std::unexpected(std::move(world_field.error()));
  // The world picks its own form: an object mark may hold an array world, and the other way round.
  auto world = read_world_id(**world_field);
  if (!world) return std::unexpected(std::move(world.error()));
  mark.world = std::move(*world);
  auto iso_field = source->field(1, "as_of_iso");
  if (!iso_field) return std::unexpected(std::move(iso_field.error()));
  auto iso = read_text_field(**iso_field, "as_of_iso");
  if (!iso) return std::unexpected(std::move(iso.error()));
  mark.as_of_iso = std::move(*iso);
  auto ms_field = source->field(2, "as_of_ms");
  if (!ms_field) return std::unexpected(std::move(ms_field.error()));
  auto ms = read_as_of_ms(**ms_field);
  if (!ms) return std::unexpected(std::move(ms.error()));
  mark.as_of_ms = *ms;
  return mark;
}

std::expected<Mark, std::string> parse_mark_text(std::string_view text) {
  auto parsed = ovik_kl::js::parse_strict_json(text, {});
  // Only syntax errors get a line and column. The errors of read_mark name a field instead,
  // because the parsed value does not carry its place in the text.
  if (!parsed) return std::unexpected(strict_error_text(text, parsed.error()));
  return read_mark(*parsed);
}

// The seed, the two hashes and as_of_ms are left out, so two unequal marks can give the same
// phrase; compare marks, not phrases.
std::string world_phrase(const Mark& mark) {
  std::string phrase = "the world ";
  lib::append_quoted_literal(phrase, mark.world.sim);
  phrase += " (seat ";
  phrase += mark.world.seat;
  phrase += ", up to ";
  phrase += mark.as_of_iso;
  phrase += ")";
  return phrase;
}

}  // namespace zelto::world
