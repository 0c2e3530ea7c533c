#pragma once
// The definition a command line is parsed against: a tree of commands, each with its
// arguments (options, flags and positional arguments) and its subcommands.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::cli {

/// What an argument's value is. A path is any operating-system string; text must be
/// valid UTF-8; a choice is text from a fixed list, matched exactly.
enum class ValueKind : std::uint8_t { flag, path, text, u32, i64, choice };

/// The kind as a message names it: "a flag", "text", "an unsigned 32-bit number", ...
std::string_view value_kind_name(ValueKind kind);

struct ArgDef {
  std::string id;         // the key the parsed value is handed back under
  std::string long_name;  // without "--"; empty for a positional argument
  char short_name = 0;    // 0 for none
  std::string value_name;
  ValueKind kind = ValueKind::flag;
  std::vector<std::string> choices;
  // An option: each occurrence adds a value. A positional argument: it takes every
  // further positional word. Otherwise a second occurrence is a usage error.
  bool repeated = false;
  bool required = false;
  bool global = false;  // accepted at its command and at every command below it
  bool hidden = false;  // parsed, never shown in help
  std::optional<std::string> default_value;
  std::vector<std::string> conflicts;        // ids that may not be given with this one
  std::vector<std::string> requires_ids;     // ids that must be given when this one is
  std::vector<std::string> required_unless;  // required unless one of these ids is given
  std::string help;
  std::string long_help;  // shown by --help instead of `help` where given

  static ArgDef flag(std::string id, std::string long_name);
  static ArgDef option(std::string id, std::string long_name, std::string value_name, ValueKind kind);
  static ArgDef positional(std::string id, std::string value_name, ValueKind kind);

  bool is_positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return kind != ValueKind::flag; }

  ArgDef& with_help(std::string text);
  ArgDef& with_short(char name);
  ArgDef& with_choices(std::vector<std::string> names);
  ArgDef& with_default(std::string value);
  ArgDef& conflicting_with(std::string other_id);
  ArgDef& requiring(std::string other_id);
  ArgDef& required_unless_given(std::string other_id);
  ArgDef& as_required();
  ArgDef& as_repeated();
  ArgDef& as_global();
  ArgDef& as_hidden();
};

struct CommandDef {
  std::string name;
  std::string version;     // answered by -V/--version where set
  std::string about;       // short help and the parent's list of subcommands
  std::string long_about;  // long help, where given
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  bool help_when_bare = false;  // given no words of its own, it prints its help

  explicit CommandDef(std::string command_name) : name(std::move(command_name)) {}

  CommandDef& arg(ArgDef definition);
  CommandDef& subcommand(CommandDef definition);
  CommandDef& with_about(std::string text);
  CommandDef& with_long_about(std::string text);
  CommandDef& with_version(std::string text);
  /// One of its subcommands is required, and given alone it prints its help.
  CommandDef& needing_subcommand();

  const CommandDef* find_subcommand(std::string_view subcommand_name) const;
  const ArgDef* find_arg(std::string_view arg_id) const;
};

/// How an argument is named in help and messages: "--limit <N>", "-o, --output <FILE>" is
/// help's; here "--output <FILE>", "--json", "<QUERY>", "[NAME]", "<FOLD>...", "[SPEC]...".
std::string arg_display_name(const ArgDef& arg);

/// The usage line of the command reached by `path` from `root`, after "Usage: ":
/// "zelto search [OPTIONS] <QUERY>". `program` stands for the root's name.
std::string usage_line(const CommandDef& root, const std::vector<std::string>& path, std::string_view program);

/// The commands from `root` down along `path` (root first); stops at a name not found.
std::vector<const CommandDef*> command_chain(const CommandDef& root, const std::vector<std::string>& path);

}  // namespace zelto::cli
