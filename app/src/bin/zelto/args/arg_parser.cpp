/*
 * Turns the words of a command line into ArgMatches, or into a ParseStop holding the text and exit
 * code to end with. CommandLineParser walks the words once and keeps a stack of levels, one per
 * command named so far, the root at the bottom. Each word goes to take_long, take_shorts or
 * take_word, which fill the slots. Only after the last word does finish check conflicts,
 * requirements and missing subcommands and apply defaults. The levels are then folded into one
 * nested result.
 */
#include "app/src/bin/zelto/args/arg_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "app/src/bin/zelto/args/help_text.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::cli {

namespace {

constexpr std::string_view kInvalidUtf8Message = "invalid UTF-8 was detected in one or more arguments";

// A word as a message may quote it: bytes that are not UTF-8 read as U+FFFD.
std::string quoted_word(std::string_view word) { return ovik_kl::js::to_valid_utf8(word); }

// Empty text counts as no digits, so an empty value and a lone minus sign are refused before any
// number is parsed.
bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looks at the first digit only: "-5x" passes here and is refused later by convert_value, while
// "-x" is still treated as an option.
bool looks_like_negative_number(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && word[1] >= '0' && word[1] <= '9';
}

// Choices gmail and sim give "[possible values: gmail, sim]".
std::string possible_values_note(const ArgDef& arg) {
  std::string note = "[possible values: ";
  for (std::size_t i = 0; i < arg.choices.size(); ++i) {
    if (i > 0) note += ", ";
    note += arg.choices[i];
  }
  return note + "]";
}

// The value of one word for `arg`, or the message of the usage error it makes.
std::expected<ArgValue, std::string> convert_value(const ArgDef& arg, const std::string& raw) {
  auto invalid = [&](std::string_view reason) {
    return std::unexpected(
        fmt::format("invalid value '{}' for '{}': {}", quoted_word(raw), arg_display_name(arg), reason));
  };
  switch (arg.kind) {
    case ValueKind::flag:
    // A path keeps its bytes as given, with no UTF-8 check, because file names need not be UTF-8
    // on every platform.
    case ValueKind::path: return ArgValue{raw};
    case ValueKind::text:
      if (!ovik_kl::js::is_valid_utf8(raw)) return std::unexpected(std::string(kInvalidUtf8Message));
      return ArgValue{raw};
    case ValueKind::choice:
      if (!ovik_kl::js::is_valid_utf8(raw)) return std::unexpected(std::string(kInvalidUtf8Message));
      // The match is exact, case included: "Gmail" is refused where the choice is "gmail".
      if (std::find(arg.choices.begin(), arg.choices.end(), raw) == arg.choices.end()) {
        return std::unexpected(
            fmt::format("invalid value '{}' for '{}'\n  {}", raw, arg_display_name(arg), possible_values_note(arg)));
      }
      return ArgValue{raw};
    case ValueKind::u32: {
      std::uint32_t number = 0;
      // Checking the digits first keeps the two messages apart. "12x" and "-1" fail here; what
      // passes can then fail only by size, as 4294967296 does.
      if (!all_ascii_digits(raw)) return invalid("a whole number from 0 to 4294967295 is expected, without a sign");
      auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), number);
      if (error != std::errc() || end != raw.data() + raw.size())
        return invalid("the number is larger than 4294967295");
      return ArgValue{number};
    }
    case ValueKind::i64: {
      std::int64_t number = 0;
      std::string_view digits = raw;
      // The sign is dropped for the digit check only. from_chars below reads the raw text with its
      // sign, so -9223372036854775808 parses, though its positive counterpart would not fit. A
      // leading plus is refused.
      if (digits.starts_with('-')) digits.remove_prefix(1);
      if (!all_ascii_digits(digits)) {
        return invalid("a whole number from -9223372036854775808 to 9223372036854775807 is expected");
      }
      auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), number);
      if (error != std::errc() || end != raw.data() + raw.size()) {
        return invalid("the number lies outside -9223372036854775808 to 9223372036854775807");
      }
      return ArgValue{number};
    }
  }
  return ArgValue{raw};
}

