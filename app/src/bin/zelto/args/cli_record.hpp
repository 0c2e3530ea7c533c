#pragma once
// The command record of `zelto`: the global options and the chosen subcommand with its
// fields, read once from the parsed command line by `read_arg_matches`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/bin/zelto/args/arg_matches.hpp"
#include "app/src/bin/zelto/args/arg_parser.hpp"

namespace zelto::cli {

using Path = std::filesystem::path;

// Each variant's kName is its subcommand's name; the variants stand in definition order.

struct ContactsCommand {
  struct Add {
    static constexpr std::string_view kName = "add";
    std::string slug;
    std::optional<std::string> rationale;
    bool operator==(const Add&) const = default;
  };
  struct Remove {
    static constexpr std::string_view kName = "remove";
    std::string slug;
    bool operator==(const Remove&) const = default;
  };
  std::variant<Add, Remove> value;
  bool operator==(const ContactsCommand&) const = default;
};

// Defined outside `ContextCommand`: a variant's first alternative must be complete with
// its member initializers before the variant can be default-constructed.
struct ContextPrepare {
  static constexpr std::string_view kName = "prepare";
  std::vector<std::string> spec;
  bool copy = false;
  bool operator==(const ContextPrepare&) const = default;
};

struct ContextCommand {
  using Prepare = ContextPrepare;
  struct List {
    static constexpr std::string_view kName = "list";
    std::optional<std::string> name;
    bool closed = false;
    std::optional<std::string> days;
    std::optional<std::string> grep;
    bool operator==(const List&) const = default;
  };
  struct Opened {
    static constexpr std::string_view kName = "opened";
    std::string name;
    bool operator==(const Opened&) const = default;
  };
  struct Drop {
    static constexpr std::string_view kName = "drop";
    std::string name;
    bool operator==(const Drop&) const = default;
  };
  struct Record {
    static constexpr std::string_view kName = "record";
    Path folder;
    std::string seat;
    bool operator==(const Record&) const = default;
  };
  std::variant<Prepare, List, Opened, Drop, Record> value;
  bool operator==(const ContextCommand&) const = default;
};

struct SourcesCommand {
  struct State {
    static constexpr std::string_view kName = "state";
    bool operator==(const State&) const = default;
  };
  struct Sync {
    static constexpr std::string_view kName = "sync";
    std::string id;      // "gmail" unless given
    std::string reason;  // "schedule" unless given; the parser admits only the runner's reasons
    bool operator==(const Sync&) const = default;
  };
  struct Runs {
    static constexpr std::string_view kName = "runs";
    std::string id;
    bool operator==(const Runs&) const = default;
  };
  struct Cancel {
    static constexpr std::string_view kName = "cancel";
    std::string id;
    bool operator==(const Cancel&) const = default;
  };
  std::variant<State, Sync, Runs, Cancel> value;
  bool operator==(const SourcesCommand&) const = default;
};

struct Command {
  struct Health {
    static constexpr std::string_view kName = "health";
    bool operator==(const Health&) const = default;
  };
  struct Stats {
    static constexpr std::string_view kName = "stats";
    bool operator==(const Stats&) const = default;
  };
  struct View {
    static constexpr std::string_view kName = "view";
    bool operator==(const View&) const = default;
  };
  struct Projects {
    static constexpr std::string_view kName = "projects";
    bool proposed = false;
    bool operator==(const Projects&) const = default;
  };
  struct Track {
    static constexpr std::string_view kName = "track";
    std::string label;
    std::optional<std::string> description;
    bool operator==(const Track&) const = default;
  };
  struct Untrack {
    static constexpr std::string_view kName = "untrack";
    std::string slug;
    bool operator==(const Untrack&) const = default;
  };
  struct Link {
    static constexpr std::string_view kName = "link";
    std::string claim;
    std::string project;
    bool operator==(const Link&) const = default;
  };
  struct Merge {
    static constexpr std::string_view kName = "merge";
    std::string keep;
    std::vector<std::string> folds;
    bool operator==(const Merge&) const = default;
  };
  struct People {
    static constexpr std::string_view kName = "people";
    bool all = false;
    bool operator==(const People&) const = default;
  };
  struct Commitments {
    static constexpr std::string_view kName = "commitments";
    bool asks = false;
    bool operator==(const Commitments&) const = default;
  };
  struct Contacts {
    static constexpr std::string_view kName = "contacts";
    ContactsCommand command;
    bool operator==(const Contacts&) const = default;
  };
  struct Subject {
    static constexpr std::string_view kName = "subject";
    std::string slug;
    bool operator==(const Subject&) const = default;
  };
  struct Rewrite {
    static constexpr std::string_view kName = "rewrite";
    std::vector<std::string> slugs;
    bool all = false;
    bool operator==(const Rewrite&) const = default;
  };
  struct Search {
    static constexpr std::string_view kName = "search";
    std::string query;
    std::optional<std::uint32_t> limit;
    bool operator==(const Search&) const = default;
  };
  struct Provenance {
    static constexpr std::string_view kName = "provenance";
    bool operator==(const Provenance&) const = default;
  };
  struct Actions {
    static constexpr std::string_view kName = "actions";
    bool operator==(const Actions&) const = default;
  };
  struct Eject {
    static constexpr std::string_view kName = "eject";
    std::optional<Path> output;
    bool operator==(const Eject&) const = default;
  };
  struct Ingest {
    static constexpr std::string_view kName = "ingest";
    Path file;
    std::string source;  // "cli" unless given
    std::vector<std::string> handles;
    bool operator==(const Ingest&) const = default;
  };
  struct Act {
    static constexpr std::string_view kName = "act";
    std::string op;
    std::string payload;
    bool operator==(const Act&) const = default;
  };
  struct Refine {
    static constexpr std::string_view kName = "refine";
    bool operator==(const Refine&) const = default;
  };
  struct Recognize {
    static constexpr std::string_view kName = "recognize";
    bool operator==(const Recognize&) const = default;
  };
  struct Agent {
    static constexpr std::string_view kName = "agent";
    bool operator==(const Agent&) const = default;
  };
  struct Briefing {
    static constexpr std::string_view kName = "briefing";
    std::optional<std::string> date;
    std::optional<std::int64_t> now_ms;
    std::optional<std::string> owner_email;
    bool operator==(const Briefing&) const = default;
  };
  struct Build {
    static constexpr std::string_view kName = "build";
    std::optional<std::string> source;  // the parser admits only "gmail", "zavedazu" and "sim"
    std::optional<std::string> name;
    std::vector<std::string> projects;
    bool operator==(const Build&) const = default;
  };
  struct Sync {
    static constexpr std::string_view kName = "sync";
    bool operator==(const Sync&) const = default;
  };
  struct Context {
    static constexpr std::string_view kName = "context";
    ContextCommand command;
    bool operator==(const Context&) const = default;
  };
  struct Sources {
    static constexpr std::string_view kName = "sources";
    SourcesCommand command;
    bool operator==(const Sources&) const = default;
  };

