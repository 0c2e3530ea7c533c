/*
 * Builds the tree of commands, options and positionals that the parser reads; nothing here runs a
 * command. cli_command makes the root with its global options, then passes it through
 * define_subcommands, which attaches small commands in place and larger ones from their own define
 * functions. define_context_subcommands does the same one level down. The first string of an
 * argument is its id, the key by which ArgMatches is read, so an id changed here must change in
 * the code that reads it. Positionals are filled in the order they are added.
 */
#include "app/src/bin/zelto/args/cli_command.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "app/src/lib/version.hpp"

namespace zelto::cli {

namespace {

// Ends with its own period, unlike the abouts handed to long_about_of, which adds one. That is why
// cli_command joins the root's long text by hand.
constexpr std::string_view kZeltoAbout = "Run the Zelto knowledge layer without the desktop app.";
// The second paragraph of the root's long about, set after a blank line.
constexpr std::string_view kZeltoLongAboutSecond =
    "The knowledge layer opens inside this process on the chosen ledger. While the app holds that ledger, every "
    "read still answers here and writes go through the app. A command that starts engine work first waits for the "
    "follow-up to go idle, because that work runs here too.";

// The about with a closing period, then each further paragraph after a blank line.
std::string long_about_of(std::string_view about, std::initializer_list<std::string_view> paragraphs) {
  std::string text(about);
  // The short abouts are written without a period. "Do this" with one paragraph "More." becomes
  // "Do this.", a blank line, then "More."
  text += '.';
  for (std::string_view paragraph : paragraphs) {
    text += "\n\n";
    text += paragraph;
  }
  return text;
}

// Starts the commands below the root, so that each has its short about before arguments are added.
// The root sets its own about at the end of cli_command.
CommandDef command_with_about(std::string name, std::string about) {
  CommandDef command(std::move(name));
  command.with_about(std::move(about));
  return command;
}

// The common case of one required word of text. The parser checks that it is valid UTF-8 and
// nothing more; whether a slug exists or a payload is JSON is not settled by the definition.
// Positionals that are optional, repeated or paths are spelled out where they are used.
ArgDef text_positional(std::string id, std::string value_name, std::string help) {
  return ArgDef::positional(std::move(id), std::move(value_name), ValueKind::text)
      .as_required()
      .with_help(std::move(help));
}

// The flag changes which list is asked for, and takes no value: `projects --proposed=yes` is
// refused by the parser.
CommandDef define_read_projects() {
  return command_with_about("projects", "The programs the owner tracks, or the ones the engine proposes")
      .arg(ArgDef::flag("proposed", "proposed")
               .with_help("List the programs the engine proposes instead: Review's open questions"));
}

// The label is a single word to the parser, so a title with spaces must be quoted in the shell.
// `track Big Launch` fills label with "Big" and is refused at "Launch".
CommandDef define_track() {
  return command_with_about("track", "Name a program, then follow the search of the facts already on file")
      .arg(text_positional("label", "LABEL", "The program's title, as the owner says it"))
      .arg(ArgDef::option("description", "description", "DESCRIPTION", ValueKind::text)
               .with_help("One line describing the program"));
}

// KEEP must be added before FOLD, because the first word goes to the first positional and the
// repeated one takes all the rest. `merge a b c` keeps a and folds b, then c; many_text returns
// the folds in that typed order. Both are required, so `merge a` alone is refused.
CommandDef define_merge() {
  return command_with_about(
             "merge", "Fold one or more programs into another: their facts, wordings and mail land on the one kept")
      .arg(text_positional("keep", "KEEP", "The slug of the program that stays, as `projects` prints it"))
      .arg(ArgDef::positional("folds", "FOLD", ValueKind::text)
               .as_required()
               .as_repeated()
               .with_help("The slugs of the programs that fold into it, in this order. Each is one act on the ledger, "
                          "and the first refusal stops the command with the folds before it already landed"));
}

CommandDef define_contacts() {
  // Each about is used twice, as the line in short help and as the opening of the long help, so
  // one constant keeps the two the same.
  constexpr std::string_view add_about = "Put a contact in the Network, whatever the mail says";
  constexpr std::string_view remove_about = "Take a contact out of the Network, whatever the mail says";
  CommandDef add = command_with_about("add", std::string(add_about));
  // The slug is required and the rationale is not; when it is left out, one_text gives no value
  // rather than an empty string, so "no words given" can be told from `--rationale=`.
  add
      .with_long_about(long_about_of(
          add_about, {"The mail's own rule admits the people the owner answers. The owner reads the room the rule "
                      "cannot: a person met at a conference, an introduction nobody has replied to yet, a colleague "
                      "copied on threads the owner never answers. This puts any of them in with one command."}))
      .arg(text_positional("slug", "SLUG", "The contact slug, as `people --all` prints it"))
      .arg(ArgDef::option("rationale", "rationale", "RATIONALE", ValueKind::text)
               .with_help("The owner's words for this call; the engine records them on the ruling"));
  CommandDef remove = command_with_about("remove", std::string(remove_about));
  // Takes no rationale, so `contacts remove x --rationale y` is refused as an unexpected argument:
  // options of a sibling command are not searched.
  remove
      .with_long_about(long_about_of(remove_about, {"A press on a contact the mail already leaves out clears a "
                                                    "standing ruling, so the contact follows the mail again."}))
      .arg(text_positional("slug", "SLUG", "The contact slug, as `people` prints it"));
  CommandDef contacts = command_with_about("contacts", "The owner's own call on who is in the Network");
  // The order here is the order of the list in the error for a missing subcommand. add and remove
  // are moved in and must not be used afterwards.
  contacts.subcommand(std::move(add)).subcommand(std::move(remove)).needing_subcommand();
  return contacts;
}

// The limit has no default in the definition, so leaving it out reads as no value and the choice
// is left to the runtime. As a u32 it accepts 0 and refuses "-5" and anything above 4294967295
// during the parse. The query is one word; a phrase needs quotes.
CommandDef define_search() {
  return command_with_about("search", "Substring search over the served projection")
      .arg(ArgDef::positional("query", "QUERY", ValueKind::text).as_required())
      .arg(ArgDef::option("limit", "limit", "N", ValueKind::u32)
               .with_help("Maximum hits to return (the runtime's default is 50)"));
}

// Exactly one of the two ways to name pages must be used. `rewrite` alone reports the slugs as
// missing, `rewrite --all` is accepted, and `rewrite a --all` is a conflict. Stating the conflict
// on the slugs is enough, because the parser checks the list of each argument that was given, and
// the slugs are given in any clash.
CommandDef define_rewrite() {
  return command_with_about("rewrite",
                            "Write pages again from every fact on file, and print what came of each (needs an AI key)")
      .arg(ArgDef::positional("slugs", "SLUG", ValueKind::text)
               .as_repeated()
               .required_unless_given("all")
               .conflicting_with("all")
               .with_help("The subject slugs, as `projects` and `people` print them"))
      .arg(ArgDef::flag("all", "all")
               .with_help(
                   "Write every page the ledger holds again. The page count prints before the first page is cleared"));
}

// The source has a default, so reading it gives "cli" when nothing was typed, and present() is
// true either way; only the slot's occurrences tells the two apart. The option is typed as
// `--handle` but read under the id "handles", and many_text returns one entry for each time it was
// given. The file is a path, so its name is not checked for UTF-8.
CommandDef define_ingest() {
  return command_with_about("ingest",
                            "Ingest a JSONL file: one `{kind, label, content}` item per line, in batches of 100")
      .arg(ArgDef::positional("file", "FILE", ValueKind::path).as_required())
      .arg(ArgDef::option("source", "source", "SOURCE", ValueKind::text)
               .with_default("cli")
               .with_help("The source id recorded on every item"))
      .arg(ArgDef::option("handles", "handle", "ADDRESS", ValueKind::text)
               .as_repeated()
               .with_help("The owner's own address, so the engine files their mail as theirs (repeat for several). "
                          "Default: the account recorded for `--source`; with neither, the owner is a contact"));
}

// The date is plain text to the parser, so its form is not checked during the parse. The clock
// override is an i64, which allows times before the epoch: `--now-ms -5` is read as the value -5,
// not as an option. Being hidden changes nothing in how it is parsed. The ids use underscores
// where the typed names use dashes.
CommandDef define_briefing() {
  return command_with_about(
             "briefing",
             "The Briefing screen as data: which items were selected, in what order, for which day, each with its "
             "citations. Delegates to `briefingStack` in `app/ui/src/lib/briefing-days` via a pre-bundled node "
             "script, so the output always matches what the screen shows")
      .arg(ArgDef::option("date", "date", "YYYY-MM-DD", ValueKind::text)
               .with_help("Fold a specific day instead of today. Must be YYYY-MM-DD"))
      .arg(ArgDef::option("now_ms", "now-ms", "MS", ValueKind::i64)
               .as_hidden()
               .with_help("Override the current time (milliseconds since Unix epoch). For testing only: allows "
                          "deterministic fixture runs by injecting a fixed clock into briefingStack and the schedule "
                          "gate. The default is the real wall clock"))
      .arg(ArgDef::option("owner_email", "owner-email", "EMAIL", ValueKind::text)
               .with_help("The mailbox owner's email address, for ledgers that pre-date the `user` flag on "
                          "identities. When provided and no identity is flagged `user:true`, the command falls back to "
                          "identities whose `handles` contain this address (the same rule the Briefing screen uses)"));
}

// The source is a choice without a default, so one_text gives no value when it is left out, and
// any word but the three is refused with the list of possible values. The parser accepts all three
// in any build; the limit to development builds stated in the help is not part of the definition.
// `--project` is read under the id "projects", one entry per use.
CommandDef define_build() {
  return command_with_about("build", "The first build, exactly as the app runs it")
      .arg(ArgDef::option("source", "source", "SOURCE", ValueKind::choice)
               .with_choices({"gmail", "zavedazu", "sim"})
               .with_help("The source to build from; written to the state DB when no source is recorded yet. "
                          "`zavedazu` (the bundled fixture) and `sim` (a simulated world) run in a development build "
                          "only; a shipped tool refuses each by name before it writes anything down"))
      .arg(ArgDef::option("name", "name", "NAME", ValueKind::text)
               .with_help("The user's name for the build record; written to the state DB"))
      .arg(ArgDef::option("projects", "project", "LABEL", ValueKind::text)
               .as_repeated()
               .with_help("A program the owner already tracks. Repeat the flag for each one. The first batch of the "
                          "build carries them, so the engine follows them before it reads a word of that mail"));
}

// Only the name, the about and the need for a subcommand are set here; the children come from
// define_context_subcommands, which stands outside the unnamed namespace and can be called from
// elsewhere.
CommandDef define_context() {
  CommandDef context = command_with_about(
      "context",
      "The development app's contexts: prepare one on a recorded moment of a simulated world, list them, drop one, "
      "or record a moment (the one step that needs a model)");
  // The command is moved in and the result assigned back, so `context` is whole again before the
  // next line uses it.
  context = define_context_subcommands(std::move(context));
  context.needing_subcommand();
  return context;
}

// Shared by sync, runs and cancel, so the three agree on the option's name and on gmail when it is
// left out. It is text and not a choice: an unknown source id passes the parse. Each call makes a
// fresh definition, which lets sync add help text of its own.
ArgDef source_id_option() { return ArgDef::option("id", "id", "ID", ValueKind::text).with_default("gmail"); }

// The sync defined here is `sources sync`. The top level has another command called sync; the two
// do not clash, because a name is looked up only among the subcommands of the current command.
CommandDef define_sources() {
  constexpr std::string_view sync_about = "Start a run and print each run-fact change until it ends";
  constexpr std::string_view cancel_about = "Say whether a run is in flight, and who owns it";
  CommandDef sync = command_with_about("sync", std::string(sync_about));
  // The reason has both choices and a default. The default is checked against the choices whenever
  // this command is parsed without `--reason`, so "schedule" must stay in the list; taking it out
  // would make a plain `sources sync` fail.
  sync
      .with_long_about(long_about_of(
          sync_about,
          {"Ctrl-C asks the run to stop at its next batch boundary: everything read so far is already stored, the "
           "rest stays on the backlog for the next run, and the cancelled checkpoint prints before the command ends. "
           "A second Ctrl-C leaves the run where it is and returns to the shell.",
           "A run that ends `failed` exits 1. A run somebody cancelled exits 0 \u2014 stopping it was the choice, and "
           "everything it read is already stored."}))
      .arg(source_id_option().with_help(
          "The source to run: `gmail` for the mailbox; in a development build also `zavedazu` for the bundled fixture "
          "and `sim` for the world `--world` names"))
      .arg(ArgDef::option("reason", "reason", "REASON", ValueKind::choice)
               .with_choices({"first-build", "push", "focus", "retry", "schedule"})
               .with_default("schedule")
               .with_help("Why this run started; it is recorded on the run fact"));
  // Despite the name it reports and stops nothing, as its abouts say; the long one is there to
  // point to what does stop a run.
  CommandDef cancel = command_with_about("cancel", std::string(cancel_about));
  cancel
      .with_long_about(long_about_of(cancel_about, {"A run belongs to the process that started it, so this never stops "
                                                    "one: use Ctrl-C in the `sources sync` that started it, or Stop in "
                                                    "the app."}))
      .arg(source_id_option());
  CommandDef sources = command_with_about("sources", "The connector layer: run a source, and read what its runs did");
  // Order here sets the order in the missing-subcommand message: state, sync, runs, cancel, then
  // help. state takes no `--id`, since it covers the sources together.
  sources
      .subcommand(
          command_with_about("state", "State per source: account, cursor, credential, the current and last run"))
      .subcommand(std::move(sync))
      .subcommand(command_with_about("runs", "The last ten run facts for one source").arg(source_id_option()))
      .subcommand(std::move(cancel))
      .needing_subcommand();
  return sources;
}

}  // namespace

// Builds a new tree on each call and returns it by value. The matches keep no pointer into it, but
// the parser does while it runs, so the caller must hold the tree for the whole parse.
CommandDef cli_command() {
  CommandDef zelto("zelto");
  // Options marked global may be typed at any depth, yet their values are kept in the root's
  // matches: after `zelto health --json`, "json" is read from the root, and asking health's
  // matches for it would stop the process. work_dir and production exclude each other wherever
  // they stand, because both slots belong to the root. The flag `--app` parses like any other; the
  // refusal its help speaks of is not made by the definition. A subcommand that defined an option
  // with one of these long names would hide the global one.
  zelto
      .arg(ArgDef::option("work_dir", "work-dir", "DIR", ValueKind::path)
               .as_global()
               .conflicting_with("production")
               .with_help("Work dir; its `kl/` holds the ledger. Default: the development app's data dir (Zelto Dev, "
                          "`works.quenth.zelto.dev`), as `npm run app` uses"))
      .arg(ArgDef::flag("production", "production")
               .as_global()
               .with_help("Run as the installed app (`works.quenth.zelto`): its data dir, its `kl/` ledger, its state "
                          "database and its Keychain items. Without it the tool is the development app's"))
      .arg(ArgDef::flag("app", "app")
               .as_global()
               .as_hidden()
               .with_help("Refused. It used to mean the installed app; that is `--production` now"))
      .arg(ArgDef::option("state_db", "state-db", "FILE", ValueKind::path)
               .as_global()
               .with_help("The app state database. Default: the running identity's own `zelto-state.db`"))
      .arg(ArgDef::flag("keyless", "keyless")
               .as_global()
               .with_help("Open the knowledge layer keyless: read no AI key from the keychain or the environment"))
      .arg(
          ArgDef::option("world", "world", "FOLDER", ValueKind::path)
              .as_global()
              .as_hidden()
              .with_help("Run in a simulated world: the folder a simulator wrote, read as the source `sim` and, at the "
                         "moment it was cut, as the engine's clock. Needs its own `--work-dir` and `--state-db`, and a "
                         "ledger and state database no other world or person has written. Read "
                         "`docs/runbook/zelto-cli.md`"))
      .arg(ArgDef::flag("json", "json").as_global().with_help("Print raw JSON (one document, or one line per event)"))
      .arg(ArgDef::flag("quiet", "quiet").as_global().with_help("Print no progress on stderr"));
  // The root goes in by move and comes back with its subcommands, so the global options added
  // above are kept.
  zelto = define_subcommands(std::move(zelto));
  // `zelto` with no command is stopped by the parser and never reaches the caller as a valid
  // parse.
  zelto.needing_subcommand();
  // The version must not be empty for `-V` and `--version` to be answered; the parser treats them
  // as unknown options otherwise. The long about is joined here because the short one already has
  // its period.
  zelto.with_version(std::string(lib::kReleaseVersion))
      .with_about(std::string(kZeltoAbout))
      .with_long_about(std::string(kZeltoAbout) + "\n\n" + std::string(kZeltoLongAboutSecond));
  return zelto;
}

// Takes the command by value and returns it with the subcommands added, keeping what it already
// holds. It does not mark a subcommand as required; the caller does that.
CommandDef define_subcommands(CommandDef command) {
  // Names must differ within this list, and none may be "help", which the parser answers before it
  // looks here. The same option may appear in several commands: `people --all` and `rewrite --all`
  // are separate flags with separate slots. Commands with no arguments of their own still take the
  // root's global options, but a further plain word after one, as in `health now`, is refused.
  // `eject` gives its output option the short name o, so `-o file` and `--output file` fill the
  // same slot.
  command.subcommand(command_with_about("health", "Knowledge-layer status: mode, article count, follow-up phase"))
      .subcommand(command_with_about("stats", "Ledger histogram by record type"))
      .subcommand(command_with_about("view", "The whole served projection"))
      .subcommand(define_read_projects())
      .subcommand(define_track())
      .subcommand(command_with_about("untrack", "Put a program down: it stops being served, and its facts stand")
                      .arg(text_positional("slug", "SLUG", "The project slug, as `projects` prints it")))
      .subcommand(command_with_about("link", "Put one fact on a program, at the strength of the owner's own word")
                      .arg(text_positional("claim", "CLAIM", "The claim key, as `--json` reads show it"))
                      .arg(text_positional("project", "PROJECT", "The project slug, as `projects` prints it")))
      .subcommand(define_merge())
      .subcommand(
          command_with_about(
              "people",
              "The Network: the people and organizations the owner talks to, ranked as the home screen ranks them")
              .arg(ArgDef::flag("all", "all")
                       .with_help("List every contact the mail ever named, the ones outside the Network among them")))
      .subcommand(
          command_with_about("commitments",
                             "What the owner owes and is owed: one row per commitment, each with who is in it, "
                             "its due date, its state and the type of correspondence it came in")
              .arg(ArgDef::flag("asks", "asks")
                       .with_help("List every proposal nobody answered: asks, offers and conditional promises")))
      .subcommand(define_contacts())
      .subcommand(command_with_about("subject", "One subject article, in reading order")
                      .arg(text_positional("slug", "SLUG", "The subject slug, as `projects` and `people` print it")))
      .subcommand(define_rewrite())
      .subcommand(define_search())
      .subcommand(command_with_about("provenance", "Authoring denials and the delegation table"))
      .subcommand(command_with_about("actions", "The authoring operations the runtime dispatches"))
      .subcommand(command_with_about("eject", "The knowledge layer as one cartridge document")
                      .arg(ArgDef::option("output", "output", "FILE", ValueKind::path)
                               .with_short('o')
                               .with_help("Write the document to this file (default: stdout)")))
      .subcommand(define_ingest())
      .subcommand(command_with_about("act", "Dispatch one authoring operation as the owner")
                      .arg(text_positional("op", "OP", "The operation name (`actions` lists them)"))
                      .arg(text_positional("payload", "PAYLOAD", "The operation payload as JSON")))
      .subcommand(command_with_about("refine", "Run the refinement pass (needs an AI key)"))
      .subcommand(command_with_about("recognize", "Run ground-realm recognition (needs an AI key)"))
      .subcommand(
          command_with_about("agent", "Run the conflict-resolution agent over the open queue (needs an AI key)"))
      .subcommand(define_briefing())
      .subcommand(define_build())
      .subcommand(command_with_about("sync", "One incremental sync pass, exactly as the app runs it"))
      .subcommand(define_context())
      .subcommand(define_sources());
  return command;
}

// Adds the children of `context` to the command passed in and returns it. Like define_subcommands
// it leaves the need for a subcommand to the caller.
CommandDef define_context_subcommands(CommandDef context) {
  // Used by opened and drop, which both require the name. In list the name is optional and has no
  // help text.
  constexpr std::string_view context_name_help = "The context's name, as `list` prints it";
  // prepare takes its spec as a run of words, so a handle is one entry and `sim:<id> <seat>
  // <minute>` is three; the parser neither counts them nor requires any. In list, `--closed` needs
  // a name, so `list --closed` reports <NAME> as missing, while `--days` and `--grep` refuse one,
  // since they filter the whole list. The day range is text and is not checked during the parse.
  // record needs both its folder and the option `--seat`; with neither given, one error lists the
  // two together.
  context
      .subcommand(
          command_with_about(
              "prepare",
              "Prepare the context for a recorded moment, or find it when it is already prepared, and "
              "print its name. The moment is asked for by its exact minute; a copy that was worked in is "
              "never copied over")
              .arg(ArgDef::positional("spec", "HANDLE | SIM SEAT MINUTE", ValueKind::text)
                       .as_repeated()
                       .with_help("A handle, `hotfix-a/lead/d2-1200` (or `.../next`, `.../prev`, a unique prefix such "
                                  "as `d2-12`), or `sim:<id> <seat> <minute>`, the minute a UTC instant such as "
                                  "2027-03-04T00:00Z"))
              .arg(ArgDef::flag("copy", "copy")
                       .with_help(
                           "A disposable copy the window may write in, instead of the recorded moment read in place")))
      .subcommand(
          command_with_about("list",
                             "The recorded moments, one line each like `git log --oneline`: the handle every command "
                             "takes, which contexts are prepared for it and whether a window has one open, and the "
                             "story's note. With a name: that one context")
              .arg(ArgDef::positional("name", "NAME", ValueKind::text))
              .arg(ArgDef::flag("closed", "closed")
                       .requiring("name")
                       .with_help("With a name: fail when a window has that context open"))
              .arg(ArgDef::option("days", "days", "DAYS", ValueKind::text)
                       .conflicting_with("name")
                       .with_help("Only these days of the story: `3`, `3..5`, `3..` or `..5`, from day 1"))
              .arg(ArgDef::option("grep", "grep", "GREP", ValueKind::text)
                       .conflicting_with("name")
                       .with_help("Only the moments whose one-line note has this word in it, whatever its case")))
      .subcommand(command_with_about(
                      "opened",
                      "Note that a window is being opened on this context, so `next` and `prev` step from its moment. "
                      "Run by `npm run app` once the context is free and the window launches, never by `prepare`: a "
                      "moment that was prepared and then refused was not opened")
                      .arg(text_positional("name", "NAME", std::string(context_name_help))))
      .subcommand(command_with_about("drop",
                                     "Delete one context's folder. Never a recorded moment, never anything outside "
                                     "`contexts/`")
                      .arg(text_positional("name", "NAME", std::string(context_name_help))))
      .subcommand(
          command_with_about("record",
                             "Build a world folder into a recorded moment. Needs an AI key: it runs this tool's "
                             "own `--world <folder> build --source sim`, and records nothing unless that "
                             "finished")
              .arg(ArgDef::positional("folder", "FOLDER", ValueKind::path)
                       .as_required()
                       .with_help("The folder a simulator cut for one seat"))
              .arg(ArgDef::option("seat", "seat", "SEAT", ValueKind::text)
                       .as_required()
                       .with_help("The seat the folder is a cut of; refused when it is another")));
  return context;
}

}  // namespace zelto::cli
