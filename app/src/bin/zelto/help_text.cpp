/*
 * Builds the help of one command as a single string. It resolves the command's chain from the
 * root, then turns visible arguments, global ones inherited from ancestors and the built-in flags
 * into pairs of left column and text. The pairs are collected before layout because arguments and
 * options share one column width, set by the longest of them. Each section then opens with a blank
 * line and leaves its last line open for what follows.
 */
#include "app/src/bin/zelto/help_text.hpp"

#include <algorithm>

namespace zelto::cli {

namespace {

struct HelpEntry {
  std::string left;  // the argument as help names it, indented
  std::string text;  // its help with the default and the possible values behind
};

constexpr std::string_view kLongHelpIndent = "          ";

// A default of "a" with choices "a" and "b" gives "[default: a] [possible values: a, b]"; with
// neither, the result is empty and the caller adds no separating space.
std::string help_annotations(const ArgDef& arg) {
  std::string notes;
  if (arg.default_value) notes += "[default: " + *arg.default_value + "]";
  if (!arg.choices.empty()) {
    if (!notes.empty()) notes += ' ';
    notes += "[possible values: ";
    for (std::size_t i = 0; i < arg.choices.size(); ++i) {
      if (i > 0) notes += ", ";
      notes += arg.choices[i];
    }
    notes += ']';
  }
  return notes;
}

HelpEntry help_entry(const ArgDef& arg, HelpForm form) {
  HelpEntry entry;
  if (arg.is_positional()) {
    entry.left = "  " + arg_display_name(arg);
  } else {
    // Six spaces take the place of an indented "-x, ", so long names line up whether or not there
    // is a short one.
    entry.left = arg.short_name != 0 ? std::string("  -") + arg.short_name + ", " : std::string("      ");
    entry.left += "--" + arg.long_name;
    if (arg.takes_value()) entry.left += " <" + arg.value_name + ">";
  }
  // The long form falls back to the short help when an argument has no long text.
  entry.text = form == HelpForm::long_form && !arg.long_help.empty() ? arg.long_help : arg.help;
  std::string notes = help_annotations(arg);
  if (!notes.empty()) entry.text += entry.text.empty() ? notes : " " + notes;
  return entry;
}

bool has_long_texts(const CommandDef& command) {
  if (!command.long_about.empty()) return true;
  return std::any_of(command.args.begin(), command.args.end(),
                     [](const ArgDef& arg) { return !arg.long_help.empty(); });
}

void append_section(std::string& help, std::string_view title, const std::vector<HelpEntry>& entries, HelpForm form,
                    std::size_t width) {
  if (entries.empty()) return;
  help += "\n\n";
  help += title;
  help += ":\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const HelpEntry& entry = entries[i];
    if (form == HelpForm::long_form) {
      if (i > 0) help += '\n';
      help += entry.left;
      help += '\n';
      if (!entry.text.empty()) {
        help += kLongHelpIndent;
        help += entry.text;
        help += '\n';
      }
      continue;
    }
    help += entry.left;
    if (!entry.text.empty()) {
      // `width` must be no smaller than the left part, since the subtraction is unsigned and would
      // wrap. With a width of 15, the 12 characters of "  -h, --help" get 15 - 12 + 2 = 5 spaces.
      help.append(width - entry.left.size() + 2, ' ');
      help += entry.text;
    }
    help += '\n';
  }
  help.pop_back();  // the section's last line feed comes from the next section or the end
}

std::size_t left_width(const std::vector<HelpEntry>& entries) {
  std::size_t width = 0;
  for (const auto& entry : entries) width = std::max(width, entry.left.size());
  return width;
}

}  // namespace

std::string render_help(const CommandDef& root, const std::vector<std::string>& path, std::string_view program,
                        HelpForm form) {
  auto chain = command_chain(root, path);
  const CommandDef& command = *chain.back();
  std::vector<std::string> reached_path;
  // Starts at 1 because the chain begins with the root, which `usage_line` receives separately.
  for (std::size_t i = 1; i < chain.size(); ++i) reached_path.push_back(chain[i]->name);

  std::string help = form == HelpForm::long_form && !command.long_about.empty() ? command.long_about : command.about;
  help += "\n\nUsage: " + usage_line(root, reached_path, program);

  std::vector<HelpEntry> commands;
  for (const auto& sub : command.subcommands) commands.push_back({"  " + sub.name, sub.about});
  if (!command.subcommands.empty()) commands.push_back({"  help", std::string(kHelpSubcommandAbout)});

  std::vector<HelpEntry> arguments;
  std::vector<HelpEntry> options;
  for (const auto& arg : command.args) {
    if (arg.hidden) continue;
    (arg.is_positional() ? arguments : options).push_back(help_entry(arg, form));
  }
  // Stops before the chain's last element: the command's own arguments, global ones included, were
  // added above and would be listed twice.
  for (std::size_t level = 0; level + 1 < chain.size(); ++level) {
    for (const auto& arg : chain[level]->args) {
      if (arg.global && !arg.hidden) options.push_back(help_entry(arg, form));
    }
  }
  std::string help_flag_text = "Print help";
  if (has_long_texts(command)) {
    help_flag_text += form == HelpForm::long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  }
  options.push_back({"  -h, --help", help_flag_text});
  if (!command.version.empty()) options.push_back({"  -V, --version", "Print version"});

  std::vector<HelpEntry> argument_and_option_entries = arguments;
  argument_and_option_entries.insert(argument_and_option_entries.end(), options.begin(), options.end());
  std::size_t width = left_width(argument_and_option_entries);
  // Subcommands keep the one-line layout in both forms and are aligned only among themselves.
  append_section(help, "Commands", commands, HelpForm::short_form, left_width(commands));
  append_section(help, "Arguments", arguments, form, width);
  append_section(help, "Options", options, form, width);
  help += '\n';
  return help;
}

}  // namespace zelto::cli