  std::variant<Health, Stats, View, Projects, Track, Untrack, Link, Merge, People, Commitments, Contacts, Subject,
               Rewrite, Search, Provenance, Actions, Eject, Ingest, Act, Refine, Recognize, Agent, Briefing, Build,
               Sync, Context, Sources>
      value;
  bool operator==(const Command&) const = default;
};

struct Cli {
  std::optional<Path> work_dir;
  bool production = false;
  bool app = false;
  std::optional<Path> state_db;
  bool keyless = false;
  std::optional<Path> world;
  bool json = false;
  bool quiet = false;
  Command command;
  bool operator==(const Cli&) const = default;
};

/// The subcommand as typed: "health", "contacts add", "sources sync".
std::string command_name(const Command& command);

/// Why parsed values did not make a record. A parse against `cli_command` never gives
/// one: the parser enforces every subcommand and required argument first.
struct CliReadFailure {
  enum class Kind { missing_subcommand, unrecognized_subcommand, missing_argument };
  Kind kind;
  std::string message;
  bool operator==(const CliReadFailure&) const = default;
};

/// The record from the matches of a parse against `cli_command`.
std::expected<Cli, CliReadFailure> read_cli(const ArgMatches& matches);

/// Where help, version and usage errors go instead of a record: the process prints the
/// text on its stream and ends with the code; a test records them.
using ArgsExitHook = std::function<void(const ParseStop&)>;

/// Parses the process arguments (the program's path first) against `cli_command` and
/// reads the record. On help, version or a usage error, hands the exit to `on_exit`
/// and answers none; a failure to read the record is a usage error formatted against a
/// fresh definition. Help asked for is wrapped to `help_width` characters.
std::optional<Cli> read_arg_matches(std::span<const std::string> args, const ArgsExitHook& on_exit,
                                    std::size_t help_width = kDefaultHelpWidth);

}  // namespace zelto::cli
