/*
 * Builds the tree of commands and arguments through chained setters, and turns it into argument
 * names and usage lines. The makers return a plain definition by value, each setter changes its
 * object and hands it back, and a command moves finished definitions into its vectors. Nothing is
 * checked for duplicates or contradictions while the tree is built. Lookups scan those vectors and
 * return pointers into them, so the tree must be complete before such a pointer is kept. Usage
 * lines follow a path of names down the tree and print from the commands found.
 */
#include "app/src/bin/zelto/args/arg_definition.hpp"

#include <utility>

namespace zelto::cli {

std::string_view value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::flag: return "a flag";
    case ValueKind::path: return "a path";
    case ValueKind::text: return "text";
    case ValueKind::u32: return "an unsigned 32-bit number";
    case ValueKind::i64: return "a signed 64-bit number";
    case ValueKind::choice: return "one of a list of texts";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind lacks a case.
  return "a value";
}

ArgDef ArgDef::flag(std::string id, std::string long_name) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.long_name = std::move(long_name);
  arg.kind = ValueKind::flag;
  return arg;
}

ArgDef ArgDef::option(std::string id, std::string long_name, std::string value_name, ValueKind kind) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.long_name = std::move(long_name);
  arg.value_name = std::move(value_name);
  arg.kind = kind;
  return arg;
}

// Leaves both the long and the short name empty, which is what marks an argument as positional;
// giving it a short name later would turn it into an option.
ArgDef ArgDef::positional(std::string id, std::string value_name, ValueKind kind) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.value_name = std::move(value_name);
  arg.kind = kind;
  return arg;
}

// Like the other setters, returns a reference to the same object. Chained on a temporary, the
// result must be copied or used within the same expression, or the reference dangles.
ArgDef& ArgDef::with_help(std::string text) {
  help = std::move(text);
  return *this;
}
ArgDef& ArgDef::with_short(char name) {
  short_name = name;
  return *this;
}
ArgDef& ArgDef::with_choices(std::vector<std::string> names) {
  choices = std::move(names);
  return *this;
}
ArgDef& ArgDef::with_default(std::string value) {
  default_value = std::move(value);
  return *this;
}
// Appends, as the next two setters do, so several ids take several calls; `with_choices` replaces
// its list instead.
ArgDef& ArgDef::conflicting_with(std::string other_id) {
  conflicts.push_back(std::move(other_id));
  return *this;
}
ArgDef& ArgDef::requiring(std::string other_id) {
  requires_ids.push_back(std::move(other_id));
  return *this;
}
ArgDef& ArgDef::required_unless_given(std::string other_id) {
  required_unless.push_back(std::move(other_id));
  return *this;
}
ArgDef& ArgDef::as_required() {
  required = true;
  return *this;
}
ArgDef& ArgDef::as_repeated() {
  repeated = true;
  return *this;
}
ArgDef& ArgDef::as_global() {
  global = true;
  return *this;
}
ArgDef& ArgDef::as_hidden() {
  hidden = true;
  return *this;
}

CommandDef& CommandDef::arg(ArgDef definition) {
  args.push_back(std::move(definition));
  return *this;
}
CommandDef& CommandDef::subcommand(CommandDef definition) {
  subcommands.push_back(std::move(definition));
  return *this;
}
CommandDef& CommandDef::with_about(std::string text) {
  about = std::move(text);
  return *this;
}
CommandDef& CommandDef::with_long_about(std::string text) {
  long_about = std::move(text);
  return *this;
}
CommandDef& CommandDef::with_version(std::string text) {
  version = std::move(text);
  return *this;
}
CommandDef& CommandDef::needing_subcommand() {
  subcommand_required = true;
  help_when_bare = true;
  return *this;
}

// The pointer is into the vector and may dangle once another subcommand is added; null means no
// exact match.
const CommandDef* CommandDef::find_subcommand(std::string_view subcommand_name) const {
  for (const auto& sub : subcommands) {
    if (sub.name == subcommand_name) return &sub;
  }
  return nullptr;
}

const ArgDef* CommandDef::find_arg(std::string_view arg_id) const {
  for (const auto& arg : args) {
    if (arg.id == arg_id) return &arg;
  }
  return nullptr;
}

std::string arg_display_name(const ArgDef& arg) {
  if (arg.is_positional()) {
    // An argument that another one can stand in for may be left out, so a required NAME with such
    // an exception shows as "[NAME]", not "<NAME>".
    bool shown_required = arg.required && arg.required_unless.empty();
    std::string name = shown_required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
    if (arg.repeated) name += "...";
    return name;
  }
  // The short name is used only when there is no long one. The braces build a two-character string
  // such as "-o".
  std::string name = arg.long_name.empty() ? std::string{'-', arg.short_name} : "--" + arg.long_name;
  if (arg.takes_value()) name += " <" + arg.value_name + ">";
  return name;
}

// The chain always holds at least the root; an unknown name ends it early, so callers get the
// deepest command that was found.
std::vector<const CommandDef*> command_chain(const CommandDef& root, const std::vector<std::string>& path) {
  std::vector<const CommandDef*> chain{&root};
  for (const auto& name : path) {
    const CommandDef* next = chain.back()->find_subcommand(name);
    if (next == nullptr) break;
    chain.push_back(next);
  }
  return chain;
}

std::string usage_line(const CommandDef& root, const std::vector<std::string>& path, std::string_view program) {
  auto chain = command_chain(root, path);
  std::string line(program);
  // Starts at 1 because `program` already stands for the root.
  for (std::size_t i = 1; i < chain.size(); ++i) line += " " + chain[i]->name;
  const CommandDef& command = *chain.back();
  bool any_option = false;
  for (const CommandDef* level : chain) {
    for (const auto& arg : level->args) {
      // Options of a parent count only when global: a visible global flag on the root gives every
      // subcommand "[OPTIONS]".
      bool reaches = level == &command || arg.global;
      if (reaches && !arg.is_positional() && !arg.hidden) any_option = true;
    }
  }
  if (any_option) line += " [OPTIONS]";
  for (const auto& arg : command.args) {
    // Required options are spelled out even though "[OPTIONS]" is present, and they come before
    // the positional arguments whatever the order of definition.
    if (!arg.is_positional() && arg.required) line += " " + arg_display_name(arg);
  }
  for (const auto& arg : command.args) {
    if (arg.is_positional()) line += " " + arg_display_name(arg);
  }
  if (!command.subcommands.empty()) line += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return line;
}

}  // namespace zelto::cli
