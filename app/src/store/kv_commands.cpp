/*
 * Translates the page's JSON arguments into calls on the state database and the results back into
 * JSON. `run_kv_command` picks the command by name, and each command reads all its arguments
 * before it touches the store, so an argument error means that nothing was changed. A failure of
 * the store itself travels back as a message error with the store's own text. Nothing is kept
 * between calls; the database is passed in each time.
 */
#include "app/src/store/kv_commands.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>

#include "app/src/lib/command_arguments.hpp"

namespace zelto::store {
namespace {

KvCommandError kv_argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return {KvCommandError::Kind::argument, lib::invalid_args_text(command, key, reason)};
}

KvCommandError kv_message_error(std::string text) { return {KvCommandError::Kind::message, std::move(text)}; }

// Shared by "key" and "prefix", which have the same form. A missing argument and one of the wrong
// kind get different reasons, so the caller can tell them apart. The command name is used only for
// the error text.
std::expected<runner::StateKey, KvCommandError> read_segments(std::string_view command, const boost::json::object& args,
                                                              std::string_view key) {
  const auto* found = args.if_contains(key);
  if (found == nullptr) return std::unexpected(kv_argument_error(command, key, "the argument is missing"));
  std::optional<runner::StateKey> segments = lib::json_texts_of(*found);
  if (!segments) return std::unexpected(kv_argument_error(command, key, "expected an array of texts"));
  return std::move(*segments);
}

/// "expireInMs": none when left out or null; any integer of the signed 64-bit range,
/// negative ones included; a number with a fraction or an exponent, or any other kind,
/// is refused.
std::expected<std::optional<std::int64_t>, KvCommandError> read_expiry_argument(const boost::json::object& args) {
  static constexpr std::string_view kKey = "expireInMs";
  const auto* found = args.if_contains(kKey);
  // Success with an empty optional means "no expiry"; the error side is kept for a value that was
  // given but cannot be used.
  if (found == nullptr || found->is_null()) return std::optional<std::int64_t>();
  if (std::optional<std::int64_t> number = lib::json_int64_of(*found)) return number;
  return std::unexpected(kv_argument_error("kv_set", kKey, lib::kInt64ArgumentReason));
}

// An absent row becomes JSON null, so the page cannot tell it from a row that holds null.
boost::json::value optional_or_null(std::optional<boost::json::value> value) {
  return value ? std::move(*value) : boost::json::value(nullptr);
}

}  // namespace

// The store's answer has three outcomes: a failure, success without a value, and success with one.
// The last two both reach the page as a plain value.
KvCommandResult kv_get(StateDb& store, const boost::json::object& args) {
  auto key = read_segments("kv_get", args, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto value = kv_store_get(store, *key);
  if (!value) return std::unexpected(kv_message_error(std::move(value.error())));
  return optional_or_null(std::move(*value));
}

KvCommandResult kv_set(StateDb& store, const boost::json::object& args) {
  auto key = read_segments("kv_set", args, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  const auto* value = args.if_contains("value");
  // Only a left-out "value" is refused. `{"value": null}` gives a pointer to a null value, so null
  // can be stored like any other JSON.
  if (value == nullptr) return std::unexpected(kv_argument_error("kv_set", "value", "the argument is missing"));
  // Read before the store is called, so a bad expiry leaves the row under the key as it was.
  auto expiry = read_expiry_argument(args);
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  if (auto stored = kv_store_set(store, *key, *value, *expiry); !stored) {
    return std::unexpected(kv_message_error(std::move(stored.error())));
  }
  return boost::json::value(nullptr);
}

// A row with the key segments "sources" and "gmail" becomes `{"key": ["sources", "gmail"],
// "value": ...}`. No matching rows give an empty array, not null.
KvCommandResult kv_list(StateDb& store, const boost::json::object& args) {
  auto prefix = read_segments("kv_list", args, "prefix");
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto entries = kv_store_list(store, *prefix);
  if (!entries) return std::unexpected(kv_message_error(std::move(entries.error())));
  boost::json::array answer;
  answer.reserve(entries->size());
  // The entries belong to this call and are not used again, so their segments and values are moved
  // out instead of copied.
  for (auto& entry : *entries) {
    boost::json::array key;
    key.reserve(entry.key.size());
    for (auto& segment : entry.key) key.emplace_back(std::move(segment));
    boost::json::object row;
    row.emplace("key", std::move(key));
    row.emplace("value", std::move(entry.value));
    answer.emplace_back(std::move(row));
  }
  return boost::json::value(std::move(answer));
}

// Reads and removes through one store call instead of a get followed by a delete. A second take of
// the same key therefore answers null unless the key was set again in between.
KvCommandResult kv_take(StateDb& store, const boost::json::object& args) {
  auto key = read_segments("kv_take", args, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  auto value = kv_store_take(store, *key);
  if (!value) return std::unexpected(kv_message_error(std::move(value.error())));
  return optional_or_null(std::move(*value));
}

KvCommandResult kv_delete(StateDb& store, const boost::json::object& args) {
  auto key = read_segments("kv_delete", args, "key");
  if (!key) return std::unexpected(std::move(key.error()));
  // Only failure is looked at; whatever a successful delete reports is not passed on to the page.
  if (auto removed = kv_store_delete(store, *key); !removed) {
    return std::unexpected(kv_message_error(std::move(removed.error())));
  }
  return boost::json::value(nullptr);
}

// Two layers of result: the outer optional is empty when no command has this name, and the inner
// one tells how the command went. A caller has to check the outer one first. "KV_GET" matches
// nothing, as case counts.
std::optional<KvCommandResult> run_kv_command(std::string_view name, StateDb& store, const boost::json::object& args) {
  if (name == "kv_get") return kv_get(store, args);
  if (name == "kv_set") return kv_set(store, args);
  if (name == "kv_list") return kv_list(store, args);
  if (name == "kv_take") return kv_take(store, args);
  if (name == "kv_delete") return kv_delete(store, args);
  return std::nullopt;
}

}  // namespace zelto::store
