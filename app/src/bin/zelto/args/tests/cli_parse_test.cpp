// The command line of `zelto` read in-process: help and version, usage errors, and the
// command record, with an exit hook that records what the process would print and end
// with.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/bin/zelto/args/arg_matches.hpp"
#include "app/src/bin/zelto/args/arg_parser.hpp"
#include "app/src/bin/zelto/args/cli_command.hpp"
#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/args/help_text.hpp"
#include "app/src/bin/zelto/output/text_output.hpp"

namespace zelto::cli {
namespace {

// What one reading of a command line gave: `cli` when it yielded a record, `stop` when the exit
// hook was called, and `exits`, how often it was called. A second call of the hook would overwrite
// `stop`, so the count is what shows a reading that stops twice.
struct Parsed {
  std::optional<Cli> cli;
  std::optional<ParseStop> stop;
  int exits = 0;
};

// Builds the arguments as a process receives them, with the program path first and the typed words
// behind it, and reads them with a hook that only takes notes. Tests call this directly when the
// program path matters; the others go through `parse`.
Parsed parse_as(std::string program_path, std::vector<std::string> words) {
  std::vector<std::string> args{std::move(program_path)};
  args.insert(args.end(), words.begin(), words.end());
  Parsed parsed;
  // The hook returns here instead of ending the process, so `read_arg_matches` carries on past it
  // and hands back a value. `stop_of` relies on that value being empty after a stop, and `exits`
  // would catch a second stop reached on the way out.
  parsed.cli = read_arg_matches(args, [&](const ParseStop& stop) {
    parsed.stop = stop;
    ++parsed.exits;
  });
  return parsed;
}

// The path ends in `zelto`, so the usage lines these tests expect start with `zelto` and hold none
// of the directories.
Parsed parse(std::vector<std::string> words) { return parse_as("/usr/local/bin/zelto", std::move(words)); }

// Used for failure messages and traces only. Words are joined by a space without quoting, so a
// word that itself holds a space looks like two.
std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

// The stop of a command line that must not parse, checked to end the process once.
ParseStop stop_of(const std::vector<std::string>& words) {
  // A helper that returns a value cannot use the ASSERT macros, which need a void function. The
  // EXPECT checks therefore record a failure and let the run go on to the return below.
  Parsed parsed = parse(words);
  EXPECT_FALSE(parsed.cli) << joined(words);
  EXPECT_EQ(parsed.exits, 1) << joined(words);
  // When the hook was never called there is no stop to return. Code 255 is one that no test here
  // expects, so the caller's own checks fail too, without reading an empty optional.
  return parsed.stop.value_or(ParseStop{255, false, ""});
}

// The counterpart of `stop_of` for a line that must parse: the hook must not have been called, and
// if it was, its text is printed with the failure.
Cli cli_of(const std::vector<std::string>& words) {
  Parsed parsed = parse(words);
  EXPECT_EQ(parsed.exits, 0) << joined(words) << "\n" << (parsed.stop ? parsed.stop->text : "");
  // The fallback equals the record of a plain `health`, so comparing records alone could miss a
  // failed parse of that command. The check on `exits` above is what reports it.
  return parsed.cli.value_or(Cli{});
}

// Starts from a default `Cli` and replaces only its command. All other fields keep their defaults,
// so comparing a parsed record with the result also proves that no option was set which the line
// did not give.
template <class Variant>
Cli with_command(Variant variant) {
  Cli cli;
  cli.command.value = std::move(variant);
  return cli;
}

// The short help of the root, compared byte for byte and wrapped at 100 characters. The longest
// command name, `commitments`, makes a left part of 13 with its indent, so the texts begin at
// column 15. The first line of its text ends at 99; adding ` due` would make 103, so that word
// moves down, again to column 15. The options form a block of their own: `      --state-db <FILE>`
// takes 23, which puts their texts at column 25. A change to a command's or option's help text
// must be repeated here.
constexpr std::string_view kBareHelp = R"help(Run the Zelto knowledge layer without the desktop app.

Usage: zelto [OPTIONS] <COMMAND>

Commands:
  health       Knowledge-layer status: mode, article count, follow-up phase
  stats        Ledger histogram by record type
  view         The whole served projection
  projects     The programs the owner tracks, or the ones the engine proposes
  track        Name a program, then follow the search of the facts already on file
  untrack      Put a program down: it stops being served, and its facts stand
  link         Put one fact on a program, at the strength of the owner's own word
  merge        Fold one or more programs into another: their facts, wordings and mail land on the
               one kept
  people       The Network: the people and organizations the owner talks to, ranked as the home
               screen ranks them
  commitments  What the owner owes and is owed: one row per commitment, each with who is in it, its
               due date, its state and the type of correspondence it came in
  contacts     The owner's own call on who is in the Network
  subject      One subject article, in reading order
  rewrite      Write pages again from every fact on file, and print what came of each (needs an AI
               key)
  search       Substring search over the served projection
  provenance   Authoring denials and the delegation table
  actions      The authoring operations the runtime dispatches
  eject        The knowledge layer as one cartridge document
  ingest       Ingest a JSONL file: one `{kind, label, content}` item per line, in batches of 100
  act          Dispatch one authoring operation as the owner
  refine       Run the refinement pass (needs an AI key)
  recognize    Run ground-realm recognition (needs an AI key)
  agent        Run the conflict-resolution agent over the open queue (needs an AI key)
  briefing     The Briefing screen as data: which items were selected, in what order, for which day,
               each with its citations. Delegates to `briefingStack` in
               `app/ui/src/lib/briefing-days` via a pre-bundled node script, so the output always
               matches what the screen shows
  build        The first build, exactly as the app runs it
  sync         One incremental sync pass, exactly as the app runs it
  context      The development app's contexts: prepare one on a recorded moment of a simulated
               world, list them, drop one, or record a moment (the one step that needs a model)
  sources      The connector layer: run a source, and read what its runs did
  help         Print this message or the help of the given subcommand(s)

Options:
      --work-dir <DIR>   Work dir; its `kl/` holds the ledger. Default: the development app's data
                         dir (Zelto Dev, `works.quenth.zelto.dev`), as `npm run app` uses
      --production       Run as the installed app (`works.quenth.zelto`): its data dir, its `kl/`
                         ledger, its state database and its Keychain items. Without it the tool is
                         the development app's
      --state-db <FILE>  The app state database. Default: the running identity's own
                         `zelto-state.db`
      --keyless          Open the knowledge layer keyless: read no AI key from the keychain or the
                         environment
      --json             Print raw JSON (one document, or one line per event)
      --quiet            Print no progress on stderr
  -h, --help             Print help (see more with '--help')
  -V, --version          Print version
)help";

// Giving no words at all counts as a usage error: the text is the same as for `-h`, but it goes to
// stderr with code 2, so a script that forgot the command sees a failure.
TEST(CliHelp, ZeltoAloneGivesTheShortHelpOnStderrWithExitTwo) {
  EXPECT_EQ(stop_of({}), (ParseStop{2, false, std::string(kBareHelp)}));
}

// Help that was asked for is a success, so both forms go to stdout with code 0. The short one is
// compared whole, the long one only at its start and at the points where the two forms differ.
TEST(CliHelp, ShortAndLongHelpOfZeltoGoToStdoutWithExitZero) {
  ParseStop short_help = stop_of({"-h"});
  EXPECT_EQ(short_help.code, 0);
  EXPECT_TRUE(short_help.to_stdout);
  // The short help is the bare help, asked for.
  EXPECT_EQ(short_help.text, kBareHelp);

  ParseStop long_help = stop_of({"--help"});
  EXPECT_EQ(long_help.code, 0);
  EXPECT_TRUE(long_help.to_stdout);
  // The long about replaces the short one above the usage line. The command list keeps its short
  // layout even here, because `render_help` passes the short form for that section, which is why `
  // health ` follows the heading directly.
  EXPECT_TRUE(long_help.text.starts_with(
      "Run the Zelto knowledge layer without the desktop app.\n\nThe knowledge layer opens inside this process on the "
      "chosen ledger. While the app holds that ledger,\nevery read still answers here and writes go through the app. A "
      "command that starts engine work first\nwaits for the follow-up to go idle, because that work runs here too.\n\n"
      "Usage: zelto [OPTIONS] <COMMAND>\n\nCommands:\n  health "))
      << long_help.text;
  // In the long form an option stands alone on its line and its help starts on the next one,
  // indented by ten spaces.
  EXPECT_NE(long_help.text.find("      --work-dir <DIR>\n          Work dir; its `kl/` holds the ledger."),
            std::string::npos);
  // Both options are hidden: they are left out of the help but still parse, as the record cases
  // with `--world` and `--app` show. The search covers the whole text, so the help of another
  // option shown here must not mention them either.
  EXPECT_EQ(long_help.text.find("--app"), std::string::npos);
  EXPECT_EQ(long_help.text.find("--world"), std::string::npos);
}

// Every command path of the definition, the root's (empty) first.
void help_paths(const CommandDef& command, std::vector<std::string>& path, std::vector<std::vector<std::string>>& out) {
  // `path` is one vector shared by the whole recursion. It is copied out before the children are
  // visited, so a parent comes before its subcommands, and each name pushed is popped again, which
  // leaves the caller's `path` as it was. The `help` entry that `render_help` adds to a list is
  // not in `subcommands`, so it gives no path of its own.
  out.push_back(path);
  for (const CommandDef& sub : command.subcommands) {
    path.push_back(sub.name);
    help_paths(sub, path, out);
    path.pop_back();
  }
}

// Splits at line feeds and keeps blank lines between paragraphs. A closing line feed gives no
// extra empty line, since the loop ends once `at` reaches the size: `a\n\nb\n` gives `a`, an empty
// line and `b`.
std::vector<std::string> help_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Splits at runs of spaces and line feeds, so indents, column padding and line breaks all vanish.
// Two renderings at different widths can then be compared by their words alone.
std::vector<std::string> help_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(" \n", at)) != std::string_view::npos) {
    const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
    words.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Goes through the whole command tree rather than a few samples, so a command or option added
// later is covered without touching this test. It calls `parse_command_line` directly because the
// width is a parameter there.
TEST(CliHelp, EveryHelpIsWrappedAtWordsToTheWidth) {
  const CommandDef definition = cli_command();
  std::vector<std::string> path;
  std::vector<std::vector<std::string>> paths;
  help_paths(definition, path, paths);
  for (const std::vector<std::string>& command : paths) {
    for (const char* flag : {"-h", "--help"}) {
      std::vector<std::string> words = command;
      // The flag goes behind the full path, so it is the help of the last command on the path that
      // is rendered, not that of a parent.
      words.emplace_back(flag);
      // A width of 1048576 is far beyond the length of these texts, so nothing wraps and only the
      // line feeds written in the texts remain. This rendering is the reference for the word
      // order.
      const auto unwrapped = parse_command_line(definition, "zelto", words, std::size_t{1} << 20);
      // Help comes back as the error of the result. Reading `error()` from a result that holds a
      // value is undefined, so the test must stop here rather than go on.
      ASSERT_FALSE(unwrapped.has_value());
      // Both widths leave room for texts beside their options, but they break the lines at
      // different words, so the rule is not proved by one lucky layout.
      for (const std::size_t width : {std::size_t{80}, std::size_t{100}}) {
        SCOPED_TRACE(joined(words) + " at " + std::to_string(width));
        const auto wrapped = parse_command_line(definition, "zelto", words, width);
        ASSERT_FALSE(wrapped.has_value());
        const std::string& text = wrapped.error().text;
        for (const std::string& line : help_lines(text)) {
          // Only a word longer than a line may pass the width.
          const bool one_word = help_words(line).size() <= 1;
          // The length is measured with `character_count`, the same function `append_wrapped`
          // uses, so the test and the wrapping agree on what a line holds. The one-word exception
          // mirrors the rule that a word is never split.
          EXPECT_TRUE(character_count(line) <= width || one_word) << line;
        }
        // The same words in the same order: a break only ever replaces a space.
        EXPECT_EQ(help_words(text), help_words(unwrapped.error().text));
      }
    }
  }
  // The option's help goes on below its own column.
  const auto briefing = parse_command_line(definition, "zelto", std::vector<std::string>{"briefing", "-h"}, 80);
  ASSERT_FALSE(briefing.has_value());
  // The path in backticks holds no space, so it counts as one word and must come through whole
  // even where the line breaks around it.
  EXPECT_NE(briefing.error().text.find("`app/ui/src/lib/briefing-days`"), std::string::npos) << briefing.error().text;
}

// Checks the wrapping of `render_help` on a tiny definition at width 40, where each break can be
// counted by hand. The command has no version and no long texts, so there is no `-V` line and the
// help flag carries no hint about the other form.
TEST(CliHelp, TheShortHelpsTextGoesOnAtItsOwnColumn) {
  CommandDef root("tool");
  root.about = "A tool.";
  ArgDef flag = ArgDef::flag("loud", "loud");
  flag.help = "Say every step of the work out loud on standard error, one line a step";
  root.arg(flag);
  // Both left parts are 12 long, so texts start at column 14, and 14 + 20 fits in 40, which keeps
  // them beside the option. `Say every step of the work` is 26 long and ends at exactly 40, which
  // is allowed; ` out` would pass it. The next line ends at 34, and ` error,` would bring it to
  // 41, so it breaks again.
  const std::string help = render_help(root, {}, "tool", HelpForm::short_form, 40);
  EXPECT_EQ(help,
            "A tool.\n\nUsage: tool [OPTIONS]\n\nOptions:\n"
            "      --loud  Say every step of the work\n"
            "              out loud on standard\n"
            "              error, one line a step\n"
            "  -h, --help  Print help\n");
}

TEST(CliHelp, VersionPrintsTheCommandNameAndTheReleaseOnStdout) {
  // Both spellings must give the same stop, compared in full: code, stream and text. The release
  // number is written out here and again in the program name test, so both places change with a
  // release.
  for (std::string flag : {"--version", "-V"}) {
    EXPECT_EQ(stop_of({flag}), (ParseStop{0, true, "zelto 0.6.2\n"})) << flag;
  }
  // The version belongs to `zelto` alone.
  EXPECT_EQ(stop_of({"health", "--version"}).code, 2);
}

// Such a command cannot run by itself, so giving it alone is treated as `zelto` alone is: its
// short help on stderr with code 2.
TEST(CliHelp, ACommandWithSubcommandsGivenAlonePrintsItsHelpOnStderr) {
  struct Case {
    std::string command;
    // Compared as a prefix only. It fixes the about, the usage line and the beginning or the whole
    // of the command list, and leaves the options, which largely repeat the global ones, to other
    // tests.
    std::string expected_start;
  };
  // The `contacts` and `sources` cases show that the generated `help` entry comes last and counts
  // as a name for the column width like the others. The `context` case has an about longer than
  // 100 characters, so it also shows the about wrapping back to column 0.
  const std::vector<Case> cases = {
      {"contacts",
       "The owner's own call on who is in the Network\n\nUsage: zelto contacts [OPTIONS] <COMMAND>\n\nCommands:\n"
       "  add     Put a contact in the Network, whatever the mail says\n"
       "  remove  Take a contact out of the Network, whatever the mail says\n"
       "  help    Print this message or the help of the given subcommand(s)\n\nOptions:\n"},
      {"sources",
       "The connector layer: run a source, and read what its runs did\n\nUsage: zelto sources [OPTIONS] <COMMAND>\n\n"
       "Commands:\n"
       "  state   State per source: account, cursor, credential, the current and last run\n"
       "  sync    Start a run and print each run-fact change until it ends\n"
       "  runs    The last ten run facts for one source\n"
       "  cancel  Say whether a run is in flight, and who owns it\n"
       "  help    Print this message or the help of the given subcommand(s)\n\nOptions:\n"},
      {"context",
       "The development app's contexts: prepare one on a recorded moment of a simulated world, list them,\ndrop one, or "
       "record a moment (the one step that needs a model)\n\nUsage: zelto context [OPTIONS] <COMMAND>\n\nCommands:\n"
       "  prepare  Prepare the context for a recorded moment,"},
  };
  for (const auto& test : cases) {
    ParseStop stop = stop_of({test.command});
    EXPECT_EQ(stop.code, 2) << test.command;
    EXPECT_FALSE(stop.to_stdout) << test.command;
    EXPECT_TRUE(stop.text.starts_with(test.expected_start)) << stop.text;
  }
  // Given an option of its own level but no subcommand, it is a usage error instead.
  ParseStop with_option = stop_of({"sources", "--json"});
  EXPECT_TRUE(
      with_option.text.starts_with("error: 'zelto sources' requires a subcommand but one was not provided\n"
                                   "  [subcommands: state, sync, runs, cancel, help]\n"))
      << with_option.text;
}

// The long about and long help texts must show in the long form, however it is asked for, and must
// not leak into `-h`.
TEST(CliHelp, LongAboutsAppearOnlyInTheLongHelp) {
  // Two lines here end at exactly 100 characters. The line from `A run that ends` holds a dash
  // that is one character but three bytes in UTF-8, so it has 102 bytes; counting bytes would push
  // its last word down. The `--reason` line ends at 10 + 90 with `values:`, which shows that the
  // default and the possible values wrap like ordinary words of the help, the default first.
  const std::string sync_long =
      "Start a run and print each run-fact change until it ends.\n\n"
      "Ctrl-C asks the run to stop at its next batch boundary: everything read so far is already stored,\nthe rest "
      "stays on the backlog for the next run, and the cancelled checkpoint prints before the\ncommand ends. A second "
      "Ctrl-C leaves the run where it is and returns to the shell.\n\n"
      "A run that ends `failed` exits 1. A run somebody cancelled exits 0 \u2014 stopping it was the choice, and\n"
      "everything it read is already stored.\n\nUsage: zelto sources sync [OPTIONS]\n\nOptions:\n"
      "      --id <ID>\n"
      "          The source to run: `gmail` for the mailbox; in a development build also `zavedazu` for the\n"
      "          bundled fixture and `sim` for the world `--world` names [default: gmail]\n\n"
      "      --reason <REASON>\n"
      "          Why this run started; it is recorded on the run fact [default: schedule] [possible values:\n"
      "          first-build, push, focus, retry, schedule]\n\n";
  // Three ways to ask for the same help: the flag behind the command, `help` in front of the whole
  // path, and `help` inside the parent. All must reach the same command and use the long form.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"sources", "sync", "--help"}, {"help", "sources", "sync"}, {"sources", "help", "sync"}}) {
    ParseStop stop = stop_of(words);
    EXPECT_EQ(stop.code, 0);
    EXPECT_TRUE(stop.to_stdout);
    EXPECT_TRUE(stop.text.starts_with(sync_long)) << joined(words) << "\n" << stop.text;
  }
  // In the short form the text stands beside the option. `      --reason <REASON>` is 23 long, so
  // texts start at column 25, and `      --id <ID>`, 15 long, is padded with ten spaces.
  ParseStop sync_short = stop_of({"sources", "sync", "-h"});
  EXPECT_TRUE(sync_short.text.starts_with(
      "Start a run and print each run-fact change until it ends\n\nUsage: zelto sources sync [OPTIONS]\n\nOptions:\n"
      "      --id <ID>          The source to run:"))
      << sync_short.text;
  EXPECT_EQ(sync_short.text.find("Ctrl-C"), std::string::npos);

  // The usage line follows the long about and shows the required argument by name, outside
  // `[OPTIONS]`. The short form below takes the short about instead, which has no closing full
  // stop.
  ParseStop add_long = stop_of({"contacts", "add", "--help"});
  EXPECT_TRUE(add_long.text.starts_with(
      "Put a contact in the Network, whatever the mail says.\n\nThe mail's own rule admits the people the owner "
      "answers. The owner reads the room the rule cannot: a\nperson met at a conference, an introduction nobody has "
      "replied to yet, a colleague copied on threads\nthe owner never answers. This puts any of them in with one "
      "command.\n\nUsage: zelto contacts add [OPTIONS] <SLUG>\n"))
      << add_long.text;
  ParseStop add_short = stop_of({"contacts", "add", "-h"});
  EXPECT_TRUE(add_short.text.starts_with("Put a contact in the Network, whatever the mail says\n\nUsage:"))
      << add_short.text;
}