// Serves one parse: its position, levels and order of first use are never reset. It holds a
// reference to the definition and views of the program name and words, so all three must outlive
// it.
class CommandLineParser {
 public:
  CommandLineParser(const CommandDef& root, std::string_view program, std::span<const std::string> words,
                    std::size_t help_width)
      : root_(root), program_(program), words_(words), help_width_(help_width) {}

  std::expected<ArgMatches, ParseStop> parse() {
    levels_.push_back(Level{&root_, std::make_unique<ArgMatches>(root_), {}});
    for (next_ = 0; next_ < words_.size();) {
      // The position moves past the word before it is handled, so take_option and help_subcommand
      // find the following word at next_.
      const std::string& word = words_[next_++];
      // Marks the level that is current before the word is handled. In `zelto contacts` the word
      // marks the root, and the new contacts level starts out unmarked, which finish relies on to
      // spot a bare command.
      levels_.back().consumed_any = true;
      std::optional<ParseStop> stop;
      // Only the first "--" is swallowed. A second one falls through to take_word as an ordinary
      // value.
      if (!only_positionals_ && word == "--") {
        only_positionals_ = true;
      } else if (!only_positionals_ && word.starts_with("--")) {
        stop = take_long(word);
      } else if (!only_positionals_ && word.size() > 1 && word[0] == '-') {
        stop = take_shorts(word);
      } else {
        stop = take_word(word);
      }
      if (stop) return std::unexpected(std::move(*stop));
    }
    if (auto stop = finish()) return std::unexpected(std::move(*stop));
    // Folds from the deepest level up, because each step moves a level's matches away. For
    // `contacts add`, add must be inside contacts before contacts moves into the root; the other
    // order would lose add.
    for (std::size_t i = levels_.size() - 1; i > 0; --i) {
      levels_[i - 1].matches->set_subcommand(levels_[i].command->name, std::move(*levels_[i].matches));
    }
    return std::move(*levels_.front().matches);
  }

 private:
  struct Level {
    const CommandDef* command;
    // Held by pointer so that the matches keep their address when levels_ grows and moves its
    // elements.
    std::unique_ptr<ArgMatches> matches;
    // The subcommand names from the root down to this command; empty for the root itself.
    std::vector<std::string> path;
    // Counts among the positional arguments alone, in the order they are defined.
    std::size_t next_positional = 0;
    bool consumed_any = false;
  };

  // An option found for a word, and the level whose matches keep it.
  struct FoundOption {
    const ArgDef* arg;
    std::size_t level;
  };

  // The usage line is that of the deepest command reached so far, even when the option at fault
  // belongs to a level above.
  ParseStop error(std::string_view message) const { return usage_error(root_, levels_.back().path, program_, message); }

  ParseStop help(const std::vector<std::string>& path, HelpForm form) const {
    return ParseStop{0, true, render_help(root_, path, program_, form, help_width_)};
  }

  // Searches from the deepest level up to the root, so a command's own option hides a global one
  // of the same name. Above the deepest level only global options count. A short_name of 0 means
  // the search goes by long name.
  std::optional<FoundOption> find_option(std::string_view long_name, char short_name) const {
    // Testing before the decrement lets the unsigned index reach 0 and stop there without
    // wrapping.
    for (std::size_t level = levels_.size(); level-- > 0;) {
      bool own = level + 1 == levels_.size();
      for (const auto& arg : levels_[level].command->args) {
        if (arg.is_positional() || (!own && !arg.global)) continue;
        bool same = short_name != 0 ? arg.short_name == short_name : arg.long_name == long_name;
        if (same) return FoundOption{&arg, level};
      }
    }
    return std::nullopt;
  }

