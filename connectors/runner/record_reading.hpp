#pragma once
// The reading rules every runner record shares (run facts, source states, construction
// results): a record is read from an already parsed JSON value, either an object whose
// members are matched to fields by exact name, or an array of the field values in
// declared order; the first failure ends the reading with a message of fixed wording,
// and nothing partial is ever given.
//
// Object form: members are read in the order they come, unknown names are passed over
// without a look at their values, and the fields whose member did not come are settled
// afterwards in field order (absent, the default, or "missing field `<name>`" for the
// first required one). A key given twice in the stored text has already been folded by
// the parse into its first place with its last value.
//
// Array form: element i is field i; a field with a default takes it when the array has
// run out, any other field then fails with "invalid length <i>, expected struct <R>
// with <N> elements"; a longer array fails with "invalid length <L>, expected fewer
// elements in array".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "kl/js/json_view.hpp"
#include "kl/js/quoted_literal.hpp"

namespace zelto::runner {

using ovik_kl::js::ValueView;

/// Why a value is not the record asked for: one text.
using ReadError = std::string;
template <class T>
using ReadResult = std::expected<T, ReadError>;

/// A map of text to count that keeps the order of its entries.
using CountMap = std::vector<std::pair<std::string, std::uint64_t>>;

/// How the value found is named in a message: "null", "boolean `true`", "integer `5`",
/// "floating point `7.0`", "string \"a\\\"b\"", "sequence", "map".
using ovik_kl::js::unexpected_value_text;

/// "invalid type: <what>, expected <expected>".
ReadError invalid_type(ValueView value, std::string_view expected);

// Field types.
ReadResult<std::string> read_text(ValueView value);
ReadResult<std::uint64_t> read_count(ValueView value);
ReadResult<std::uint32_t> read_u32(ValueView value);
/// Any JSON number, an integer as its value.
ReadResult<double> read_f64(ValueView value);
/// A JSON object of counts, entries in member order.
ReadResult<CountMap> read_count_map(ValueView value);
/// A JSON array of texts (a stored backlog, a plan's skipped labels).
ReadResult<std::vector<std::string>> json_read_string_list(ValueView value);

/// An enumerated value: its name as a string, or an object whose one member is named so
/// and holds null. `names` are the values' names in declared order; the answer is the
/// index of the one named.
ReadResult<std::size_t> read_enum_index(ValueView value, std::span<const std::string_view> names);

/// A JSON array, each element read by `read_element`; the first failing element ends it.
template <class Read>
auto read_list(ValueView value, Read read_element)
    -> ReadResult<std::vector<typename std::invoke_result_t<Read, ValueView>::value_type>> {
  using Element = typename std::invoke_result_t<Read, ValueView>::value_type;
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<Element> elements;
  elements.reserve(value.get_array().size());
  for (ValueView element : value.get_array()) {
    auto read = read_element(element);
    if (!read) return std::unexpected(std::move(read.error()));
    elements.push_back(std::move(*read));
  }
  return elements;
}

/// null as absent, anything else read by `read_value`.
template <class Read>
auto read_optional(ValueView value, Read read_value)
    -> ReadResult<std::optional<typename std::invoke_result_t<Read, ValueView>::value_type>> {
  using Value = typename std::invoke_result_t<Read, ValueView>::value_type;
  if (value.is_null()) return std::optional<Value>{};
  auto read = read_value(value);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<Value>(std::move(*read));
}

/// Stores a read value into a field; the error, if any, is the field's answer.
template <class Field, class T>
std::optional<ReadError> store_into(Field& field, ReadResult<T> read) {
  if (!read) return std::move(read.error());
  field = std::move(*read);
  return std::nullopt;
}

/// What a missing member or element of a field means.
enum class FieldPresence {
  required,   // "missing field `<name>`", or an invalid length in an array
  defaulted,  // keeps the record's default, in an array too
  optional,   // absent; in an array a missing element is still an invalid length
};

template <class Record>
struct FieldRule {
  std::string_view name;
  FieldPresence presence;
  /// Reads the field's value into the record; none on success.
  std::optional<ReadError> (*read)(ValueView value, Record& record);
};

/// "struct <R> with <N> elements" ("element" for one).
std::string record_length_expectation(std::string_view record, std::size_t fields);
ReadError missing_field(std::string_view name);
ReadError invalid_length(std::size_t length, std::string_view expectation);

/// Reads a record of the fields `rules`, in either form; `record` names it in messages.
/// The record starts as `Record{}`, which holds every default.
template <class Record, std::size_t N>
ReadResult<Record> read_record(ValueView value, std::string_view record, const std::array<FieldRule<Record>, N>& rules) {
  Record out{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (ovik_kl::js::MemberView member : value.get_object()) {
      const std::string_view key = member.key();
      for (std::size_t i = 0; i < N; ++i) {
        if (rules[i].name != key) continue;
        if (auto failed = rules[i].read(member.value(), out)) return std::unexpected(std::move(*failed));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && rules[i].presence == FieldPresence::required) {
        return std::unexpected(missing_field(rules[i].name));
      }
    }
    return out;
  }
  if (value.is_array()) {
    const auto elements = value.get_array();
    const std::size_t length = elements.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < length) {
        if (auto failed = rules[i].read(elements[i], out)) return std::unexpected(std::move(*failed));
      } else if (rules[i].presence != FieldPresence::defaulted) {
        return std::unexpected(invalid_length(i, record_length_expectation(record, N)));
      }
    }
    if (length > N) return std::unexpected(invalid_length(length, "fewer elements in array"));
    return out;
  }
  return std::unexpected(invalid_type(value, "struct " + std::string(record)));
}

/// The record in its written form as a JSON value, for the list writers.
template <class Record, class Write>
boost::json::array write_list(std::span<const Record> records, Write write) {
  boost::json::array list;
  list.reserve(records.size());
  for (const Record& record : records) list.emplace_back(write(record));
  return list;
}

}  // namespace zelto::runner
