#include "app/src/bin/zelto/args/help_text.hpp"

#include <algorithm>

#include "app/src/bin/zelto/output/text_output.hpp"

namespace zelto::cli {

namespace {

// Help beside its argument needs at least this much room; with less, it goes below the
// argument as the long form puts it.
constexpr std::size_t kLeastBesideRoom = 20;

struct HelpEntry {
  std::string left;  // the argument as help names it, indented
  std::string text;  // its help with the default and the possible values behind
};

constexpr std::string_view kLongHelpIndent = "          ";
// A usage line that wraps goes on below "Usage: ".
constexpr std::size_t kUsageIndent = 7;

// Appends `text`, its first line going on from column `column` (what the line holds
// already), broken at spaces so that no line passes `width` characters, each following
// line indented by `indent` spaces. A line feed in the text starts a new indented line;
// a word longer than a line stands alone on its line, never split.
void append_wrapped(std::string& help, std::string_view text, std::size_t column, std::size_t indent,
                    std::size_t width) {
  bool first_line = true;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    std::size_t line = column;
    if (!first_line) {
      help += '\n';
      // A blank line between paragraphs carries no indent.
      if (!piece.empty()) help.append(indent, ' ');
      line = indent;
    }
    first_line = false;
    bool line_empty = true;
    for (std::size_t pos = 0; pos < piece.size();) {
      const std::size_t stop = std::min(piece.find(' ', pos), piece.size());
      const std::string_view word = piece.substr(pos, stop - pos);
      pos = stop + 1;
      if (word.empty()) continue;
      const std::size_t length = character_count(word);
      if (!line_empty && line + 1 + length > width) {
        help += '\n';
        help.append(indent, ' ');
        line = indent;
        line_empty = true;
      }
      if (!line_empty) {
        help += ' ';
        ++line;
      }
      help += word;
      line += length;
      line_empty = false;
    }
    start = end + 1;
  }
}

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
    entry.left = arg.short_name != 0 ? std::string("  -") + arg.short_name + ", " : std::string("      ");
    entry.left += "--" + arg.long_name;
    if (arg.takes_value()) entry.left += " <" + arg.value_name + ">";
  }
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
                    std::size_t width, std::size_t terminal) {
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
        append_wrapped(help, entry.text, kLongHelpIndent.size(), kLongHelpIndent.size(), terminal);
        help += '\n';
      }
      continue;
    }
    help += entry.left;
    if (!entry.text.empty()) {
      const std::size_t column = width + 2;
      if (column + kLeastBesideRoom <= terminal) {
        help.append(column - entry.left.size(), ' ');
        append_wrapped(help, entry.text, column, column, terminal);
      } else {
        help += '\n';
        help += kLongHelpIndent;
        append_wrapped(help, entry.text, kLongHelpIndent.size(), kLongHelpIndent.size(), terminal);
      }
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
                        HelpForm form, std::size_t terminal) {
  auto chain = command_chain(root, path);
  const CommandDef& command = *chain.back();
  std::vector<std::string> reached_path;
  for (std::size_t i = 1; i < chain.size(); ++i) reached_path.push_back(chain[i]->name);

  std::string help;
  append_wrapped(help, form == HelpForm::long_form && !command.long_about.empty() ? command.long_about : command.about,
                 0, 0, terminal);
  help += "\n\nUsage: ";
  append_wrapped(help, usage_line(root, reached_path, program), kUsageIndent, kUsageIndent, terminal);

  std::vector<HelpEntry> commands;
  for (const auto& sub : command.subcommands) commands.push_back({"  " + sub.name, sub.about});
  if (!command.subcommands.empty()) commands.push_back({"  help", std::string(kHelpSubcommandAbout)});

  std::vector<HelpEntry> arguments;
  std::vector<HelpEntry> options;
  for (const auto& arg : command.args) {
    if (arg.hidden) continue;
    (arg.is_positional() ? arguments : options).push_back(help_entry(arg, form));
  }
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
  append_section(help, "Commands", commands, HelpForm::short_form, left_width(commands), terminal);
  append_section(help, "Arguments", arguments, form, width, terminal);
  append_section(help, "Options", options, form, width, terminal);
  help += '\n';
  return help;
}

}  // namespace zelto::cli
