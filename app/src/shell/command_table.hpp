#pragma once
// The names of the page's commands, whether each is answered inside the dispatch or on
// the asynchronous runtime, and the page arguments each takes, by key and kind, in the
// order they are taken. The names and keys are a contract with the page's code, which
// calls them exactly so.

#include <cstddef>
#include <span>
#include <string_view>

namespace zelto::shell {

/// Sync commands answer before the dispatch returns; task commands answer when their
/// task on the runtime ends.
enum class CommandMode { sync, task };

/// How one page argument is read from the arguments object. The optional kinds read a
/// missing key and a JSON null alike as absent; every other kind needs its key.
enum class ArgKind {
  /// A JSON string.
  text,
  /// A JSON boolean.
  boolean,
  /// A JSON array of strings: the segments of a key-value key.
  segments,
  /// Any JSON value, null included.
  any,
  /// A JSON object, whose content the owning body reads.
  object,
  /// A channel of the page ({"__zeltoChannel": id}) in the calling window.
  channel,
  /// Milliseconds: any signed 64-bit integer, or absent.
  optional_milliseconds,
  /// An unsigned 32-bit integer, or absent.
  optional_u32,
  /// A JSON boolean, or absent.
  optional_boolean,
  /// A JSON string, or absent.
  optional_text,
  /// A JSON array of strings, or absent.
  optional_texts,
  /// Any JSON value but null, whose content the owning body reads; or absent.
  optional_any,
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  /// The page arguments in the order they are taken.
  std::span<const ArgSpec> args;
};

inline constexpr std::size_t kCommandCount = 54;

/// Every command, alphabetical by name.
std::span<const CommandSpec> command_table();

/// The command whose name equals `name` byte for byte (case, blanks and length count);
/// null for any other text.
const CommandSpec* find_command(std::string_view name);

}  // namespace zelto::shell
