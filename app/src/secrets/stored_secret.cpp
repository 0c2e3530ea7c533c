/*
 * Turns a secret record into compact JSON text and back. parse_stored_secret runs the strict
 * parser, finds the two parts in either accepted shape and checks the meta through stored_meta_of,
 * while the credential is taken as it stands. stored_secret_text checks the texts for UTF-8 before
 * it writes anything. Failures come back as text, with a line and column added when the JSON
 * itself does not parse.
 */
#include "app/src/secrets/stored_secret.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kl/js/strict_json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::secrets {

namespace {

namespace json = boost::json;

// Depth the keyring record may nest to; deeper text is refused rather than recursed.
constexpr std::size_t kStoredSecretMaxDepth = 127;

// Describes a value for an error message, with the content of scalars shown: the number 5 gives
// "integer `5`" and the text "5" gives "string "5"".
std::string stored_json_kind(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64:
    case json::kind::uint64: return "integer `" + ovik_kl::js::js_stringify(value) + "`";
    case json::kind::double_: return "floating point `" + ovik_kl::js::js_stringify(value) + "`";
    case json::kind::string: return "string " + ovik_kl::js::js_stringify(value);
    case json::kind::array: return "sequence";
    case json::kind::object: return "map";
  }
  return "value";
}

// Line and column (both from 1, the column in bytes) of a byte offset.
std::string stored_json_place(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<SecretMeta, std::string> stored_meta_of(const json::value& value) {
  if (!value.is_object()) return std::unexpected("invalid type: " + stored_json_kind(value) + ", expected a map");
  SecretMeta meta;
  for (const auto& member : value.get_object()) {
    if (!member.value().is_string()) {
      return std::unexpected("invalid type: " + stored_json_kind(member.value()) + ", expected a string (meta `" +
                             std::string(member.key()) + "`)");
    }
    meta.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  return meta;
}

// Walks the value through nested arrays and objects, testing object keys as well as strings. Null,
// booleans and numbers hold no text and pass.
bool stored_texts_valid(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string: return ovik_kl::js::is_valid_utf8(value.get_string());
    case json::kind::array:
      for (const json::value& element : value.get_array()) {
        if (!stored_texts_valid(element)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        if (!ovik_kl::js::is_valid_utf8(member.key()) || !stored_texts_valid(member.value())) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

std::expected<StoredSecret, std::string> parse_stored_secret(std::string_view text) {
  auto value = ovik_kl::js::parse_strict_json(
      text, ovik_kl::js::StrictJsonOptions{kStoredSecretMaxDepth, ovik_kl::js::RepeatedKey::refuse});
  if (!value) return std::unexpected(value.error().message + stored_json_place(text, value.error().offset));
  const json::value* meta = nullptr;
  const json::value* credential = nullptr;
  if (value->is_array()) {
    const json::array& fields = value->get_array();
    if (fields.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(fields.size()) +
                             ", expected struct StoredSecret with 2 elements");
    }
    meta = &fields[0];
    credential = &fields[1];
  } else if (value->is_object()) {
    const json::object& fields = value->get_object();
    meta = fields.if_contains("meta");
    credential = fields.if_contains("credential");
    if (meta == nullptr) return std::unexpected(std::string("missing field `meta`"));
    // This tests for a missing key; a credential that is present with the value null gives a valid
    // pointer and is accepted.
    if (credential == nullptr) return std::unexpected(std::string("missing field `credential`"));
  } else {
    return std::unexpected("invalid type: " + stored_json_kind(*value) + ", expected struct StoredSecret");
  }
  auto read_meta = stored_meta_of(*meta);
  if (!read_meta) return std::unexpected(std::move(read_meta.error()));
  return StoredSecret{std::move(*read_meta), *credential};
}

std::expected<std::string, std::string> stored_secret_text(const StoredSecret& secret) {
  json::object meta;
  for (const auto& [key, text] : secret.meta) {
    if (!ovik_kl::js::is_valid_utf8(key) || !ovik_kl::js::is_valid_utf8(text)) {
      // The key may be the very text that is broken, so it is repaired before it goes into the
      // message.
      return std::unexpected("the secret's meta `" + ovik_kl::js::to_valid_utf8(key) + "` is not UTF-8 text");
    }
    meta[key] = text;
  }
  if (!stored_texts_valid(secret.credential)) {
    return std::unexpected(std::string("the secret's credential holds text that is not UTF-8"));
  }
  // The outer object is put together by hand, which fixes "meta" as the first key. An empty meta
  // and a null credential give {"meta":{},"credential":null}.
  std::string out = "{\"meta\":";
  ovik_kl::js::js_stringify_value(out, meta);
  out += ",\"credential\":";
  ovik_kl::js::js_stringify_value(out, secret.credential);
  out += "}";
  return out;
}

}  // namespace zelto::secrets
