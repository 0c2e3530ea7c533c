#pragma once
// Taking a command's page arguments from its arguments object, key by key in the
// table's order, each by its kind. The first argument that cannot be taken ends the
// command with the shell's argument error naming that key and the command, and no body
// runs; so a command either has every argument in the kind its body expects or has no
// effect at all.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/shell/command_table.hpp"
#include "app/src/webshell/channel.hpp"
#include "app/src/webshell/window.hpp"

namespace zelto::shell {

/// One argument as taken; `std::monostate` is an optional argument that was absent.
using ArgValue = std::variant<std::monostate, std::string, bool, std::vector<std::string>, boost::json::value,
                              boost::json::object, webshell::Channel, std::int64_t, std::uint32_t>;

/// The taken arguments of one invocation. Reading a key the table does not give the
/// command, or in another kind, is a fault of the program (std::logic_error), never of
/// the page: the table and the bodies are written together.
class TakenArgs {
 public:
  TakenArgs() = default;
  explicit TakenArgs(std::vector<std::pair<std::string_view, ArgValue>> values) : values_(std::move(values)) {}

  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const std::vector<std::string>& segments(std::string_view key) const;
  const boost::json::value& any(std::string_view key) const;
  const boost::json::object& object(std::string_view key) const;
  const webshell::Channel& channel(std::string_view key) const;
  std::optional<std::int64_t> optional_milliseconds(std::string_view key) const;
  std::optional<std::uint32_t> optional_u32(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_texts(std::string_view key) const;
  /// Null when the argument was absent (or null); the value lives as long as this record.
  const boost::json::value* optional_any(std::string_view key) const;

 private:
  const ArgValue& value(std::string_view key) const;

  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

/// Takes `arg` of `command` from `args` (the page's channels belong to `window`): the
/// value, or the argument error `lib::invalid_args_text(command, arg.key, reason)`.
std::expected<ArgValue, std::string> take_argument(std::string_view command, const ArgSpec& arg,
                                                   const boost::json::object& args, const webshell::Window& window);

/// Every page argument of `spec` in the table's order; the first that cannot be taken
/// answers its argument error and nothing after it is looked at.
std::expected<TakenArgs, std::string> take_arguments(const CommandSpec& spec, const boost::json::object& args,
                                                     const webshell::Window& window);

}  // namespace zelto::shell
