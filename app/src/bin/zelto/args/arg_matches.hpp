#pragma once
// What a parse hands back: the values of one command's arguments keyed by id, and the
// chosen subcommand with its own. Reading an id in another kind than it was defined
// with is a fault of the program, never of the command line, and stops the process.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/bin/zelto/args/arg_definition.hpp"

namespace zelto::cli {

using ArgValue = std::variant<std::string, std::uint32_t, std::int64_t>;

struct SubcommandMatches;

class ArgMatches {
 public:
  /// A slot, empty, for every argument of `command`.
  explicit ArgMatches(const CommandDef& command);
  ArgMatches(ArgMatches&&) noexcept;
  ArgMatches& operator=(ArgMatches&&) noexcept;
  ~ArgMatches();

  struct Slot {
    ValueKind kind = ValueKind::flag;
    std::size_t occurrences = 0;  // given on the command line
    bool from_default = false;
    std::vector<ArgValue> values;  // path, text and choice values are strings
  };

  /// Whether the argument was given or took its default.
  bool present(std::string_view id) const;
  bool flag(std::string_view id) const;
  std::optional<std::string> one_text(std::string_view id) const;
  std::vector<std::string> many_text(std::string_view id) const;
  std::optional<std::filesystem::path> one_path(std::string_view id) const;
  std::optional<std::uint32_t> one_u32(std::string_view id) const;
  std::optional<std::int64_t> one_i64(std::string_view id) const;

  const SubcommandMatches* subcommand() const { return subcommand_.get(); }
  void set_subcommand(std::string name, ArgMatches matches);

  /// The slot of `id`; stops the process when no argument of that id is defined.
  Slot& slot(std::string_view id);
  const Slot& slot(std::string_view id) const;

 private:
  const Slot& slot_of_kind(std::string_view id, std::initializer_list<ValueKind> kinds) const;

  std::map<std::string, Slot, std::less<>> slots_;
  std::unique_ptr<SubcommandMatches> subcommand_;
};

struct SubcommandMatches {
  std::string name;
  ArgMatches matches;
};

}  // namespace zelto::cli
