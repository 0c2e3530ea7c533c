#pragma once
// The web page's five key-value commands on the state-database holder: `kv_get`,
// `kv_set`, `kv_list`, `kv_take` and `kv_delete`. Each takes the page's argument object,
// reads its arguments, runs the store operation of the same name and answers the JSON
// the page receives. The dispatcher matches the name, supplies the holder and turns a
// failure into the page's error answer.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/store/state_db.hpp"

namespace zelto::store {

/// Why a command answers no value.
struct KvCommandError {
  enum class Kind {
    /// An argument is missing or has the wrong kind; nothing was run. The text names
    /// the argument and the command.
    argument,
    /// The store's failure text, the page's plain message error.
    message,
  };
  Kind kind = Kind::message;
  std::string text;

  friend bool operator==(const KvCommandError&, const KvCommandError&) = default;
};

using KvCommandResult = std::expected<boost::json::value, KvCommandError>;

/// "key": the stored value, or null when absent or expired.
KvCommandResult kv_get(StateDb& store, const boost::json::object& args);
/// "key", "value", optional "expireInMs" (any signed 64-bit integer; null or left out
/// means no expiry): null.
KvCommandResult kv_set(StateDb& store, const boost::json::object& args);
/// "prefix": the array of {"key", "value"} of the live rows under the prefix.
KvCommandResult kv_list(StateDb& store, const boost::json::object& args);
/// "key": the stored value, or null; the row is gone afterwards.
KvCommandResult kv_take(StateDb& store, const boost::json::object& args);
/// "key": null, whether or not the key was there.
KvCommandResult kv_delete(StateDb& store, const boost::json::object& args);

/// The command called `name` (matched exactly), or none when it is none of the five.
std::optional<KvCommandResult> run_kv_command(std::string_view name, StateDb& store, const boost::json::object& args);

}  // namespace zelto::store