// A hidden option must stay out of both forms, while a visible one beside it is shown. The rest
// covers entries with no help text and the notes on defaults and possible values.
TEST(CliHelp, HiddenOptionsAndArgumentsWithoutHelpText) {
  ParseStop briefing = stop_of({"help", "briefing"});
  EXPECT_EQ(briefing.code, 0);
  EXPECT_NE(briefing.text.find("--owner-email <EMAIL>"), std::string::npos);
  EXPECT_EQ(briefing.text.find("--now-ms"), std::string::npos);
  // Searched without the dashes, so the name may not turn up in the short help in any spelling.
  EXPECT_EQ(stop_of({"briefing", "-h"}).text.find("now-ms"), std::string::npos);

  // `<QUERY>` has no help text, default or possible values, so its line is followed straight by
  // the blank line before the next section. An indented empty line below it would break this
  // match.
  ParseStop search = stop_of({"help", "search"});
  EXPECT_NE(
      search.text.find("\n\nArguments:\n  <QUERY>\n\nOptions:\n      --limit <N>\n          Maximum hits to return "
                       "(the runtime's default is 50)\n\n"),
      std::string::npos)
      << search.text;

  // The default is appended behind the help text, and the line feed right after the bracket shows
  // that nothing else follows it. `--source` of `ingest` accepts free text, whereas the one of
  // `build` lists its possible values.
  ParseStop ingest = stop_of({"ingest", "-h"});
  EXPECT_NE(ingest.text.find("\n      --source <SOURCE>   The source id recorded on every item [default: cli]\n"),
            std::string::npos)
      << ingest.text;
  EXPECT_NE(stop_of({"build", "-h"}).text.find("[possible values: gmail, zavedazu, sim]"), std::string::npos);
}

