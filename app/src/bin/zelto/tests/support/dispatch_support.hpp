#pragma once
// Driving the dispatch the way the run does: a command line read into the record, then
// `cli_dispatch_command` on the tool's runtime against a context of the test's own, and
// a small ledger written through the engine's owner acts.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/run/dispatch.hpp"
#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "kl/engine/acts.hpp"

namespace zelto::cli::testing {

/// The record of `zelto <words>`; fails the test on a usage error.
inline Cli parsed(std::vector<std::string> words) {
  std::vector<std::string> args{"zelto"};
  args.insert(args.end(), words.begin(), words.end());
  std::optional<std::string> stop_text;
  auto cli = read_arg_matches(args, [&](const ParseStop& stop) { stop_text = stop.text; });
  EXPECT_TRUE(cli.has_value()) << stop_text.value_or("");
  return cli.value_or(Cli{});
}

/// `zelto <words>` through the dispatch against `context`.
inline RunOutcome dispatch(ToolRun& run, CommandContext& context, std::vector<std::string> words) {
  const Cli cli = parsed(std::move(words));
  return run_on(run.runtime, cli_dispatch_command(cli, context));
}

inline RunOutcome dispatch(ToolRun& run, std::vector<std::string> words) {
  return dispatch(run, run.context, std::move(words));
}

/// Two tracked programs, written as the owner: the ledger then holds the acts' intent,
/// trace and project rows besides its boot rows.
inline void track_two_programs(ToolRun& run) {
  auto engine = run_on(run.runtime, await_engine_read(run.context));
  ASSERT_TRUE(engine.has_value()) << engine.error();
  for (std::string label : {"Alpha", "Beta"}) {
    auto acted = (*engine)->act(ovik_kl::engine::Act("track-project").text("label", label), "owner");
    ASSERT_TRUE(acted.has_value()) << acted.error().display();
  }
}

/// A second context on the same folder, the way a later run of the tool sees it: its slot
/// is empty and it opens with `run`'s open job. Stopped when dropped.
class LaterRun {
 public:
  explicit LaterRun(ToolRun& run) : run_(run), context_(run.output, run.runtime) {
    context_.ledger_dir = run.folder;
    context_.keyless = run.context.keyless;
    context_.open_job = run.context.open_job;
  }
  ~LaterRun() { run_on(run_.runtime, stop_engine(context_)); }
  LaterRun(const LaterRun&) = delete;
  LaterRun& operator=(const LaterRun&) = delete;

  CommandContext& context() { return context_; }
  RunOutcome dispatch(std::vector<std::string> words) { return testing::dispatch(run_, context_, std::move(words)); }

 private:
  ToolRun& run_;
  CommandContext context_;
};

/// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace zelto::cli::testing
