/*
 * Turns parsed matches into a typed `Cli` record and, at the outer end, drives the whole way from
 * process arguments to that record. `read_arg_matches` parses first, then `read_cli` copies the
 * global options and lets `read_subcommand_variant` pick the variant whose `kName` equals the
 * chosen subcommand. A `read_fields` overload fills that variant through a `FieldReader`, and for
 * commands with their own subcommands it re-enters the same selection one level down. Failures are
 * gathered in the reader and checked after the fields are read, so a partly filled record never
 * leaves as a result.
 */
#include "app/src/bin/zelto/args/cli_record.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/src/bin/zelto/args/cli_command.hpp"

namespace zelto::cli {

namespace {

// Reads one command's fields from its own matches, keeping the first failure.
class FieldReader {
 public:
  explicit FieldReader(const ArgMatches& matches) : matches_(matches) {}

  std::string required_text(std::string_view id) {
    auto value = matches_.one_text(id);
    if (!value) missing(id);
    return std::move(value).value_or(std::string());
  }
  // Absence is a valid answer here: the empty optional passes through and no failure is noted.
  std::optional<std::string> optional_text(std::string_view id) const { return matches_.one_text(id); }
  std::vector<std::string> texts(std::string_view id) const { return matches_.many_text(id); }
  Path required_path(std::string_view id) {
    auto value = matches_.one_path(id);
    if (!value) missing(id);
    return std::move(value).value_or(Path());
  }
  std::optional<Path> optional_path(std::string_view id) const { return matches_.one_path(id); }
  bool flag(std::string_view id) const { return matches_.flag(id); }
  std::optional<std::uint32_t> optional_u32(std::string_view id) const { return matches_.one_u32(id); }
  std::optional<std::int64_t> optional_i64(std::string_view id) const { return matches_.one_i64(id); }

  const ArgMatches& matches() const { return matches_; }
  void fail(CliReadFailure failure) {
    // Later failures are ignored, so the order of reads decides which message is shown. With both
    // `claim` and `project` missing from `link`, the error names `claim`.
    if (!failure_) failure_ = std::move(failure);
  }
  const std::optional<CliReadFailure>& failure() const { return failure_; }

 private:
  void missing(std::string_view id) {
    fail({CliReadFailure::Kind::missing_argument,
          fmt::format("the following required argument was not provided: {}", id)});
  }