// Usage lines follow the name the program was started under, so a renamed binary tells its user
// what to type.
TEST(CliHelp, UsageLinesNameTheProgramByTheLastComponentOfItsPath) {
  Parsed renamed = parse_as("/opt/tools/zelto-dev", {"frobnicate"});
  ASSERT_TRUE(renamed.stop);
  EXPECT_EQ(renamed.stop->text,
            "error: unrecognized subcommand 'frobnicate'\n\nUsage: zelto-dev [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  // The last component of this path is not valid UTF-8, so it cannot be printed as text and the
  // usage line falls back to `zelto`. It still gives a proper usage error for the missing
  // argument.
  Parsed not_utf8 = parse_as("/tmp/\xff\xfe", {"search"});
  ASSERT_TRUE(not_utf8.stop);
  EXPECT_EQ(not_utf8.stop->text,
            "error: the following required arguments were not provided:\n  <QUERY>\n\n"
            "Usage: zelto search [OPTIONS] <QUERY>\n\nFor more information, try '--help'.\n");
  // The version line names the command, whatever the program file is called.
  EXPECT_EQ(parse_as("/opt/tools/zelto-dev", {"-V"}).stop->text, "zelto 0.6.2\n");
}

// One table for the ways a command line can be wrong. All share the same frame of error, usage
// line and closing hint, and differ only in the message.
TEST(CliUsageErrors, EveryOneEndsWithCodeTwoOnStderr) {
  struct Case {
    // Raw bytes, not necessarily UTF-8: the last cases pass bytes such as `\xff` as a process
    // could receive them.
    std::vector<std::string> words;
    std::string message;  // the error line or lines, after "error: "
  };
  // A conflict names the argument typed first, then the other, so swapping the two swaps the
  // message. `--limit` takes 0 to 4294967295: one more is called too large, while any sign, even
  // `+1`, gets the message about the expected form. `-1` behind `--limit` is read as its value,
  // not as an option. A global option counts once over all levels, so `--json` before and after
  // `sources sync` is a repeat, as is `-o` with `--output`. Bad UTF-8 is refused in a text value,
  // but in a subcommand name it is shown as a replacement character.
  const std::vector<Case> cases = {
      {{"health", "--production", "--work-dir", "/a"},
       "the argument '--production' cannot be used with '--work-dir <DIR>'"},
      {{"--work-dir", "/a", "health", "--production"},
       "the argument '--work-dir <DIR>' cannot be used with '--production'"},
      {{"search", "cadence", "--limit", "-1"},
       "invalid value '-1' for '--limit <N>': a whole number from 0 to 4294967295 is expected, without a sign"},
      {{"search", "cadence", "--limit=+1"},
       "invalid value '+1' for '--limit <N>': a whole number from 0 to 4294967295 is expected, without a sign"},
      {{"search", "cadence", "--limit", "4294967296"},
       "invalid value '4294967296' for '--limit <N>': the number is larger than 4294967295"},
      {{"search", "cadence", "--limit", "1.5"},
       "invalid value '1.5' for '--limit <N>': a whole number from 0 to 4294967295 is expected, without a sign"},
      {{"search", "cadence", "--limit"}, "a value is required for '--limit <N>' but none was supplied"},
      {{"search", "cadence", "--limit", "3", "--limit", "4"},
       "the argument '--limit <N>' cannot be used multiple times"},
      {{"search", "--limit", "5"}, "the following required arguments were not provided:\n  <QUERY>"},
      {{"rewrite"}, "the following required arguments were not provided:\n  <SLUG>..."},
      {{"rewrite", "alpha", "--all"}, "the argument '[SLUG]...' cannot be used with '--all'"},
      {{"merge", "alpha-project"}, "the following required arguments were not provided:\n  <FOLD>..."},
      {{"link", "a", "b", "extra"}, "unexpected argument 'extra' found"},
      {{"act", "op"}, "the following required arguments were not provided:\n  <PAYLOAD>"},
      {{"track"}, "the following required arguments were not provided:\n  <LABEL>"},
      {{"track", "a", "--description", "x", "--description=y"},
       "the argument '--description <DESCRIPTION>' cannot be used multiple times"},
      {{"contacts", "add", "s", "--rationale", "a", "--rationale", "b"},
       "the argument '--rationale <RATIONALE>' cannot be used multiple times"},
      {{"contacts", "remove", "s", "--rationale", "a"}, "unexpected argument '--rationale' found"},
      {{"contacts", "list"}, "unrecognized subcommand 'list'"},
      {{"sources", "sync", "gmail"}, "unexpected argument 'gmail' found"},
      {{"sources", "sync", "--reason", "Push"},
       "invalid value 'Push' for '--reason <REASON>'\n  [possible values: first-build, push, focus, retry, schedule]"},
      {{"sources", "sync", "--id", "a", "--id", "b"}, "the argument '--id <ID>' cannot be used multiple times"},
      {{"sources", "frob"}, "unrecognized subcommand 'frob'"},
      {{"build", "--source", "meridian"},
       "invalid value 'meridian' for '--source <SOURCE>'\n  [possible values: gmail, zavedazu, sim]"},
      {{"build", "--name", "a", "--name", "b"}, "the argument '--name <NAME>' cannot be used multiple times"},
      {{"briefing", "--now-ms", "1.5"},
       "invalid value '1.5' for '--now-ms <MS>': a whole number from -9223372036854775808 to 9223372036854775807 is "
       "expected"},
      {{"briefing", "--now-ms", "9223372036854775808"},
       "invalid value '9223372036854775808' for '--now-ms <MS>': the number lies outside -9223372036854775808 to "
       "9223372036854775807"},
      {{"briefing", "--now-ms=-9223372036854775809"},
       "invalid value '-9223372036854775809' for '--now-ms <MS>': the number lies outside -9223372036854775808 to "
       "9223372036854775807"},
      {{"context", "list", "ctx-1", "--days", "3"}, "the argument '[NAME]' cannot be used with '--days <DAYS>'"},
      {{"context", "list", "--grep", "a", "ctx-1"}, "the argument '--grep <GREP>' cannot be used with '[NAME]'"},
      {{"context", "list", "--closed"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"context", "list", "a", "b"}, "unexpected argument 'b' found"},
      {{"context", "record", "/tmp/cut"}, "the following required arguments were not provided:\n  --seat <SEAT>"},
      {{"context", "record"}, "the following required arguments were not provided:\n  <FOLDER>\n  --seat <SEAT>"},
      {{"context", "record", "/tmp/cut", "--seat", "a", "--seat", "b"},
       "the argument '--seat <SEAT>' cannot be used multiple times"},
      {{"context", "opened"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"context", "drop"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"ingest", "f", "--source", "a", "--source", "b"},
       "the argument '--source <SOURCE>' cannot be used multiple times"},
      {{"ingest"}, "the following required arguments were not provided:\n  <FILE>"},
      {{"--json", "--json", "health"}, "the argument '--json' cannot be used multiple times"},
      {{"--json", "sources", "sync", "--json"}, "the argument '--json' cannot be used multiple times"},
      {{"--production", "--production", "health"}, "the argument '--production' cannot be used multiple times"},
      {{"--json=yes", "health"}, "unexpected value 'yes' for '--json' found; no more were expected"},
      {{"eject", "-o", "a", "-o", "b"}, "the argument '--output <FILE>' cannot be used multiple times"},
      {{"eject", "-o", "a", "--output=b"}, "the argument '--output <FILE>' cannot be used multiple times"},
      {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"--frob", "health"}, "unexpected argument '--frob' found"},
      {{"health", "-x"}, "unexpected argument '-x' found"},
      {{"health", "extra"}, "unexpected argument 'extra' found"},
      {{"help", "frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"track", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
      {{"track", "a", "--description=\xc3"}, "invalid UTF-8 was detected in one or more arguments"},
      {{"\xff"}, "unrecognized subcommand '\xef\xbf\xbd'"},
  };
  for (const auto& test : cases) {
    ParseStop stop = stop_of(test.words);
    EXPECT_EQ(stop.code, 2) << joined(test.words);
    EXPECT_FALSE(stop.to_stdout) << joined(test.words);
    // The blank line and `Usage: ` are part of the prefix, so the message must end exactly where
    // the case says; a further line in it, such as a second missing argument, would fail.
    std::string expected_start = "error: " + test.message + "\n\nUsage: ";
    EXPECT_TRUE(stop.text.starts_with(expected_start)) << joined(test.words) << "\n" << stop.text;
    EXPECT_TRUE(stop.text.ends_with("\n\nFor more information, try '--help'.\n")) << stop.text;
  }
}

// The table above stops at `Usage: `; this compares whole texts. The line is that of the innermost
// command reached, and required arguments stand outside `[OPTIONS]`: a required option with its
// value before the positionals, and a repeatable positional with dots.
TEST(CliUsageErrors, TheUsageLineIsTheOneOfTheCommandBeingRun) {
  EXPECT_EQ(stop_of({"context", "record", "/tmp/cut"}).text,
            "error: the following required arguments were not provided:\n  --seat <SEAT>\n\n"
            "Usage: zelto context record [OPTIONS] --seat <SEAT> <FOLDER>\n\nFor more information, try '--help'.\n");
  EXPECT_EQ(stop_of({"merge", "keep"}).text,
            "error: the following required arguments were not provided:\n  <FOLD>...\n\n"
            "Usage: zelto merge [OPTIONS] <KEEP> <FOLD>...\n\nFor more information, try '--help'.\n");
}

// Each case gives a command line and the complete record it must turn into. Expected records that
// need a global option set are built first, because `with_command` fills in the command alone.
TEST(CliRecord, ValuesReadFromTheCommandLine) {
  // No command is set here because a default `Cli` already stands for `health`, which the first
  // case of the table confirms.
  Cli quiet_health;
  quiet_health.quiet = true;
  Cli work_dir_health;
  work_dir_health.work_dir = Path("/a");
  // `gmail` and `schedule` are the defaults of `--id` and `--reason`. The lines that use this
  // record give neither, so the defaults must be filled in by the reading.
  Cli json_sync = with_command(Command::Sources{SourcesCommand{SourcesCommand::Sync{"gmail", "schedule"}}});
  json_sync.json = true;
  Cli world_stats = with_command(Command::Stats{});
  world_stats.world = Path("/x");
  Cli app_view = with_command(Command::View{});
  app_view.app = true;
  // Five global options at once, given partly before and partly after `health`. `production` is
  // left out because it cannot be combined with `--work-dir`.
  Cli every_global = with_command(Command::Health{});
  every_global.work_dir = Path("/w");
  every_global.state_db = Path("/s.db");
  every_global.keyless = true;
  every_global.json = true;
  every_global.quiet = true;
  Cli production_health;
  production_health.production = true;

  struct Case {
    std::vector<std::string> words;
    Cli expected;
  };
  // Global options give the same record before, between or after the command names. Number cases
  // sit on the limits: 0 and 4294967295 for `--limit`, where an explicit 0 stays distinct from no
  // limit given, and both ends of a signed 64-bit number for `--now-ms`. A path may hold bytes
  // that are not UTF-8, unlike a text value, and `--` lets a file name begin with a dash. Repeated
  // options such as `--handle` keep their values in the order typed.
  const std::vector<Case> cases = {
      {{"health"}, Cli{}},
      {{"--quiet", "health"}, quiet_health},
      {{"health", "--quiet"}, quiet_health},
      {{"health", "--work-dir", "/a"}, work_dir_health},
      {{"health", "--work-dir=/a"}, work_dir_health},
      {{"sources", "sync", "--json"}, json_sync},
      {{"--json", "sources", "sync"}, json_sync},
      {{"sources", "--json", "sync"}, json_sync},
      {{"--work-dir", "/w", "--keyless", "health", "--state-db", "/s.db", "--json", "--quiet"}, every_global},
      {{"--production", "health"}, production_health},
      {{"--world", "/x", "stats"}, world_stats},
      {{"--app", "view"}, app_view},
      {{"ingest", "items.jsonl"}, with_command(Command::Ingest{Path("items.jsonl"), "cli", {}})},
      {{"ingest", "items.jsonl", "--handle", "A", "--handle", "B"},
       with_command(Command::Ingest{Path("items.jsonl"), "cli", {"A", "B"}})},
      {{"ingest", "--source", "feed", "items.jsonl"}, with_command(Command::Ingest{Path("items.jsonl"), "feed", {}})},
      {{"ingest", "\xff"}, with_command(Command::Ingest{Path("\xff"), "cli", {}})},
      {{"ingest", "--", "-items"}, with_command(Command::Ingest{Path("-items"), "cli", {}})},
      {{"sources", "sync"}, with_command(Command::Sources{SourcesCommand{SourcesCommand::Sync{"gmail", "schedule"}}})},
      {{"sources", "sync", "--id", "sim", "--reason", "push"},
       with_command(Command::Sources{SourcesCommand{SourcesCommand::Sync{"sim", "push"}}})},
      {{"sources", "runs"}, with_command(Command::Sources{SourcesCommand{SourcesCommand::Runs{"gmail"}}})},
      {{"sources", "cancel", "--id", "zavedazu"},
       with_command(Command::Sources{SourcesCommand{SourcesCommand::Cancel{"zavedazu"}}})},
      {{"sources", "state"}, with_command(Command::Sources{SourcesCommand{SourcesCommand::State{}}})},
      {{"merge", "keep-1", "fold-a", "fold-b"}, with_command(Command::Merge{"keep-1", {"fold-a", "fold-b"}})},
      {{"merge", "keep-1", "fold-a", "--json", "fold-b"},
       [] {
         // Built in a lambda called on the spot, since `json` has to be set after the command. The
         // line has `--json` between two folds: it must set the flag without ending the list or
         // becoming one of its values.
         Cli cli = with_command(Command::Merge{"keep-1", {"fold-a", "fold-b"}});
         cli.json = true;
         return cli;
       }()},
      {{"rewrite", "--all"}, with_command(Command::Rewrite{{}, true})},
      {{"rewrite", "alpha", "beta"}, with_command(Command::Rewrite{{"alpha", "beta"}, false})},
      {{"search", "word"}, with_command(Command::Search{"word", std::nullopt})},
      {{"search", "word", "--limit", "0"}, with_command(Command::Search{"word", 0u})},
      {{"search", "word", "--limit", "4294967295"}, with_command(Command::Search{"word", 4294967295u})},
      {{"search", "--limit=7", "word"}, with_command(Command::Search{"word", 7u})},
      {{"briefing", "--now-ms=-9223372036854775808"},
       with_command(Command::Briefing{std::nullopt, INT64_MIN, std::nullopt})},
      {{"briefing", "--now-ms", "-5", "--date", "tomorrow", "--owner-email", "o@x.test"},
       with_command(Command::Briefing{"tomorrow", -5, "o@x.test"})},
      {{"briefing", "--now-ms", "9223372036854775807"},
       with_command(Command::Briefing{std::nullopt, INT64_MAX, std::nullopt})},
      {{"build"}, with_command(Command::Build{std::nullopt, std::nullopt, {}})},
      {{"build", "--source", "zavedazu", "--name", "Ada", "--project", "Alpha", "--project", "Beta"},
       with_command(Command::Build{"zavedazu", "Ada", {"Alpha", "Beta"}})},
      {{"context", "prepare"}, with_command(Command::Context{ContextCommand{ContextCommand::Prepare{{}, false}}})},
      {{"context", "prepare", "sim:w1", "lead", "2027-03-04T00:00Z"},
       with_command(Command::Context{ContextCommand{ContextCommand::Prepare{{"sim:w1", "lead", "2027-03-04T00:00Z"}, false}}})},
      {{"context", "prepare", "hotfix-a/lead/d2-1200", "--copy"},
       with_command(Command::Context{ContextCommand{ContextCommand::Prepare{{"hotfix-a/lead/d2-1200"}, true}}})},
      {{"context", "list"}, with_command(Command::Context{ContextCommand{ContextCommand::List{}}})},
      {{"context", "list", "--days", "3..5", "--grep", "fix"},
       with_command(Command::Context{ContextCommand{ContextCommand::List{std::nullopt, false, "3..5", "fix"}}})},
      {{"context", "list", "ctx-1", "--closed"},
       with_command(Command::Context{ContextCommand{ContextCommand::List{"ctx-1", true, std::nullopt, std::nullopt}}})},
      {{"context", "opened", "ctx-1"}, with_command(Command::Context{ContextCommand{ContextCommand::Opened{"ctx-1"}}})},
      {{"context", "drop", "ctx-1"}, with_command(Command::Context{ContextCommand{ContextCommand::Drop{"ctx-1"}}})},
      {{"context", "record", "/tmp/cut", "--seat", "lead"},
       with_command(Command::Context{ContextCommand{ContextCommand::Record{Path("/tmp/cut"), "lead"}}})},
      {{"contacts", "add", "ada", "--rationale", "met at a conference"},
       with_command(Command::Contacts{ContactsCommand{ContactsCommand::Add{"ada", "met at a conference"}}})},
      {{"contacts", "remove", "ada"}, with_command(Command::Contacts{ContactsCommand{ContactsCommand::Remove{"ada"}}})},
      {{"track", "trials", "--description", "spring-season"}, with_command(Command::Track{"trials", "spring-season"})},
      {{"untrack", "trials"}, with_command(Command::Untrack{"trials"})},
      {{"link", "claim-key", "project-slug"}, with_command(Command::Link{"claim-key", "project-slug"})},
      {{"act", "some-operation", "{}"}, with_command(Command::Act{"some-operation", "{}"})},
      {{"eject", "-o", "out.json"}, with_command(Command::Eject{Path("out.json")})},
      {{"eject", "--output", "out.json"}, with_command(Command::Eject{Path("out.json")})},
      {{"eject", "-oout.json"}, with_command(Command::Eject{Path("out.json")})},
      {{"eject"}, with_command(Command::Eject{std::nullopt})},
      {{"projects", "--proposed", "--json"},
       [] {
         // `--proposed` belongs to the command and ends up in its own field, whereas `--json` is
         // global and ends up on the record around it.
         Cli cli = with_command(Command::Projects{true});
         cli.json = true;
         return cli;
       }()},
      {{"people", "--all"}, with_command(Command::People{true})},
      {{"commitments", "--asks"}, with_command(Command::Commitments{true})},
      {{"subject", "ada"}, with_command(Command::Subject{"ada"})},
      {{"refine", "--keyless"},
       [] {
         // A global option typed behind the command is still stored on the outer record; `Refine`
         // itself has no field for it.
         Cli cli = with_command(Command::Refine{});
         cli.keyless = true;
         return cli;
       }()},
      {{"provenance"}, with_command(Command::Provenance{})},
      {{"actions"}, with_command(Command::Actions{})},
      {{"recognize"}, with_command(Command::Recognize{})},
      {{"agent"}, with_command(Command::Agent{})},
      {{"sync"}, with_command(Command::Sync{})},
  };
  for (const auto& test : cases) {
    // Compares whole records, so an unexpected value in a field the case does not mention fails as
    // well. The check is on the result of `==`, and the typed words identify the case when it
    // fails.
    EXPECT_TRUE(cli_of(test.words) == test.expected) << joined(test.words);
  }
}

// The name joins the command and its subcommand with a space and leaves out what follows:
// `contacts add x` gives `contacts add`.
TEST(CliRecord, CommandNamesAsTyped) {
  EXPECT_EQ(command_name(cli_of({"health"}).command), "health");
  EXPECT_EQ(command_name(cli_of({"contacts", "add", "x"}).command), "contacts add");
  EXPECT_EQ(command_name(cli_of({"context", "list"}).command), "context list");
  EXPECT_EQ(command_name(cli_of({"sources", "sync"}).command), "sources sync");
}

// Matches that no parse against the definition gives: the record's own guard.
TEST(CliRecord, ReadingFailsOnAMissingOrUnknownSubcommandAndAMissingRequiredField) {
  const CommandDef definition = cli_command();
  // Matches are put together by hand because the parser would already have stopped on these lines.
  // This one has no subcommand at all, which on a real command line gives the help instead.
  ArgMatches bare(definition);
  EXPECT_EQ(read_cli(bare).error(), (CliReadFailure{CliReadFailure::Kind::missing_subcommand,
                                                    "a subcommand is required but one was not provided"}));

  ArgMatches unknown(definition);
  // The subcommand comes from a definition of its own, since the real one has no such name. The
  // reading must report the name rather than pick some command.
  unknown.set_subcommand("frobnicate", ArgMatches(CommandDef("frobnicate")));
  EXPECT_EQ(read_cli(unknown).error(), (CliReadFailure{CliReadFailure::Kind::unrecognized_subcommand,
                                                       "the subcommand 'frobnicate' wasn't recognized"}));

  ArgMatches no_label(definition);
  no_label.set_subcommand("track", ArgMatches(*definition.find_subcommand("track")));
  // The message names the argument by its id, `label`. The parser's own error for the same gap
  // shows it as `<LABEL>`, so the text tells which of the two checks caught it.
  EXPECT_EQ(read_cli(no_label).error(), (CliReadFailure{CliReadFailure::Kind::missing_argument,
                                                        "the following required argument was not provided: label"}));

  // One level down the same failures apply.
  ArgMatches no_sources_command(definition);
  no_sources_command.set_subcommand("sources", ArgMatches(*definition.find_subcommand("sources")));
  EXPECT_EQ(read_cli(no_sources_command).error().kind, CliReadFailure::Kind::missing_subcommand);

  // A reading failure can be shown to the user like any other usage error: `usage_error` puts the
  // message into the same frame. The empty path stands for the root, so the usage line is that of
  // `zelto` and not of `track`.
  EXPECT_EQ(usage_error(definition, {}, "zelto", read_cli(no_label).error().message).text,
            "error: the following required argument was not provided: label\n\nUsage: zelto [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

// Asking for an argument the wrong way is a mistake in the program, not in what the user typed, so
// it ends the process instead of returning a failure. The suite name ends in `DeathTest`, which
// makes GoogleTest run it before the other suites.
TEST(CliRecordDeathTest, ReadingAnIdInAnotherKindThanItsDefinitionIsAFault) {
  const CommandDef definition = cli_command();
  ArgMatches search(*definition.find_subcommand("search"));
  // The statement runs in a child process, which must die with an error output that matches the
  // text. `limit` exists but is defined as a number, so the message names both kinds.
  EXPECT_DEATH(search.one_text("limit"),
               "the command record reads the argument 'limit' as text, but its definition makes it an unsigned 32-bit "
               "number");
  // A misspelt id must not read as a flag that was simply not given: it ends the process with a
  // message of its own, so the slip shows the first time the line runs.
  EXPECT_DEATH(search.flag("lmit"), "the command record reads the argument 'lmit', which its command does not define");
}

}  // namespace
}  // namespace zelto::cli
