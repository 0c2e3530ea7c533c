/*
 * Reads JSON values into typed results, or into an error text that says what was found and what
 * was expected. The integer readers share helpers that accept both the signed and the unsigned
 * form of a number, and they separate a wrong type from an integer out of range. Composite readers
 * build on the single-value ones and stop at the first error, passing its text on unchanged. The
 * remaining functions only word errors about missing fields and wrong lengths.
 */
#include "connectors/runner/record_reading.hpp"

#include <charconv>
#include <limits>

#include "kl/js/compact_json.hpp"
#include "kl/js/quoted_literal.hpp"

namespace zelto::runner {

namespace {

template <class Integer>
void append_record_integer(std::string& out, Integer value) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion always fits
  // and its error code needs no check. No terminating null is written, hence the explicit length
  // below.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// The integer of an integer value, as text: "integer `<n>`".
std::string integer_value_text(ValueView value) {
  // Callers must have checked `is_integer_value`, because whatever is not unsigned is read as
  // signed without a further test.
  std::string text = "integer `";
  if (value.is_uint64()) {
    append_record_integer(text, value.get_uint64());
  } else {
    append_record_integer(text, value.get_int64());
  }
  text.push_back('`');
  return text;
}

bool is_integer_value(ValueView value) { return value.is_uint64() || value.is_int64(); }

// The integer as unsigned when it is not negative.
std::optional<std::uint64_t> non_negative_of(ValueView value) {
  if (value.is_uint64()) return value.get_uint64();
  // The sign test has to come before the cast, which would turn -1 into 18446744073709551615.
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

}  // namespace

ReadError invalid_type(ValueView value, std::string_view expected) {
  std::string text = "invalid type: ";
  text += unexpected_value_text(value);
  text += ", expected ";
  text += expected;
  return text;
}

ReadResult<std::string> read_text(ValueView value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::string(value.get_string());
}

ReadResult<std::uint64_t> read_count(ValueView value) {
  if (const auto count = non_negative_of(value)) return *count;
  // Only a negative integer gets this far: -5 gives "invalid value: integer `-5`, expected u64".
  // Values that aren't integers fall through to the type error.
  if (is_integer_value(value)) return std::unexpected("invalid value: " + integer_value_text(value) + ", expected u64");
  return std::unexpected(invalid_type(value, "u64"));
}

ReadResult<std::uint32_t> read_u32(ValueView value) {
  const auto count = non_negative_of(value);
  // 4294967295 is the largest value accepted; 4294967296 is reported as an invalid value, not an
  // invalid type.
  if (count && *count <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*count);
  if (is_integer_value(value)) return std::unexpected("invalid value: " + integer_value_text(value) + ", expected u32");
  return std::unexpected(invalid_type(value, "u32"));
}

ReadResult<double> read_f64(ValueView value) {
  if (value.is_double()) return value.get_double();
  // Integers beyond 2^53 may be rounded without an error: 9007199254740993 becomes
  // 9007199254740992.
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  return std::unexpected(invalid_type(value, "f64"));
}

ReadResult<CountMap> read_count_map(ValueView value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  CountMap entries;
  entries.reserve(value.get_object().size());
  for (ovik_kl::js::MemberView member : value.get_object()) {
    auto count = read_count(member.value());
    // One bad count discards the entries read so far, and the error doesn't name the key it
    // belongs to.
    if (!count) return std::unexpected(std::move(count.error()));
    entries.emplace_back(std::string(member.key()), *count);
  }
  return entries;
}

ReadResult<std::vector<std::string>> json_read_string_list(ValueView value) { return read_list(value, read_text); }

// Accepts a variant as a plain string or as an object with that single key and a null value. With
// names "a" and "b", both "b" and {"b": null} give 1, while {"b": 5} is an error. The result is a
// position in `names`, so the order of that list matters to the caller.
ReadResult<std::size_t> read_enum_index(ValueView value, std::span<const std::string_view> names) {
  std::string_view name;
  // Stays empty for the string form, which is how the final check knows there is no payload to
  // test.
  ValueView payload;
  if (value.is_string()) {
    name = value.get_string();
  } else if (value.is_object()) {
    const auto object = value.get_object();
    // Exactly one member is required because the loop below would keep only the last key, and an
    // empty object would leave the name empty.
    if (object.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
    for (ovik_kl::js::MemberView member : object) {
      name = member.key();
      payload = member.value();
    }
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  std::size_t index = 0;
  while (index < names.size() && names[index] != name) ++index;
  if (index == names.size()) {
    std::string text = "unknown variant `";
    text += name;
    text += "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) text += ", ";
      text += '`';
      text += names[i];
      text += '`';
    }
    return std::unexpected(std::move(text));
  }
  // The variant is named first, then its value must be the unit null.
  if (payload && !payload.is_null()) return std::unexpected(invalid_type(payload, "unit"));
  return index;
}

// Produces the expectation text in the form `invalid_length` takes: a record "R" with 2 fields and
// a length of 1 reads "invalid length 1, expected struct R with 2 elements".
std::string record_length_expectation(std::string_view record, std::size_t fields) {
  std::string text = "struct ";
  text += record;
  text += " with ";
  text += std::to_string(fields);
  text += fields == 1 ? " element" : " elements";
  return text;
}

ReadError missing_field(std::string_view name) {
  std::string text = "missing field `";
  text += name;
  text += '`';
  return text;
}

ReadError invalid_length(std::size_t length, std::string_view expectation) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expectation);
}

}  // namespace zelto::runner