  std::optional<ParseStop> take_long(const std::string& word) {
    std::string_view body = std::string_view(word).substr(2);
    std::optional<std::string> attached;
    // Splits at the first equals sign: "--name=a=b" gives "name" and "a=b". "--name=" attaches an
    // empty value, which differs from attaching none, since then the next word may be taken.
    if (auto equals = body.find('='); equals != std::string_view::npos) {
      attached = std::string(body.substr(equals + 1));
      body = body.substr(0, equals);
    }
    // Answers at once, before requirements are checked, so `zelto merge --help` works without its
    // required words.
    if (body == "help") return help(levels_.back().path, HelpForm::long_form);
    // Below the root, "--version" is looked up like any other option.
    if (body == "version" && levels_.size() == 1 && !root_.version.empty()) return version();
    auto found = find_option(body, 0);
    if (!found) return error(fmt::format("unexpected argument '--{}' found", quoted_word(body)));
    return take_option(*found, std::move(attached));
  }

  // Reads bundled flags letter by letter until one takes a value; the rest of the word is then
  // that value. With the short option o, "-ofile", "-o=file" and "-o file" all give "file".
  std::optional<ParseStop> take_shorts(const std::string& word) {
    std::string_view letters = std::string_view(word).substr(1);
    for (std::size_t i = 0; i < letters.size(); ++i) {
      char letter = letters[i];
      // Tested before the definitions, so a short name h defined by a command would never be
      // reached.
      if (letter == 'h') return help(levels_.back().path, HelpForm::short_form);
      if (letter == 'V' && levels_.size() == 1 && !root_.version.empty()) return version();
      auto found = find_option({}, letter);
      if (!found) return error(fmt::format("unexpected argument '-{}' found", quoted_word(letters.substr(i, 1))));
      if (!found->arg->takes_value()) {
        if (auto stop = take_option(*found, std::nullopt)) return stop;
        continue;
      }
      std::string_view rest = letters.substr(i + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      std::optional<std::string> attached;
      // Tells "-o=" from "-o": the first attaches an empty value, the second attaches none and
      // lets take_option look at the next word.
      if (!rest.empty() || letters.substr(i + 1).starts_with('=')) attached = std::string(rest);
      return take_option(*found, std::move(attached));
    }
    return std::nullopt;
  }

  std::optional<ParseStop> take_option(FoundOption found, std::optional<std::string> attached) {
    const ArgDef& arg = *found.arg;
    // The slot belongs to the level that defines the option, so a global option typed after a
    // subcommand still lands in the root's matches, and giving it once at each depth counts as
    // twice.
    ArgMatches::Slot& slot = levels_[found.level].matches->slot(arg.id);
    std::string shown = arg_display_name(arg);
    if (slot.occurrences > 0 && !arg.repeated) {
      return error(fmt::format("the argument '{}' cannot be used multiple times", shown));
    }
    if (!arg.takes_value()) {
      if (attached) {
        return error(
            fmt::format("unexpected value '{}' for '{}' found; no more were expected", quoted_word(*attached), shown));
      }
      record_occurrence(arg, slot);
      return std::nullopt;
    }
    std::string value;
    // An attached value skips takes_as_value, which is how a value that begins with a dash can be
    // given: "--name=-x" works where "--name -x" does not.
    if (attached) {
      value = std::move(*attached);
    } else if (next_ < words_.size() && takes_as_value(arg, words_[next_])) {
      value = words_[next_++];
    } else {
      return error(fmt::format("a value is required for '{}' but none was supplied", shown));
    }
    auto converted = convert_value(arg, value);
    if (!converted) return error(converted.error());
    record_occurrence(arg, slot);
    slot.values.push_back(std::move(*converted));
    return std::nullopt;
  }

  // Decides whether the next word is a value or another option. A lone "-" is a value, "--" is
  // not. Number options also take words such as "-5": an i64 accepts it, while a u32 takes it and
  // then gets the message about the sign from convert_value, which says more than a missing value
  // would.
  bool takes_as_value(const ArgDef& arg, std::string_view word) const {
    if (only_positionals_ || word == "-" || !word.starts_with('-')) return true;
    bool number = arg.kind == ValueKind::u32 || arg.kind == ValueKind::i64;
    return number && looks_like_negative_number(word);
  }

  // Notes the order of first use, which finish needs to name two conflicting arguments as they
  // were typed. Later occurrences raise the count but leave that order alone.
  void record_occurrence(const ArgDef& arg, ArgMatches::Slot& slot) {
    if (slot.occurrences == 0) first_seen_[&arg] = seen_++;
    ++slot.occurrences;
  }

  std::optional<ParseStop> take_word(const std::string& word) {
    Level& level = levels_.back();
    const CommandDef& command = *level.command;
    // A command that has subcommands reads a plain word as the name of one. After "--" the same
    // word is matched to the command's positionals instead.
    if (!only_positionals_ && !command.subcommands.empty()) {
      if (word == "help") return help_subcommand();
      const CommandDef* sub = command.find_subcommand(word);
      if (sub == nullptr) return error(fmt::format("unrecognized subcommand '{}'", quoted_word(word)));
      std::vector<std::string> path = level.path;
      path.push_back(sub->name);
      // Adding a level may move the others, so `level` must not be used past this line; its path
      // was copied before. `command` stays valid because it refers to the definition.
      levels_.push_back(Level{sub, std::make_unique<ArgMatches>(*sub), std::move(path)});
      return std::nullopt;
    }
    std::vector<const ArgDef*> positionals;
    for (const auto& arg : command.args) {
      if (arg.is_positional()) positionals.push_back(&arg);
    }
    if (level.next_positional >= positionals.size()) {
      return error(fmt::format("unexpected argument '{}' found", quoted_word(word)));
    }
    const ArgDef& arg = *positionals[level.next_positional];
    auto converted = convert_value(arg, word);
    if (!converted) return error(converted.error());
    ArgMatches::Slot& slot = level.matches->slot(arg.id);
    record_occurrence(arg, slot);
    slot.values.push_back(std::move(*converted));
    // A repeated positional never gives up its place, so it takes all the words left: `merge a b
    // c` puts a in keep and b and c in folds. A positional defined after it would get none.
    if (!arg.repeated) ++level.next_positional;
    return std::nullopt;
  }

  // `help NAME...` shows the long help of the command the names reach from here.
  std::optional<ParseStop> help_subcommand() {
    std::vector<std::string> path = levels_.back().path;
    const CommandDef* command = levels_.back().command;
    // Reads all the remaining words as names, even one that starts with a dash. With no word left,
    // the help shown is that of the current command.
    for (; next_ < words_.size(); ++next_) {
      const CommandDef* sub = command->find_subcommand(words_[next_]);
      if (sub == nullptr) return error(fmt::format("unrecognized subcommand '{}'", quoted_word(words_[next_])));
      path.push_back(sub->name);
      command = sub;
    }
    return help(path, HelpForm::long_form);
  }

  ParseStop version() const { return ParseStop{0, true, root_.name + " " + root_.version + "\n"}; }

  // Counts what was typed, never a default. The id must be defined by this level's command, or
  // slot() stops the process.
  bool given(const Level& level, std::string_view id) const { return level.matches->slot(id).occurrences > 0; }

  // Checks each level from the root down: conflicts first, then missing arguments, then a missing
  // subcommand. The first failure ends the parse, so its order decides which message is shown.
  std::optional<ParseStop> finish() {
    for (std::size_t index = 0; index < levels_.size(); ++index) {
      const Level& level = levels_[index];
      const CommandDef& command = *level.command;
      for (const auto& arg : command.args) {
        if (!given(level, arg.id)) continue;
        for (const auto& other_id : arg.conflicts) {
          const ArgDef* other = command.find_arg(other_id);
          // The null test must come first: asking given() about an id the command does not define
          // would stop the process.
          if (other == nullptr || !given(level, other_id)) continue;
          // For `--production --work-dir d` the loop meets work_dir first, but production has the
          // lower number, so the message names production before work_dir.
          bool arg_first = first_seen_[&arg] < first_seen_[other];
          const ArgDef& earlier = arg_first ? arg : *other;
          const ArgDef& later = arg_first ? *other : arg;
          return error(fmt::format("the argument '{}' cannot be used with '{}'", arg_display_name(earlier),
                                   arg_display_name(later)));
        }
      }
      std::vector<std::string> missing;
      auto note_missing = [&](const ArgDef& arg) {
        std::string shown =
            arg.is_positional() ? "<" + arg.value_name + ">" + (arg.repeated ? "..." : "") : arg_display_name(arg);
        // Two given arguments may require the same third one; it is listed once.
        if (std::find(missing.begin(), missing.end(), shown) == missing.end()) missing.push_back(shown);
      };
      for (const auto& arg : command.args) {
        // A given argument cannot be missing itself, but it brings in the ones it requires.
        if (given(level, arg.id)) {
          for (const auto& needed_id : arg.requires_ids) {
            const ArgDef* needed = command.find_arg(needed_id);
            if (needed != nullptr && !given(level, needed_id)) note_missing(*needed);
          }
          continue;
        }
        // One given id of the list is enough. With an empty list this is false, so a plain
        // required argument is never excused.
        bool excused = std::any_of(arg.required_unless.begin(), arg.required_unless.end(),
                                   [&](const std::string& id) { return given(level, id); });
        bool needed_unless = !arg.required_unless.empty() && !excused;
        // A non-empty required_unless makes the argument needed even without `required`: `rewrite`
        // alone misses its slugs, `rewrite --all` does not.
        if ((arg.required && !excused) || needed_unless) note_missing(arg);
      }
      if (!missing.empty()) {
        std::string message = "the following required arguments were not provided:";
        for (const auto& name : missing) message += "\n  " + name;
        return error(message);
      }
      // Levels above the deepest already have their subcommand.
      bool deepest = index + 1 == levels_.size();
      if (deepest && command.subcommand_required) {
        // The help replaces the error text, but the code and stream stay those of an error, since
        // nobody asked for help.
        if (command.help_when_bare && !level.consumed_any) {
          ParseStop stop = help(level.path, HelpForm::short_form);
          stop.code = 2;
          stop.to_stdout = false;
          return stop;
        }
        std::string names;
        for (const auto& sub : command.subcommands) names += sub.name + ", ";
        // Closes the list without a trailing comma: contacts gives "add, remove, help".
        names += "help";
        std::string shown(program_);
        for (const auto& name : level.path) shown += " " + name;
        return error(
            fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", shown, names));
      }
    }
    // Defaults are filled in once all levels have passed their checks. They go through
    // convert_value like typed words, so a default outside the choices is an error too.
    // occurrences stays 0, and from_default is what makes present() true.
    for (const auto& level : levels_) {
      for (const auto& arg : level.command->args) {
        ArgMatches::Slot& slot = level.matches->slot(arg.id);
        if (slot.occurrences > 0 || !arg.default_value) continue;
        auto converted = convert_value(arg, *arg.default_value);
        if (!converted) return error(converted.error());
        slot.values.push_back(std::move(*converted));
        slot.from_default = true;
      }
    }
    return std::nullopt;
  }

  const CommandDef& root_;
  std::string_view program_;
  std::span<const std::string> words_;
  std::size_t help_width_;
  std::size_t next_ = 0;
  bool only_positionals_ = false;
  std::vector<Level> levels_;
  // Keyed by address, so the definition must not be moved or changed during a parse.
  std::map<const ArgDef*, std::size_t> first_seen_;
  std::size_t seen_ = 0;
};

}  // namespace

std::expected<ArgMatches, ParseStop> parse_command_line(const CommandDef& root, std::string_view program,
                                                        std::span<const std::string> words, std::size_t help_width) {
  return CommandLineParser(root, program, words, help_width).parse();
}

// Exit code 2 and stderr, the same for errors found in the parse and for callers that report their
// own.
ParseStop usage_error(const CommandDef& root, const std::vector<std::string>& path, std::string_view program,
                      std::string_view message) {
  return ParseStop{2, false,
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                               usage_line(root, path, program))};
}

// "/opt/bin/zelto" gives "zelto" and a name without a slash is kept whole. "bin/" leaves nothing
// after the slash, so the fallback is used.
std::string program_name(std::string_view program_path, std::string_view fallback) {
  std::string_view last = program_path;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (last.empty() || !ovik_kl::js::is_valid_utf8(last)) return std::string(fallback);
  return std::string(last);
}

}  // namespace zelto::cli
