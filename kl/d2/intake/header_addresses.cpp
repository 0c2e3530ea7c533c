/*
 * Turns header addresses into JSON and back, and folds stored rows into one address list per
 * artifact. Reading runs from `addresses_by_artifact` through `header_address_from_json` to small
 * readers for the header, name and address, each handing its first failure up as text. The fold
 * drops that text and keeps an empty list instead. Writing and reading take the header names from
 * one table, so what is written reads back as the same header.
 */
#include "kl/d2/intake/header_addresses.hpp"

#include <fmt/format.h>

#include "kl/js/number.hpp"

namespace ovik_kl::d2 {
namespace {

// The order must match `AddressHeader`, since the code casts between position and enum both ways:
// "cc" stands at 2, the value of `AddressHeader::cc`.
constexpr std::string_view kHeaderNames[] = {"from", "to", "cc", "bcc"};
// Spells the names out again, so a change to the table has to be made here too.
constexpr std::string_view kHeaderExpectation = "expected one of `from`, `to`, `cc`, `bcc`";

// How a reading error names the value it met.
std::string unexpected(js::ValueView value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return fmt::format("boolean `{}`", value.get_bool() ? "true" : "false");
    case json::kind::int64: return fmt::format("integer `{}`", value.get_int64());
    case json::kind::uint64: return fmt::format("integer `{}`", value.get_uint64());
    case json::kind::double_: return fmt::format("floating point `{}`", js::js_number_to_string(value.get_double()));
    case json::kind::string: return fmt::format("string \"{}\"", std::string_view(value.get_string()));
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  // Reached only if the kind is none of those listed; the switch has no default.
  return "value";
}

std::string invalid_type(js::ValueView value, std::string_view expected) {
  // The integer 5 where a string belongs gives "invalid type: integer `5`, expected a string".
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::expected<AddressHeader, std::string> header_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kHeaderNames); ++i) {
    // The match is exact, case included: "From" is an unknown variant.
    if (kHeaderNames[i] == name) return static_cast<AddressHeader>(i);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, {}", name, kHeaderExpectation));
}

std::expected<std::optional<std::string>, std::string> optional_name(js::ValueView value) {
  // Null is a successful read of no name, while an empty string is kept as a name that is present.
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::optional<std::string>{std::string(value.get_string())};
}

std::expected<std::string, std::string> address_text(js::ValueView value) {
  // Unlike a name, an address may not be null; an empty string does pass.
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return std::string(value.get_string());
}

}  // namespace

std::string_view address_header_text(AddressHeader header) { return kHeaderNames[static_cast<std::size_t>(header)]; }

json::value address_header_to_json(AddressHeader header) { return json::string(address_header_text(header)); }

std::expected<AddressHeader, std::string> address_header_from_value(js::ValueView value) {
  if (value.is_string()) return header_named(value.get_string());
  if (value.is_object()) {
    js::ObjectView object = value.get_object();
    // This check also guards the next line, which dereferences `begin()` and needs a member to be
    // there.
    if (object.size() != 1) return std::unexpected(invalid_type(value, "enum AddressHeader"));
    js::MemberView member = *object.begin();
    auto header = header_named(member.key());
    if (!header) return header;
    // {"cc": null} reads as cc, while {"cc": 1} fails with "invalid type: integer `1`, expected
    // unit variant". The key is checked first, so an unknown name is reported before a bad value.
    if (!member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit variant"));
    return header;
  }
  return std::unexpected(invalid_type(value, "enum AddressHeader"));
}

json::object header_address_to_json(const HeaderAddress& address) {
  json::object object;
  object.reserve(3);
  object.emplace("header", address_header_text(address.header));
  // The key is left out rather than written as null; the reader takes both as no name.
  if (address.name) object.emplace("name", *address.name);
  object.emplace("address", address.address);
  return object;
}

std::expected<HeaderAddress, std::string> header_address_from_json(js::ValueView value) {
  if (value.is_array()) {
    js::ArrayView items = value.get_array();
    // The array form has no optional places: a missing name must still be there as null, or the
    // length check fails.
    if (items.size() != 3) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct HeaderAddress with 3 elements", items.size()));
    }
    auto header = address_header_from_value(items[0]);
    if (!header) return std::unexpected(header.error());
    auto name = optional_name(items[1]);
    if (!name) return std::unexpected(name.error());
    auto address = address_text(items[2]);
    if (!address) return std::unexpected(address.error());
    return HeaderAddress{*header, std::move(*name), std::move(*address)};
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct HeaderAddress"));
  js::ObjectView object = value.get_object();
  js::ValueView header_value = object.if_contains("header");
  // A missing key gets its own message, apart from the one for a value of the wrong type.
  if (header_value == nullptr) return std::unexpected(std::string("missing field `header`"));
  auto header = address_header_from_value(*header_value);
  if (!header) return std::unexpected(header.error());
  std::optional<std::string> name;
  // A missing name is fine, but one that is neither string nor null fails the whole address.
  if (js::ValueView name_value = object.if_contains("name")) {
    auto read = optional_name(*name_value);
    if (!read) return std::unexpected(read.error());
    name = std::move(*read);
  }
  js::ValueView address_value = object.if_contains("address");
  if (address_value == nullptr) return std::unexpected(std::string("missing field `address`"));
  auto address = address_text(*address_value);
  if (!address) return std::unexpected(address.error());
  return HeaderAddress{*header, std::move(name), std::move(*address)};
}

AddressesByArtifact addresses_by_artifact(std::span<const core::fsl::SharedRow> rows) {
  AddressesByArtifact by_artifact;
  for (const core::fsl::SharedRow& row : rows) {
    js::ValueView ref = row->if_contains("artifact_ref");
    // Skipped before anything is stored, so such a row cannot replace a list.
    if (ref == nullptr || !ref->is_string() || ref->get_string().empty()) continue;
    std::vector<HeaderAddress> addresses;
    // Without an array the list simply stays empty and is still stored below.
    if (js::ValueView field = row->if_contains("addresses"); field != nullptr && field->is_array()) {
      addresses.reserve(field->get_array().size());
      for (js::ValueView element : field->get_array()) {
        auto read = header_address_from_json(element);
        if (!read) {
          // One unreadable entry makes the whole list unusable: a partial list would
          // count the mail's other headers as if the mail had only those.
          addresses.clear();
          break;
        }
        addresses.push_back(std::move(*read));
      }
    }
    // Runs for empty lists too, so a later unreadable row replaces an earlier good list. An
    // artifact with an empty list had a row; one that is absent had none with a usable ref.
    by_artifact.put(std::string(ref->get_string()), std::move(addresses));
  }
  return by_artifact;
}

}  // namespace ovik_kl::d2