  // Held by reference, so the matches must outlive the reader.
  const ArgMatches& matches_;
  std::optional<CliReadFailure> failure_;
};

// Declared ahead because selection is recursive: `read_nested` needs it, while its definition
// depends on `pick_variant`, which calls the `read_fields` overloads that call `read_nested`.
template <class Variant>
std::expected<Variant, CliReadFailure> read_subcommand_variant(const ArgMatches& matches);

// Reads the subcommand below the current one, using the reader's own matches as the parent level.
// A failure is moved into the outer reader, and the default-constructed record returned then is
// discarded with the outer variant.
template <class Record>
Record read_nested(FieldReader& reader) {
  Record record;
  auto value = read_subcommand_variant<decltype(Record::value)>(reader.matches());
  if (value) {
    record.value = std::move(*value);
  } else {
    reader.fail(std::move(value.error()));
  }
  return record;
}

// One overload per variant, each reading its fields in the record's order.
void read_fields(FieldReader&, Command::Health&) {}
void read_fields(FieldReader&, Command::Stats&) {}
void read_fields(FieldReader&, Command::View&) {}
// The ids are plain strings that nothing ties to the definition at compile time, so renaming an
// argument there means changing its id here too.
void read_fields(FieldReader& reader, Command::Projects& command) { command.proposed = reader.flag("proposed"); }
void read_fields(FieldReader& reader, Command::Track& command) {
  command.label = reader.required_text("label");
  command.description = reader.optional_text("description");
}
void read_fields(FieldReader& reader, Command::Untrack& command) { command.slug = reader.required_text("slug"); }
void read_fields(FieldReader& reader, Command::Link& command) {
  command.claim = reader.required_text("claim");
  command.project = reader.required_text("project");
}
void read_fields(FieldReader& reader, Command::Merge& command) {
  command.keep = reader.required_text("keep");
  command.folds = reader.texts("folds");
}
void read_fields(FieldReader& reader, Command::People& command) { command.all = reader.flag("all"); }
void read_fields(FieldReader& reader, Command::Commitments& command) { command.asks = reader.flag("asks"); }
void read_fields(FieldReader& reader, Command::Contacts& command) {
  command.command = read_nested<ContactsCommand>(reader);
}
void read_fields(FieldReader& reader, Command::Subject& command) { command.slug = reader.required_text("slug"); }
void read_fields(FieldReader& reader, Command::Rewrite& command) {
  // Slugs and `all` are read independently; no rule about combining them is applied at this point.
  command.slugs = reader.texts("slugs");
  command.all = reader.flag("all");
}
void read_fields(FieldReader& reader, Command::Search& command) {
  command.query = reader.required_text("query");
  // Stays empty when not given, leaving the choice of a limit to whoever uses the record.
  command.limit = reader.optional_u32("limit");
}
void read_fields(FieldReader&, Command::Provenance&) {}
void read_fields(FieldReader&, Command::Actions&) {}
void read_fields(FieldReader& reader, Command::Eject& command) { command.output = reader.optional_path("output"); }
void read_fields(FieldReader& reader, Command::Ingest& command) {
  command.file = reader.required_path("file");
  // Read as required although the user may omit it: the default has to be in the matches already,
  // since nothing here supplies one.
  command.source = reader.required_text("source");
  command.handles = reader.texts("handles");
}
void read_fields(FieldReader& reader, Command::Act& command) {
  command.op = reader.required_text("op");
  command.payload = reader.required_text("payload");
}
void read_fields(FieldReader&, Command::Refine&) {}
void read_fields(FieldReader&, Command::Recognize&) {}
void read_fields(FieldReader&, Command::Agent&) {}
void read_fields(FieldReader& reader, Command::Briefing& command) {
  command.date = reader.optional_text("date");
  command.now_ms = reader.optional_i64("now_ms");
  command.owner_email = reader.optional_text("owner_email");
}
void read_fields(FieldReader& reader, Command::Build& command) {
  command.source = reader.optional_text("source");
  command.name = reader.optional_text("name");
  command.projects = reader.texts("projects");
}
void read_fields(FieldReader&, Command::Sync&) {}
void read_fields(FieldReader& reader, Command::Context& command) {
  command.command = read_nested<ContextCommand>(reader);
}
void read_fields(FieldReader& reader, Command::Sources& command) {
  command.command = read_nested<SourcesCommand>(reader);
}

void read_fields(FieldReader& reader, ContactsCommand::Add& command) {
  command.slug = reader.required_text("slug");
  command.rationale = reader.optional_text("rationale");
}
void read_fields(FieldReader& reader, ContactsCommand::Remove& command) { command.slug = reader.required_text("slug"); }

void read_fields(FieldReader& reader, ContextCommand::Prepare& command) {
  command.spec = reader.texts("spec");
  command.copy = reader.flag("copy");
}
void read_fields(FieldReader& reader, ContextCommand::List& command) {
  command.name = reader.optional_text("name");
  command.closed = reader.flag("closed");
  // Kept as text; no number is parsed from it here.
  command.days = reader.optional_text("days");
  command.grep = reader.optional_text("grep");
}
void read_fields(FieldReader& reader, ContextCommand::Opened& command) { command.name = reader.required_text("name"); }
void read_fields(FieldReader& reader, ContextCommand::Drop& command) { command.name = reader.required_text("name"); }
void read_fields(FieldReader& reader, ContextCommand::Record& command) {
  command.folder = reader.required_path("folder");
  command.seat = reader.required_text("seat");
}

void read_fields(FieldReader&, SourcesCommand::State&) {}
void read_fields(FieldReader& reader, SourcesCommand::Sync& command) {
  command.id = reader.required_text("id");
  command.reason = reader.required_text("reason");
}
void read_fields(FieldReader& reader, SourcesCommand::Runs& command) { command.id = reader.required_text("id"); }
void read_fields(FieldReader& reader, SourcesCommand::Cancel& command) { command.id = reader.required_text("id"); }

// The first variant whose name equals `name`, with its fields read.
template <class Variant, std::size_t Index = 0>
std::optional<Variant> pick_variant(std::string_view name, FieldReader& reader) {
  // Ends the recursion once every alternative has been compared. It must be `if constexpr`,
  // because naming the alternative at an index past the end would not compile.
  if constexpr (Index == std::variant_size_v<Variant>) {
    return std::nullopt;
  } else {
    using Alternative = std::variant_alternative_t<Index, Variant>;
    // Compares in variant order. For `ContactsCommand`, "remove" fails against `Add` at index 0
    // and matches at index 1; an unknown name reaches index 2, the variant's size, and gives none.
    if (name != Alternative::kName) return pick_variant<Variant, Index + 1>(name, reader);
    Alternative alternative;
    // Instantiated for each alternative, so a new variant without a fitting `read_fields` overload
    // fails to compile.
    read_fields(reader, alternative);
    return Variant(std::in_place_index<Index>, std::move(alternative));
  }
}

template <class Variant>
std::expected<Variant, CliReadFailure> read_subcommand_variant(const ArgMatches& matches) {
  // Null means no subcommand was chosen at this level, which covers both a bare `zelto` and a bare
  // `contacts`.
  const SubcommandMatches* chosen = matches.subcommand();
  if (chosen == nullptr) {
    return std::unexpected(
        CliReadFailure{CliReadFailure::Kind::missing_subcommand, "a subcommand is required but one was not provided"});
  }
  // The reader sees the subcommand's own matches, not the parent's, so ids such as `name` or
  // `slug` are looked up at the right level.
  FieldReader reader(chosen->matches);
  auto picked = pick_variant<Variant>(chosen->name, reader);
  if (!picked) {
    return std::unexpected(CliReadFailure{CliReadFailure::Kind::unrecognized_subcommand,
                                          fmt::format("the subcommand '{}' wasn't recognized", chosen->name)});
  }
  // Checked only after the pick, since the variant is returned even when a required field was
  // missing. Failures from nested subcommands arrive here as well.
  if (reader.failure()) return std::unexpected(*reader.failure());
  return std::move(*picked);
}

template <class Record>
std::string nested_command_name(std::string_view parent, const Record& record) {
  return std::visit([&](const auto& chosen) { return fmt::format("{} {}", parent, chosen.kName); }, record.value);
}

}  // namespace

std::string command_name(const Command& command) {
  return std::visit(
      [](const auto& chosen) -> std::string {
        using Chosen = std::decay_t<decltype(chosen)>;
        // Holds for commands whose `command` member itself has a `value` variant: `Contacts`,
        // `Context` and `Sources`. A `Contacts` holding `Add` gives "contacts add", while `Health`
        // gives just "health".
        if constexpr (requires { chosen.command.value; }) {
          return nested_command_name(Chosen::kName, chosen.command);
        } else {
          return std::string(Chosen::kName);
        }
      },
      command.value);
}

std::expected<Cli, CliReadFailure> read_cli(const ArgMatches& matches) {
  // Starts out holding `Health`, the first alternative; the early return on failure keeps that
  // default from passing for a real choice.
  Cli cli;
  // Global options come from the top-level matches, before descending into the subcommand.
  cli.work_dir = matches.one_path("work_dir");
  cli.production = matches.flag("production");
  cli.app = matches.flag("app");
  cli.state_db = matches.one_path("state_db");
  cli.keyless = matches.flag("keyless");
  cli.world = matches.one_path("world");
  cli.json = matches.flag("json");
  cli.quiet = matches.flag("quiet");
  auto command = read_subcommand_variant<decltype(Command::value)>(matches);
  if (!command) return std::unexpected(std::move(command.error()));
  cli.command.value = std::move(*command);
  return cli;
}

std::optional<Cli> read_arg_matches(std::span<const std::string> args, const ArgsExitHook& on_exit,
                                    std::size_t help_width) {
  const CommandDef definition = cli_command();
  std::string program =
      program_name(args.empty() ? std::string_view() : std::string_view(args.front()), definition.name);
  // Drops the program path: {"zelto", "search", "x"} leaves {"search", "x"}. An empty span is
  // passed on as it is, because `subspan(1)` on it would be out of range.
  auto words = args.empty() ? args : args.subspan(1);
  auto matches = parse_command_line(definition, program, words, help_width);
  if (!matches) {
    // The hook may return, as one that merely records the stop does, so the empty result tells the
    // caller not to go on.
    on_exit(matches.error());
    return std::nullopt;
  }
  auto cli = read_cli(*matches);
  if (!cli) {
    // Only the message is carried over; the failure's kind is dropped.
    on_exit(usage_error(cli_command(), {}, program, cli.error().message));
    return std::nullopt;
  }
  return std::move(*cli);
}

}  // namespace zelto::cli
